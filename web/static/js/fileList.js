/* The listing of the file pages, drawn from the page's JSON island (#page-data): breadcrumb,
   sortable heads, one row per entry with its buttons (handled by file.js), the upload
   widget. Names and paths go in as text and into addresses percent-encoded, never as
   markup. window.QvFileList = { open: function (row) -> address of a file,
   folder: function (path, sort) -> address of a folder, upload: {file, folder} routes }. */
(function (window, document, $) {
  'use strict';
  var page = JSON.parse(document.getElementById('page-data').textContent || '{}');
  var cfg = window.QvFileList;
  var KIND_ICONS = [['IsTxt', 'txt'], ['IsWord', 'word'], ['IsExcel', 'excel'], ['IsPpt', 'ppt'],
    ['IsPdf', 'pdf'], ['IsPic', 'picture'], ['IsRar', 'rar'], ['IsVideo', 'video'], ['IsMusic', 'music']];
  var sort = String(page.sort || page.sortType || '0');

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function link(text, href, cls) {
    var a = el('a', cls, text);
    a.href = href;
    return a;
  }
  function iconOf(row) {
    if (row.IsDir) return 'folder';
    for (var i = 0; i < KIND_ICONS.length; i++) if (row[KIND_ICONS[i][0]]) return KIND_ICONS[i][1];
    return '';
  }

  // Breadcrumb: the root, then each step of prepath.
  var crumbs = document.getElementById('crumbs');
  crumbs.appendChild(link('/', cfg.folder('', sort)));
  (page.prepath || []).forEach(function (step) {
    crumbs.appendChild(document.createTextNode(' / '));
    crumbs.appendChild(link(step.Name, cfg.folder(step.Path, sort)));
  });

  // Heads: the sorted column links to its other order, the others to ascending.
  document.querySelectorAll('th[data-sort]').forEach(function (th) {
    var up = th.dataset.sort, down = String(Number(up) + 1);
    var active = sort === up || sort === down;
    var a = link(th.textContent + (active ? (sort === up ? ' ↑' : ' ↓') : ''),
      cfg.folder(page.path || '', sort === up ? down : up));
    a.className = active ? 'sort active' : 'sort';
    th.textContent = '';
    th.appendChild(a);
  });

  var body = document.querySelector('#files tbody');
  var readOnly = !!page.isReadOnly;
  (page.file || []).forEach(function (row) {
    var tr = el('tr', 'qv-file');
    tr.dataset.path = row.Path;
    tr.dataset.name = row.Name;
    tr.dataset.dir = row.IsDir ? '1' : '';
    var name = el('td', 'name');
    var icon = el('span', 'icon small ' + iconOf(row));
    name.appendChild(icon);
    var a = link(row.Name, row.IsDir ? cfg.folder(row.Path, sort) : cfg.open(row),
      row.IsDir ? 'folder' : 'file');
    a.title = row.Name;
    name.appendChild(a);
    tr.appendChild(name);
    tr.appendChild(el('td', 'size', row.IsDir ? '' : row.Size));
    tr.appendChild(el('td', 'time', row.ModTime));
    if (page.isSearch) {
      var where = el('td', 'location');
      where.appendChild(link(row.PrevName, cfg.folder(row.PrevName, sort)));
      tr.appendChild(where);
    }
    var ops = el('td', 'ops');
    (cfg.buttons || []).forEach(function (b) {
      if (b.files && row.IsDir) return;
      var btn = el('button', 'btn btn-default btn-xs op-' + b.op, b.text);
      btn.type = 'button';
      btn.dataset.fileOp = b.op;
      ops.appendChild(btn);
    });
    tr.appendChild(ops);
    body.appendChild(tr);
  });
  if (readOnly) document.body.classList.add('read-only');

  // Upload widgets: the current folder goes with each file; the page reloads when all are done.
  var current = document.getElementById('current-path').value;
  function uploader(sel, url, folder) {
    var box = $(sel);
    if (!box.length || !url) return;
    box.Huploadify({
      uploader: url,
      fileObjName: 'file',
      fileSizeLimit: 6000000,
      folder: folder,
      buttonText: folder ? '上传文件夹' : '上传文件',
      formData: function () { return { path: current }; },
      onUploadSuccess: function (file, text) {
        var j = null;
        try { j = JSON.parse(text); } catch (e) { j = null; }
        if (j && j.errCode !== 0) alert(file.name + ': ' + j.errMsg);
      },
      onUploadError: function (file, message) {
        if (message !== '上传中断') alert(file.name + ': ' + message);
      },
      onQueueComplete: function () { window.location.reload(); }
    });
  }
  uploader('#upload-files', cfg.upload && cfg.upload.file, false);
  uploader('#upload-folder', cfg.upload && cfg.upload.folder, true);
})(window, document, jQuery);
