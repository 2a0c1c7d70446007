/* Cookies for page scripts: $.cookie(name) reads one, $.cookie(name, value, { days, path })
   writes one (a null value removes it). No page loads this file at present. */
(function ($) {
  'use strict';
  $.cookie = function (name, value, options) {
    if (value === undefined) {
      var parts = document.cookie ? document.cookie.split('; ') : [];
      for (var i = 0; i < parts.length; i++) {
        var eq = parts[i].indexOf('=');
        if (decodeURIComponent(parts[i].slice(0, eq)) === name)
          return decodeURIComponent(parts[i].slice(eq + 1));
      }
      return null;
    }
    options = options || {};
    var text = encodeURIComponent(name) + '=' + (value === null ? '' : encodeURIComponent(value));
    var days = value === null ? -1 : options.days;
    if (days !== undefined) text += '; expires=' + new Date(Date.now() + days * 864e5).toUTCString();
    text += '; path=' + (options.path || '/') + '; SameSite=Lax';
    document.cookie = text;
    return value;
  };
})(jQuery);
