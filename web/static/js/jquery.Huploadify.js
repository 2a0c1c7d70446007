/* Upload queue for the file pages: choose files, upload them one after another with a
   progress bar each, refuse files over the size limit before sending anything.
   $(el).Huploadify({ uploader: url, fileObjName: 'file', fileSizeLimit: KiB (0: none),
     formData: object or function(file), headers: { 'X-Requested-With': 'XMLHttpRequest' },
     multi: true, auto: true, buttonText: '选择文件', folder: false (a whole folder, each
     file named by its path inside it),
     onUploadSuccess(file, answerText), onUploadError(file, message), onQueueComplete() }) */
(function ($) {
  'use strict';

  function sizeText(n) {
    var units = ['B', 'K', 'M', 'G', 'T'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(n)) + units[i];
  }

  function timeText(s) {
    s = Math.ceil(s);
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
    return h ? h + '时' + m + '分' + sec + '秒' : m ? m + '分' + sec + '秒' : sec + '秒';
  }

  $.fn.Huploadify = function (options) {
    var opts = $.extend({
      uploader: '',
      fileObjName: 'file',
      fileSizeLimit: 0,
      formData: {},
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      multi: true,
      auto: true,
      buttonText: '选择文件',
      folder: false,
      onUploadSuccess: function () {},
      onUploadError: function () {},
      onQueueComplete: function () {}
    }, options);

    return this.each(function () {
      var root = $(this).addClass('uploadify').empty();
      var input = $('<input type="file" class="uploadify-input">').prop('multiple', !!opts.multi);
      if (opts.folder) input.attr({ webkitdirectory: '', directory: '' });
      var button = $('<button type="button" class="uploadify-button btn btn-default btn-sm">')
        .text(opts.buttonText);
      var start = $('<button type="button" class="uploadify-start btn btn-primary btn-sm">')
        .text('开始上传').toggle(!opts.auto);
      var list = $('<ul class="uploadify-queue">');
      root.append(input.hide(), button, start, list);

      var queue = [];
      var busy = false;

      function item(file) {
        var li = $('<li class="uploadify-item">');
        $('<span class="uploadify-name">').text(file.name).appendTo(li);
        $('<span class="uploadify-size">').text(sizeText(file.size)).appendTo(li);
        var bar = $('<div class="uploadify-bar"><div class="uploadify-fill"></div></div>').appendTo(li);
        var state = $('<span class="uploadify-state">').appendTo(li);
        var speed = $('<span class="uploadify-speed">').appendTo(li);
        var left = $('<span class="uploadify-left">').appendTo(li);
        $('<a href="#" class="uploadify-cancel">&times;</a>').appendTo(li).on('click', function (e) {
          e.preventDefault();
          var entry = li.data('entry');
          if (entry) {
            entry.cancelled = true;
            if (entry.xhr) entry.xhr.abort();
          }
          li.remove();
        });
        list.append(li);
        return { li: li, bar: bar.children(), state: state, speed: speed, left: left };
      }

      function next() {
        var entry = queue.shift();
        if (!entry) {
          busy = false;
          opts.onQueueComplete();
          return;
        }
        if (entry.cancelled) { next(); return; }
        busy = true;
        var form = new FormData();
        var extra = typeof opts.formData === 'function' ? opts.formData(entry.file) : opts.formData;
        $.each(extra || {}, function (k, v) { form.append(k, v); });
        var rel = opts.folder && entry.file.webkitRelativePath;
        if (rel) form.append(opts.fileObjName, entry.file, rel);
        else form.append(opts.fileObjName, entry.file);
        var last = { at: Date.now(), loaded: 0 };
        var xhr = entry.xhr = new XMLHttpRequest();
        xhr.open('POST', opts.uploader);
        $.each(opts.headers || {}, function (k, v) { xhr.setRequestHeader(k, v); });
        xhr.upload.onprogress = function (e) {
          if (!e.lengthComputable) return;
          var p = Math.floor(e.loaded * 100 / e.total);
          entry.view.bar.css('width', p + '%');
          entry.view.state.text(p + '%');
          // Speed over the span since the previous event; the rest of the file at that speed.
          var now = Date.now();
          var seconds = (now - last.at) / 1000;
          if (seconds <= 0) return;
          var rate = (e.loaded - last.loaded) / seconds;
          last = { at: now, loaded: e.loaded };
          entry.view.speed.text(sizeText(Math.round(rate)) + '/s');
          entry.view.left.text(rate > 0 ? '剩余' + timeText((e.total - e.loaded) / rate) : '');
        };
        // A handler may answer 200 with its JSON failure object: that is a failure too.
        function failedReply() {
          if (!(xhr.status >= 200 && xhr.status < 300)) return xhr.responseText || 'HTTP ' + xhr.status;
          var j = null;
          try { j = JSON.parse(xhr.responseText); } catch (err) { return null; }
          if (j && typeof j === 'object' && j.errCode !== undefined && j.errCode !== 0)
            return j.errMsg || 'errCode ' + j.errCode;
          return null;
        }
        xhr.onload = function () {
          var failure = failedReply();
          if (failure === null) {
            entry.view.bar.css('width', '100%');
            entry.view.state.text('完成');
            entry.view.li.addClass('done');
            opts.onUploadSuccess(entry.file, xhr.responseText);
          } else {
            entry.view.li.addClass('failed');
            // The handler's own text says why.
            entry.view.state.text('失败: ' + failure);
            opts.onUploadError(entry.file, failure);
          }
          next();
        };
        xhr.onerror = xhr.onabort = function () {
          entry.view.li.addClass('failed');
          entry.view.state.text('失败');
          if (!entry.cancelled) opts.onUploadError(entry.file, '上传中断');
          next();
        };
        xhr.send(form);
      }

      function run() { if (!busy) next(); }

      button.on('click', function () { input.val('').trigger('click'); });
      start.on('click', run);
      input.on('change', function () {
        $.each(this.files, function (_, file) {
          var view = item(file);
          // The limit is in KB, the size counted to two decimals.
          if (opts.fileSizeLimit > 0 && Number((file.size / 1024).toFixed(2)) > opts.fileSizeLimit) {
            view.li.addClass('failed');
            view.state.text('超过大小限制(' + sizeText(opts.fileSizeLimit * 1024) + ')');
            opts.onUploadError(file, '超过大小限制');
            return;
          }
          var entry = { file: file, view: view };
          view.li.data('entry', entry);
          queue.push(entry);
        });
        if (opts.auto) run();
      });
    });
  };
})(jQuery);
