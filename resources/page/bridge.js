// The page side of the bridge (webview/bridge_script.h). The native side fills
// in the marks of VERSION (a string literal), BROKER and DRAGOUT (true or false).
(function () {
  'use strict';
  if (typeof window.requestIdleCallback !== 'function') {
    window.requestIdleCallback = function (cb, opts) {
      var timeout = opts && opts.timeout ? opts.timeout : 1;
      var start;
      return setTimeout(function () {
        start = Date.now();
        cb({ didTimeout: false, timeRemaining: function () { return Math.max(0, 50 - (Date.now() - start)); } });
      }, timeout);
    };
    window.cancelIdleCallback = function (id) { clearTimeout(id); };
  }
  window.__QUORVALE_DESKTOP__ = true;
  window.__QUORVALE_PLATFORM__ = 'linux';

  var VERSION = @@VERSION@@;
  var BROKER = @@BROKER@@;
  var DRAGOUT = @@DRAGOUT@@;
  var nativePost = window.__nativebridgePost;
  var counter = 0;
  var pending = {};
  var prefix = (function () {
    try {
      var a = new Uint32Array(2);
      window.crypto.getRandomValues(a);
      return a[0].toString(36) + a[1].toString(36);
    } catch (e) {
      return Date.now().toString(36) + Math.random().toString(36).slice(2);
    }
  })();

  function post(message) {
    try {
      nativePost(message);
    } catch (e) {
      console.error('nativebridge.postMessage failed', e);
    }
  }
  function nextId() { counter += 1; return 'cb_' + prefix + '_' + counter; }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId();
      pending[id] = { resolve: resolve, reject: reject };
      post({ command: command, callbackId: id, args: args || {} });
    });
  }
  function invokeVoid(command, args) { post({ command: command, args: args || {} }); }
  function invokeOrError(command, args) {
    return invoke(command, args).catch(function (e) { throw new Error(String(e)); });
  }

  window.__nativeBridgeCallback = function (id, result, error) {
    var entry = pending[id];
    if (!entry) { return; }
    delete pending[id];
    if (error) { entry.reject(error); } else { entry.resolve(result); }
  };

  window.__nativePostMessage = function (command, args) {
    return new Promise(function (resolve) {
      var id = nextId();
      pending[id] = { resolve: resolve, reject: function () { resolve(''); } };
      var message = { command: command, callbackId: id };
      if (args && typeof args === 'object') {
        Object.keys(args).forEach(function (key) {
          // A key "command" names the command to run. The generated id
          // stays: an id of the page's choosing could settle another
          // pending call.
          if (key !== 'callbackId') { message[key] = args[key]; }
        });
      }
      post(message);
    });
  };

  var nativewindow = {
    isMaximized: function () { return invoke('isMaximized'); },
    close: function () { invokeVoid('close'); },
    minimize: function () { invokeVoid('minimize'); },
    maximize: function () { invokeVoid('maximize'); },
    restore: function () { invokeVoid('restore'); },
    resizeTo: function (w, h) { invokeVoid('resizeTo', { width: w, height: h }); },
    moveTo: function (x, y) { invokeVoid('moveTo', { x: x, y: y }); },
    beginMove: function () { invokeVoid('beginMove'); },
    beginResize: function (edge) {},
    setAlwaysOnTop: function (v) { invokeVoid('setAlwaysOnTop', { onTop: v }); },
    isAlwaysOnTop: function () { return invoke('isAlwaysOnTop'); },
    openSnapAssist: function () {},
    notifyControlSize: function () {},
    setTitleBarHeight: function (height) { invokeVoid('setTitleBarHeight', { height: height }); }
  };

  var nativeapp = {
    getVersion: function () { return Promise.resolve(VERSION); },
    brokerSupported: BROKER,
    acquireToken: function (clientId, scopesJson, loginHint, claims) {
      return invokeOrError('acquireToken', { clientId: clientId, scopesJson: scopesJson, loginHint: loginHint, claims: claims });
    },
    acquireTokenSilent: function (clientId, scopesJson, username, claims) {
      return invokeOrError('acquireTokenSilent', { clientId: clientId, scopesJson: scopesJson, username: username, claims: claims });
    },
    signOut: function (clientId, username) {
      return invokeOrError('signOut', { clientId: clientId, username: username });
    },
    setLanguage: function (lang) { invokeVoid('setLanguage', { lang: lang }); },
    startIpcServer: function (email, port) { return invoke('startIpcServer', { email: email, port: port }); },
    setLoginStatus: function (signedIn, email) { invokeVoid('setLoginStatus', { signedIn: signedIn, email: email }); },
    getLocalFileName: function (filename) { return invoke('getOpenFileName', { filename: filename }); },
    writeFile: function (path, content) { return invoke('writeFile', { path: path, content: content }); },
    notifyDownloadProgress: function (filename, progress) {
      return invoke('notifyDownloadProgress', { filename: filename, progress: progress });
    },
    clearAuthCookies: function () { return invoke('clearAuthCookies'); },
    getPendingUpdateVersion: function () { return invoke('getPendingUpdateVersion'); },
    applyUpdate: function () { invokeVoid('applyUpdate'); },
    openPreview: function () { invokeVoid('openPreview'); },
    closePreview: function () { invokeVoid('closePreview'); },
    previewToChild: function (payload) { invokeVoid('previewToChild', { payload: payload }); },
    previewToParent: function (payload) { invokeVoid('previewToParent', { payload: payload }); },
    dragOutSupported: DRAGOUT,
    startDrag: function (payloadJson) { return invoke('startDrag', { payload: payloadJson }); }
  };
  window.nativewindow = nativewindow;
  window.nativeapp = nativeapp;

  window.chrome = window.chrome || {};
  var webview = window.chrome.webview = window.chrome.webview || {};
  var hostObjects = webview.hostObjects = webview.hostObjects || {};
  hostObjects.nativeapp = nativeapp;
  hostObjects.nativewindow = nativewindow;
  webview.postMessage = function (message) { post(message); };

  var listeners = [];
  var previousAdd = typeof webview.addEventListener === 'function' ? webview.addEventListener : null;
  var previousRemove = typeof webview.removeEventListener === 'function' ? webview.removeEventListener : null;
  webview.addEventListener = function (type, fn) {
    if (type === 'message' && typeof fn === 'function') { listeners.push(fn); return; }
    if (previousAdd) { try { previousAdd.apply(webview, arguments); } catch (e) {} }
  };
  webview.removeEventListener = function (type, fn) {
    if (type === 'message') {
      var i = listeners.indexOf(fn);
      if (i >= 0) { listeners.splice(i, 1); }
      return;
    }
    if (previousRemove) { try { previousRemove.apply(webview, arguments); } catch (e) {} }
  };
  function deliver(data) {
    listeners.slice().forEach(function (fn) {
      try { fn({ data: data }); } catch (e) { console.error('webview message listener failed', e); }
    });
  }
  window.__deliverWebMessage = function (str) { deliver(str); };
  window.__deliverWebMessageObject = function (obj) { deliver(obj); };

  var sync = hostObjects.sync = hostObjects.sync || {};
  sync.nativeapp = {
    brokerSupported: BROKER,
    getVersion: function () { return VERSION; },
    dragOutSupported: DRAGOUT
  };
})();
