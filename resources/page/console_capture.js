// Forwards the page's console output as "webConsole" messages. The native side
// fills in the mark of LEVELS, an array of the method names as string literals.
(function () {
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
