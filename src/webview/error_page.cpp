/*
 * Builds the HTML of the connection error page by filling a fixed template. render() first
 * prepares a value for each placeholder, encoded for the place where it lands, then copies the
 * template from start to end and swaps the markers for the values. With automatic retry it also
 * adds a second script, which relies on appUrl and navigateHome() from the template's own script.
 * Nothing is kept between calls.
 */
#include "webview/error_page.h"

#include <array>
#include <string_view>
#include <utility>

#include "foundation/script_literal.h"

namespace veltrix {
namespace {

// Placeholders, each once in the template: @@RETRY_SCRIPT@@, @@AUTO_RETRY@@,
// @@TITLE@@, @@TEXT@@, @@RELOAD@@ and @@URL@@ (inside the head script only).
constexpr std::string_view kTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Connection error</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Urbanist:wght@400;700&display=swap">
<script>
var appUrl = @@URL@@;
var nativeWindow = null;
function getNativeWindow() {
  if (!nativeWindow) {
    if (window.nativewindow) {
      nativeWindow = window.nativewindow;
    } else if (window.chrome && window.chrome.webview && window.chrome.webview.hostObjects) {
      nativeWindow = window.chrome.webview.hostObjects.nativewindow || null;
    }
  }
  return nativeWindow;
}
function n_beginMove() {
  var w = getNativeWindow();
  if (w && typeof w.beginMove === 'function') { w.beginMove(); }
}
function navigateHome() { location.href = appUrl; }
@@RETRY_SCRIPT@@
function applyTheme() {
  var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  var s = document.documentElement.style;
  s.setProperty('--window-bg-color', dark ? '#121212' : 'white');
  s.setProperty('--content-color', dark ? '#A0A8B8' : '#52627A');
  s.setProperty('--titlebar-bg', dark ? 'rgba(255,255,255,0.08)' : 'rgba(0,0,0,0.06)');
}
applyTheme();
</script>
<style>
:root { --window-bg-color: white; --content-color: #52627A; --titlebar-bg: rgba(0,0,0,0.06); }
html, body { height: 100%; }
body { background: var(--window-bg-color); font-family: "Urbanist", sans-serif; margin: 0;
       overflow: hidden; display: flex; flex-direction: column; }
.window-title { height: 28px; flex-shrink: 0; width: 100%; background: var(--titlebar-bg); }
.container { flex: 1; display: flex; flex-direction: column; align-items: center;
             justify-content: center; padding: 20px; text-align: center; }
.image-container { width: 160px; margin-bottom: 15px; }
.image-container svg { width: 100%; height: auto; }
.content { color: var(--content-color); }
.title { font-weight: 700; font-size: 22px; line-height: 1.2; margin: 0 0 15px 0; }
.details { font-weight: 400; font-size: 11px; line-height: 16px; margin-bottom: 15px; }
.try-again-button { background: #1784E8; color: white; border: none; border-radius: 6px;
                    padding: 5px 15px; height: 30px; font-family: "Urbanist", sans-serif;
                    font-weight: 400; font-size: 12px; line-height: 18px; cursor: pointer;
                    box-shadow: 0 8px 20px -10px rgba(17, 36, 59, 0.5); }
</style>
</head>
<body>
<div class="window-title" onmousedown="n_beginMove()">&nbsp;</div>
<div class="container">
<div class="image-container">
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 165 150" width="165" height="150">
<ellipse cx="82" cy="138" rx="60" ry="8" fill="#DAE9F6"/>
<path d="M30 95c-14 0-24-10-24-23s10-22 23-23c3-18 18-31 36-31 15 0 28 9 34 22 3-1 6-2 10-2 16 0 29 13 29 29 0 16-12 28-28 28z" fill="#DAE9F6"/>
<path d="M30 95c-14 0-24-10-24-23s10-22 23-23c3-18 18-31 36-31 15 0 28 9 34 22 3-1 6-2 10-2 16 0 29 13 29 29 0 16-12 28-28 28z" fill="none" stroke="#383E4D" stroke-width="3" stroke-linejoin="round"/>
<rect x="55" y="70" width="55" height="40" rx="6" fill="white" stroke="#383E4D" stroke-width="3"/>
<path d="M70 83l25 14M95 83l-25 14" stroke="#66BCFF" stroke-width="4" stroke-linecap="round"/>
<path d="M82 110v18M66 128h32" stroke="#383E4D" stroke-width="3" stroke-linecap="round"/>
<circle cx="128" cy="40" r="5" fill="#66BCFF"/>
<circle cx="22" cy="30" r="3" fill="#66BCFF"/>
</svg>
</div>
<div class="content" role="alert">
<p class="title">@@TITLE@@</p>
<p class="details">@@TEXT@@</p>
</div>
<button class="try-again-button" onclick="navigateHome()">@@RELOAD@@</button>
@@AUTO_RETRY@@
</div>
</body>
</html>
)HTML";

// Probes the application with a no-cors fetch (an opaque answer counts) and
// goes back once it answers; each failed probe doubles the delay up to 30 s.
// Every scheduling replaces the pending timer; going online probes at once.
constexpr std::string_view kRetryScript = R"JS(;
var retryTimer = null;
function scheduleRetry(delay) {
  if (retryTimer !== null) { clearTimeout(retryTimer); }
  retryTimer = setTimeout(retryWhenUp, delay);
}
async function appAnswers() {
  if (navigator.onLine === false) { return false; }
  try {
    await fetch(appUrl, { mode: 'no-cors', cache: 'no-store', signal: AbortSignal.timeout(10000) });
    return true;
  } catch (e) {
    return false;
  }
}
async function retryWhenUp() {
  retryTimer = null;
  if (await appAnswers()) { navigateHome(); return; }
  retryDelay = Math.min(retryDelay * 2, 30000);
  scheduleRetry(retryDelay);
}
window.addEventListener('online', function () { scheduleRetry(0); });
scheduleRetry(retryDelay);
)JS";

}  // namespace

// Works byte by byte, which leaves UTF-8 intact because no byte of a multi-byte character equals
// one of these three. Text that is already escaped gets escaped again, so it must pass through
// here only once: "R&D" becomes "R&amp;D", and a second pass would give "R&amp;amp;D".
std::string ErrorPage::escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ErrorPage::render(const std::string& title, const std::string& text, const std::string& url,
                              const std::string& reload, const std::optional<AutoRetry>& autoRetry) {
  std::string retryScript;
  std::string retryNote;
  // Without `autoRetry` both strings stay empty and their placeholders simply vanish, which leaves
  // the button as the only way back.
  if (autoRetry) {
    // kRetryScript starts with the semicolon that ends this declaration, so a delay of 2000 gives
    // "var retryDelay = 2000;" followed by the functions. The script then waits 2000, 4000, 8000,
    // 16000 and from there on 30000 ms, as 32000 is over its limit.
    retryScript = "var retryDelay = " + std::to_string(autoRetry->delayMs) + std::string(kRetryScript);
    // The note lands below the button, outside the block styled as "content", so it names that
    // class itself to get the theme's text colour.
    retryNote = "<p class=\"details content\">" + escapeHtml(autoRetry->text) + "</p>";
  }
  // The order does not matter: every name ends in "@@", so none is the beginning of another. A new
  // placeholder in the template needs an entry here, and the array's size has to grow with it.
  const std::array<std::pair<std::string_view, std::string>, 6> values{{
      {"@@RETRY_SCRIPT@@", std::move(retryScript)},
      {"@@AUTO_RETRY@@", std::move(retryNote)},
      {"@@TITLE@@", escapeHtml(title)},
      {"@@TEXT@@", escapeHtml(text)},
      {"@@RELOAD@@", escapeHtml(reload)},
      {"@@URL@@", jsonStringLiteral(url, LiteralUse::htmlScript)},
  }};

  // One pass over the template: inserted texts are never searched again.
  std::string out;
  // The 512 bytes are only room for the inserted values; longer ones make the string grow as
  // usual.
  out.reserve(kTemplate.size() + 512);
  // `pos` counts in the template, never in `out`; everything before it has already been copied or
  // replaced.
  std::size_t pos = 0;
  while (pos < kTemplate.size()) {
    // This finds opening marks only, because a replaced placeholder is skipped together with its
    // closing ones.
    const std::size_t at = kTemplate.find("@@", pos);
    if (at == std::string_view::npos) {
      out.append(kTemplate.substr(pos));
      break;
    }
    out.append(kTemplate.substr(pos, at - pos));
    bool replaced = false;
    for (const auto& [name, value] : values) {
      // Near the template's end substr() returns a shorter piece, which then just does not match.
      if (kTemplate.substr(at, name.size()) == name) {
        out += value;
        // For "@@TITLE@@" this moves nine characters on, past the closing marks, so they are not
        // taken for the start of another placeholder.
        pos = at + name.size();
        replaced = true;
        break;
      }
    }
    // Marks that begin no known name are kept as plain text. Moving past them is what ends the
    // loop: otherwise find() would return the same position again and again.
    if (!replaced) {
      out += "@@";
      pos = at + 2;
    }
  }
  return out;
}

}  // namespace veltrix
