/* The users' directory grants on the access pages, drawn from the page's JSON island:
   one row per user, one line per granted directory with its read-only and no-delete
   choices ("yes"/"no"), a folder chooser over the whole machine, and the update and stop
   buttons. window.QvGrants = { dirs: key of the user's grant list, active: key of the
   user's switch, update: route, stop: route }. Needs top.html's qv helpers. */
(function (window, document) {
  'use strict';
  var page = JSON.parse(document.getElementById('page-data').textContent || '{}');
  var cfg = window.QvGrants;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function button(text, cls, fn) {
    var b = el('button', 'btn btn-xs ' + cls, text);
    b.type = 'button';
    b.addEventListener('click', fn);
    return b;
  }
  function choice(cls, yes, no, on) {
    var s = el('select', 'form-control input-sm ' + cls);
    [['yes', yes], ['no', no]].forEach(function (o) {
      var opt = el('option', '', o[1]);
      opt.value = o[0];
      opt.selected = (o[0] === 'yes') === !!on;
      s.appendChild(opt);
    });
    return s;
  }

  // A dialog that walks the folders of the machine from "/" and answers the chosen one.
  function chooseFolder(done) {
    var box = el('div', 'qv-chooser');
    var inner = el('div', 'qv-chooser-body');
    var where = el('div', 'qv-chooser-path');
    var list = el('ul');
    var actions = el('div', 'qv-actions');
    inner.appendChild(el('h4', '', '选择目录'));
    inner.appendChild(where);
    inner.appendChild(list);
    inner.appendChild(actions);
    box.appendChild(inner);
    var at = '/';
    function show(dir) {
      at = dir;
      where.textContent = dir;
      list.textContent = '';
      if (dir !== '/') {
        var up = el('li', 'up', '..');
        up.addEventListener('click', function () { show(dir.replace(/\/[^/]*\/?$/, '') || '/'); });
        list.appendChild(up);
      }
      fetch('/file-management/api?path=' + encodeURIComponent(dir) + '&glo=on&sort=0&object=folder',
        { credentials: 'same-origin' })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          (j.file || []).forEach(function (f) {
            if (!f.IsDir) return;
            var li = el('li', 'folder', f.Name);
            li.addEventListener('click', function () { show(f.Path); });
            list.appendChild(li);
          });
        });
    }
    actions.appendChild(button('确定', 'btn-primary ok', function () { box.remove(); done(at); }));
    actions.appendChild(button('取消', 'btn-default cancel', function () { box.remove(); }));
    document.body.appendChild(box);
    show('/');
  }

  function dirLine(grant) {
    var line = el('div', 'dir-row');
    var input = el('input', 'form-control input-sm dir');
    input.value = grant.dir || '';
    line.appendChild(input);
    line.appendChild(button('选择', 'btn-default choose', function () {
      chooseFolder(function (dir) { input.value = dir; });
    }));
    line.appendChild(choice('read-only', '只读', '读写', grant.readOnly));
    line.appendChild(choice('no-delete', '不可删除', '可删除', grant.noDelete));
    if (cfg.open && grant.dir) {
      var a = el('a', 'open', '打开');
      a.href = cfg.open + '?path=' + encodeURIComponent(grant.dir);
      line.appendChild(a);
    }
    if (grant.usage) line.appendChild(el('span', 'usage', grant.usage));
    line.appendChild(button('删除', 'btn-default drop', function () { line.remove(); }));
    return line;
  }

  var body = document.querySelector('#grant-users tbody');
  (page.user || []).forEach(function (u) {
    var tr = el('tr', 'grant-user');
    tr.dataset.name = u.username;
    tr.appendChild(el('td', 'name', u.username));
    var active = !!u[cfg.active];
    tr.appendChild(el('td', 'active-state', active ? '激活' : '未激活'));
    var dirs = el('td', 'dirs');
    (u[cfg.dirs] || []).forEach(function (g) { dirs.appendChild(dirLine(g)); });
    tr.appendChild(dirs);
    var ops = el('td', 'qv-actions');
    ops.appendChild(button('新增', 'btn-default add-dir', function () { dirs.appendChild(dirLine({})); }));
    ops.appendChild(button(active ? '更新' : '激活', 'btn-primary update', function () {
      // Lines without a folder are left out.
      var rows = [];
      dirs.querySelectorAll('.dir-row').forEach(function (line) {
        var dir = qv.trim(line.querySelector('.dir').value);
        if (!dir) return;
        rows.push({ dirContent: dir, readOnlyStr: line.querySelector('.read-only').value,
                    noDeleteStr: line.querySelector('.no-delete').value });
      });
      if (!rows.length) { alert('目录为空, 请点击右侧新增输入路径'); return; }
      qv.post(cfg.update, { username: u.username, dirAttr: JSON.stringify(rows) });
    }));
    if (active) ops.appendChild(button('停止', 'btn-warning stop-user', function () {
      if (!confirm('确认要停用？')) return;
      qv.post(cfg.stop, { username: u.username });
    }));
    tr.appendChild(ops);
    body.appendChild(tr);
  });

  // The page's switches: data-post is the route; data-confirm asks first.
  document.querySelectorAll('[data-post]').forEach(function (b) {
    b.addEventListener('click', function () {
      if (b.dataset.confirm && !confirm(b.dataset.confirm)) return;
      qv.post(b.dataset.post, {});
    });
  });
})(window, document);
