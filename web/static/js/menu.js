/* Right-click menus of the file pages: QvMenu.show(event, items) opens a menu at the
   pointer; items are { text, icon, action } (icon a picture under /static/images).
   Escape, a click elsewhere, scrolling or a resize closes it. */
(function (window, document) {
  'use strict';
  var open = null;

  function close() {
    if (open) {
      open.remove();
      open = null;
    }
  }

  function show(event, items) {
    event.preventDefault();
    close();
    var menu = document.createElement('ul');
    menu.className = 'qv-context-menu';
    items.forEach(function (item) {
      var li = document.createElement('li');
      if (item.icon) {
        var img = document.createElement('img');
        img.src = '/static/images/' + item.icon;
        img.alt = '';
        li.appendChild(img);
      }
      li.appendChild(document.createTextNode(item.text));
      li.addEventListener('click', function (e) {
        e.stopPropagation();
        close();
        item.action();
      });
      menu.appendChild(li);
    });
    document.body.appendChild(menu);
    // Keep the menu inside the window.
    var x = Math.min(event.clientX, window.innerWidth - menu.offsetWidth - 4);
    var y = Math.min(event.clientY, window.innerHeight - menu.offsetHeight - 4);
    menu.style.left = Math.max(x, 0) + 'px';
    menu.style.top = Math.max(y, 0) + 'px';
    open = menu;
  }

  document.addEventListener('click', close);
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') close(); });
  window.addEventListener('scroll', close, true);
  window.addEventListener('resize', close);

  window.QvMenu = { show: show, close: close };
})(window, document);
