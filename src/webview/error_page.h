#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veltrix {

// The built-in page the main web view shows when the web application cannot
// be loaded: the problem, a button back to the application, a caption bar
// that drags the window and, when asked for, automatic retries with a growing
// delay (doubling up to 30 s) that probe the application before going back.
class ErrorPage {
 public:
  struct AutoRetry {
    std::string text;      // the note shown under the button
    std::int64_t delayMs;  // the first retry delay
  };

  // The finished HTML document. A pure function; never fails. Every text is
  // HTML-escaped; the URL enters the page's script only, as a string literal
  // that no text can end early. Texts are inserted in one pass: a text that
  // looks like a placeholder stays as it is.
  static std::string render(const std::string& title, const std::string& text, const std::string& url,
                            const std::string& reload, const std::optional<AutoRetry>& autoRetry);

  // "&" "<" ">" as entities; quotes stay, the texts are element content only.
  static std::string escapeHtml(const std::string& text);
};

}  // namespace veltrix
