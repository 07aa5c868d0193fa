// The main window's buttons, drawn by the page (webview/bridge_script.h). The
// native side fills in the mark of HEIGHT, the standard title area's pixels.
(function () {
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
