#include "webview/bridge_script.h"

#include "foundation/bounded_json.h"
#include "foundation/script_literal.h"

namespace veltrix {
namespace {

constexpr int kMaxMessageDepth = 64;

// @@VERSION@@ (a string literal), @@BROKER@@ and @@DRAGOUT@@ (true/false) are
// filled in.
constexpr std::string_view kBridgeScript = R"JS((function () {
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
)JS";

constexpr std::string_view kConsoleCaptureScript = R"JS((function () {
  var nativePost = window.__nativebridgePost;
  function asText(value) {
    if (typeof value === 'string') { return value; }
    if (value instanceof Error) { return value.stack || String(value); }
    try {
      var json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  }
  @@LEVELS@@.forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        var texts = Array.prototype.map.call(arguments, asText);
        var rest = texts.slice(1);
        var first = texts.length > 0 ? texts[0].replace(/%[sdifoOc]/g, function () {
          return rest.length > 0 ? rest.shift() : '';
        }) : '';
        var message = [first].concat(rest).filter(function (t) { return t !== ''; }).join(' ');
        nativePost({ command: 'webConsole', args: { level: level, message: message } });
      } catch (e) {}
      if (typeof original === 'function') { return original.apply(console, arguments); }
    };
  });
})();
)JS";

// The buttons' host element is the document element's own child, so a page
// that replaces its body keeps them; one that removes the host gets it back.
constexpr std::string_view kTitleButtonsScript = R"JS((function () {
  'use strict';
  var nw = window.nativewindow;
  if (window.top !== window || !nw || typeof window.__nativeTitleButtons !== 'undefined') { return; }
  var act = {
    close: nw.close, minimize: nw.minimize, maximize: nw.maximize,
    restore: nw.restore, isMaximized: nw.isMaximized
  };
  var height = @@HEIGHT@@;
  var hidden = false;
  var host = null;
  function hostStyle(name, value) { host.style.setProperty(name, value, 'important'); }
  function place() {
    if (!host) { return; }
    hostStyle('height', height + 'px');
    hostStyle('visibility', hidden ? 'hidden' : 'visible');
  }
  // The window's placement may come before the buttons are made; they take
  // it when they are.
  Object.defineProperty(window, '__nativeTitleButtons', {
    value: function (newHeight, hide) {
      height = Math.max(0, Number(newHeight) || 0);
      hidden = !!hide;
      place();
    }
  });
  function build() {
    if (host) { return; }
    host = document.createElement('div');
    host.setAttribute('data-window-buttons', '');
    hostStyle('all', 'initial');
    hostStyle('position', 'fixed');
    hostStyle('top', '0');
    hostStyle('left', '0');
    hostStyle('z-index', '2147483647');
    hostStyle('display', 'flex');
    hostStyle('align-items', 'center');
    hostStyle('gap', '2px');
    hostStyle('padding-left', '6px');
    hostStyle('pointer-events', 'none');
    place();
    var root = host.attachShadow({ mode: 'closed' });
    var style = document.createElement('style');
    style.textContent =
      'button{all:initial;box-sizing:border-box;width:26px;height:26px;border-radius:50%;display:flex;' +
      'align-items:center;justify-content:center;pointer-events:auto;cursor:default;color:#3d3d3d}' +
      'button:hover{background:rgba(128,128,128,.22)}button:active{background:rgba(128,128,128,.4)}' +
      'button:focus-visible{outline:2px solid #1784E8;outline-offset:1px}' +
      'svg{width:16px;height:16px;fill:none;stroke:currentColor;stroke-width:1.5}' +
      '@media (prefers-color-scheme: dark){button{color:#e6e6e6}}';
    root.appendChild(style);
    var ICONS = {
      close: 'M4 4l8 8M12 4l-8 8',
      minimize: 'M4 11.5h8',
      maximize: 'M4.5 4.5h7v7h-7z'
    };
    var TITLES = @@NAMES@@;
    ['close', 'minimize', 'maximize'].forEach(function (name) {
      var button = document.createElement('button');
      button.setAttribute('aria-label', TITLES[name]);
      button.title = TITLES[name];
      // Reached with Tab after the page's own controls; Enter and Space
      // press it as any button.
      button.tabIndex = 0;
      button.innerHTML = '<svg viewBox="0 0 16 16"><path d="' + ICONS[name] + '"/></svg>';
      // Neither the page's title-area drag nor its double-click sees the buttons.
      button.addEventListener('mousedown', function (e) { e.stopPropagation(); e.preventDefault(); });
      button.addEventListener('dblclick', function (e) { e.stopPropagation(); e.preventDefault(); });
      button.addEventListener('click', function (e) {
        e.stopPropagation();
        if (!e.isTrusted || e.button !== 0) { return; }
        if (name === 'maximize') {
          act.isMaximized().then(function (zoomed) { (zoomed ? act.restore : act.maximize)(); });
        } else {
          act[name]();
        }
      });
      root.appendChild(button);
    });
    var watched = null;
    var keeper = new MutationObserver(mount);
    function mount() {
      var top = document.documentElement;
      if (!top) { return; }
      if (host.parentNode !== top) { top.appendChild(host); }
      if (watched !== top) {
        watched = top;
        keeper.observe(top, { childList: true });
      }
    }
    keeper.observe(document, { childList: true });
    mount();
  }
  // Made for the page's first frame rather than at document start, so that
  // the parser's way to the load event never waits on them (their first
  // shadow tree and SVG cost the load several milliseconds). A page that
  // draws no frame soon (a window still hidden) gets them after a second.
  requestAnimationFrame(build);
  setTimeout(build, 1000);
})();
)JS";

std::string replaceOnce(std::string_view text, std::string_view name, const std::string& value) {
  std::string out(text);
  const auto at = out.find(name);
  if (at != std::string::npos) {
    out.replace(at, name.size(), value);
  }
  return out;
}

}  // namespace

std::string bridgeInitScript(std::string_view version, bool brokerSupported, bool dragOutSupported) {
  std::string out = replaceOnce(kBridgeScript, "@@VERSION@@", jsonStringLiteral(version));
  out = replaceOnce(out, "@@BROKER@@", brokerSupported ? "true" : "false");
  return replaceOnce(out, "@@DRAGOUT@@", dragOutSupported ? "true" : "false");
}

std::string titleButtonsScript(int standardHeight, const TitleButtonNames& names) {
  const nlohmann::json table = {{"close", names.close}, {"minimize", names.minimize}, {"maximize", names.maximize}};
  return replaceOnce(replaceOnce(kTitleButtonsScript, "@@HEIGHT@@", std::to_string(standardHeight)), "@@NAMES@@",
                     scriptValueLiteral(table));
}

std::string titleButtonsPlacement(int height, bool hidden) {
  return "window.__nativeTitleButtons && window.__nativeTitleButtons(" + std::to_string(height) + ", " +
         (hidden ? "true" : "false") + ");";
}

std::string consoleCaptureScript(const std::vector<std::string>& levels) {
  std::string list = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) list += ", ";
    list += jsonStringLiteral(levels[i]);
  }
  list += "]";
  return replaceOnce(kConsoleCaptureScript, "@@LEVELS@@", list);
}

std::optional<PageCommand> parsePageCommand(const nlohmann::json& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto command = body.find("command");
  if (command == body.end() || !command->is_string()) {
    return std::nullopt;
  }
  PageCommand out;
  out.command = command->get<std::string>();
  if (const auto args = body.find("args"); args != body.end() && args->is_object()) {
    out.args = *args;
  }
  if (const auto id = body.find("callbackId"); id != body.end() && id->is_string()) {
    out.callbackId = id->get<std::string>();
  }
  for (const auto& [key, value] : body.items()) {
    if (key == "command" || key == "args" || key == "callbackId") {
      continue;
    }
    if (!out.args.contains(key)) {
      out.args[key] = value;
    }
  }
  return out;
}

std::optional<nlohmann::json> readPageMessage(std::string_view text) {
  auto message = parseBoundedJson(text, JsonLimits::depthOnly(kMaxMessageDepth)).value;
  if (!message || !message->is_object()) return std::nullopt;
  return message;
}

}  // namespace veltrix
