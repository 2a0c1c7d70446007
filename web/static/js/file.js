/* The file pages' operations and right-click menus. Each entry of a listing is an element
   with class "qv-file" and the attributes data-path, data-name and data-dir ("1" for a
   folder); the current folder is in #current-path. Needs jQuery and menu.js. */
(function (window, $) {
  'use strict';

  // The routes of the local file manager; the WebDAV browser and the share visitor's page
  // set window.QvFileRoutes before this script with their own.
  var R = $.extend({
    list: '/file-management/api', remove: '/delete-object', rename: '/rename-object',
    move: '/move-object', copy: '/copy-object', download: '/download-file',
    downloadFolder: '/download-local-folder/', createFile: '/create-file',
    createFolder: '/create-folder', collect: '/add-collect', share: '/add-shareLink',
    exec: '/oper-object-exec', extra: {}
  }, window.QvFileRoutes || {});
  function q(v) { return encodeURIComponent(v); }
  function current() { return $('#current-path').val() || '/'; }
  function reloadAfter(r) { alert(r.errMsg); window.location.reload(); }

  function request(method, url, data, done) {
    return $.ajax({ url: url, type: method, data: data, dataType: 'json' })
      .done(done || reloadAfter)
      .fail(function (xhr, status, err) { alert('请求失败: ' + (err || status)); });
  }

  function copyText(text, ok, failed) {
    function fallback() {
      var t = $('<textarea>').val(text).appendTo('body').select();
      var done = false;
      try { done = document.execCommand('copy'); } catch (e) { done = false; }
      t.remove();
      if (done) ok(); else failed();
    }
    if (navigator.clipboard && window.isSecureContext)
      navigator.clipboard.writeText(text).then(ok, fallback);
    else fallback();
  }

  // A dialog that walks the folders from "/" and answers the chosen one.
  function chooseFolder(title, done) {
    var box = $('<div class="qv-chooser"><div class="qv-chooser-body">' +
      '<h4></h4><div class="qv-chooser-path"></div><ul></ul>' +
      '<div class="qv-actions"><button type="button" class="btn btn-primary btn-sm ok">确定</button>' +
      '<button type="button" class="btn btn-default btn-sm cancel">取消</button></div></div></div>');
    box.find('h4').text(title);
    var at = '/';
    function list(dir) {
      at = dir;
      box.find('.qv-chooser-path').text(dir);
      var ul = box.find('ul').empty();
      if (dir !== '/') {
        var up = dir.replace(/\/[^/]*\/?$/, '') || '/';
        $('<li class="up">..</li>').on('click', function () { list(up); }).appendTo(ul);
      }
      $.getJSON(R.list, { path: dir, sort: 0, object: 'folder' }, function (r) {
        $.each(r.file || [], function (_, f) {
          if (!f.IsDir) return;
          $('<li>').text(f.Name).on('click', function () { list(f.Path); }).appendTo(ul);
        });
      });
    }
    box.find('.cancel').on('click', function () { box.remove(); });
    box.find('.ok').on('click', function () { box.remove(); done(at); });
    box.appendTo('body');
    list('/');
  }

  var ops = {
    remove: function (f) {
      if (!confirm('确认要删除？')) return;
      request('DELETE', R.remove + '?path=' + q(f.path), {});
    },
    rename: function (f) {
      var name = prompt('请输入重命名的名称', f.name);
      if (name === null) return;
      name = name.trim();
      if (!name) { alert('名称不能为空'); return; }
      // The WebDAV routes take the new full path, the others the new name.
      var target = R.fullTarget ? f.path.replace(/\/[^/]*\/?$/, '') + '/' + name : name;
      request('POST', R.rename, { path: f.path, rename: target });
    },
    moveOrCopy: function (f, url) {
      chooseFolder(url === R.move ? '移动到' : '复制到', function (dest) {
        if (dest === '/') { alert('目的路径不能为根目录'); return; }
        if (R.fullTarget) request('POST', url, { path: f.path, destPath: dest.replace(/\/+$/, '') + '/' + f.name });
        else request('POST', url, { path: current(), destPath: dest, name: f.name, method: 'direct' });
      });
    },
    download: function (f) {
      if (R.downloadUrl) window.location.href = R.downloadUrl(f);
      else if (f.dir) window.open(R.downloadFolder + '?path=' + q(f.path));
      else window.location.href = R.download + '?path=' + q(f.path);
    },
    collect: function (f) {
      request('POST', R.collect, $.extend({ path: f.path }, R.extra), function (r) {
        alert(r.errCode === 0 ? '收藏成功，请查看收藏夹' : '收藏失败(' + r.errMsg + ')');
      });
    },
    share: function (f) {
      // The handler needs the days and the upload choice: no expiry, no uploads.
      request('POST', R.share, $.extend({ path: f.path, validTime: '0', edit: '0' }, R.extra), function (r) {
        if (r.errCode !== 0 && r.errCode !== 1004) { alert('分享失败(' + r.errMsg + ')'); return; }
        var link = (r.shareLinkUrl || '') + '/share-fileManagement/' + encodeURIComponent(f.name) +
          '?shareID=' + encodeURIComponent(r.shareID || '');
        copyText(link, function () { alert('分享成功，已复制到粘贴板 ' + link); },
          function () { alert('分享成功，复制到粘贴板失败:' + link); });
      });
    },
    exec: function (f) {
      var oper = prompt('选择项: \n1. 新增可执行权限\n2. 取消可执行权限\n3. 运行文件');
      if (oper === null) return;
      oper = oper.trim();
      if (['1', '2', '3'].indexOf(oper) < 0) { alert('请输入 1 或者 2 或者 3'); return; }
      request('POST', R.exec, { path: f.path, oper: oper });
    },
    create: function (url, question, proposal) {
      var name = prompt(question, proposal);
      if (name === null) return;
      name = name.trim();
      if (!name) { alert('名称不能为空'); return; }
      var sep = current().endsWith('/') ? '' : '/';
      request('POST', url, { currentPath: current(), path: current() + sep + name });
    },
    copyPath: function () {
      var p = current();
      copyText(p, function () { alert('已复制到粘贴板'); },
        function () { alert('复制到粘贴板失败:' + p); });
    }
  };

  function entry(el) {
    var d = el.dataset;
    return { path: d.path, name: d.name, dir: d.dir === '1' };
  }

  function menuFor(f) {
    var items = [
      { text: '下载', icon: 'download.png', action: function () { ops.download(f); } },
      { text: '重命名', icon: 'rename.png', action: function () { ops.rename(f); } },
      { text: '复制', icon: 'copy.png', action: function () { ops.moveOrCopy(f, R.copy); } },
      { text: '移动', icon: 'move.png', action: function () { ops.moveOrCopy(f, R.move); } },
      { text: '收藏', icon: 'collection.png', action: function () { ops.collect(f); } },
      { text: '分享', icon: 'share.png', action: function () { ops.share(f); } },
      { text: '删除', icon: 'trash.png', action: function () { ops.remove(f); } }
    ];
    if (!f.dir) items.push({ text: '执行权限', icon: 'exec.png', action: function () { ops.exec(f); } });
    return items;
  }

  $(function () {
    $(document).on('contextmenu', '.qv-file', function (e) {
      window.QvMenu.show(e, menuFor(entry(this)));
    });
    $(document).on('click', '[data-file-op]', function (e) {
      e.preventDefault();
      var row = $(this).closest('.qv-file')[0];
      var f = row ? entry(row) : null;
      switch (this.dataset.fileOp) {
        case 'new-file': ops.create(R.createFile, '请输入文件名字', '.txt'); break;
        case 'new-folder': ops.create(R.createFolder, '请输入文件夹名字', ''); break;
        case 'copy-path': ops.copyPath(); break;
        case 'move': ops.moveOrCopy(f, R.move); break;
        case 'copy': ops.moveOrCopy(f, R.copy); break;
        case 'menu': window.QvMenu.show(e, menuFor(f)); e.stopPropagation(); break;
        default: if (f && ops[this.dataset.fileOp]) ops[this.dataset.fileOp](f);
      }
    });
  });

  window.QvFile = ops;
})(window, jQuery);
