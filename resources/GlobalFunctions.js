// Page helpers shared by the desktop hosts of the web application. Injected
// at document start into every frame; defines window.QuorvaleDesktop.
(function () {
  'use strict';
  if (window.QuorvaleDesktop) { return; }

  function isDesktop() { return window.__QUORVALE_DESKTOP__ === true; }

  // Calls fn for every message the desktop host delivers; answers a function
  // that stops listening.
  function onHostMessage(fn) {
    var webview = window.chrome && window.chrome.webview;
    if (!webview || typeof webview.addEventListener !== 'function') { return function () {}; }
    var listener = function (event) {
      var data = event.data;
      if (typeof data === 'string' && data.length > 0 && (data[0] === '{' || data[0] === '[')) {
        try { data = JSON.parse(data); } catch (e) { /* plain text message */ }
      }
      fn(data);
    };
    webview.addEventListener('message', listener);
    return function () { webview.removeEventListener('message', listener); };
  }

  function formatBytes(bytes) {
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var value = Number(bytes) || 0;
    var i = 0;
    while (value >= 1024 && i < units.length - 1) { value /= 1024; i += 1; }
    return (i === 0 ? String(value) : value.toFixed(1)) + ' ' + units[i];
  }

  Object.defineProperty(window, 'QuorvaleDesktop', {
    value: Object.freeze({
      isDesktop: isDesktop,
      platform: function () { return window.__QUORVALE_PLATFORM__ || 'web'; },
      onHostMessage: onHostMessage,
      formatBytes: formatBytes
    }),
    writable: false,
    configurable: false
  });
})();
