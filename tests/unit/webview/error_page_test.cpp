/*
 * Checks what is shown and decided when a page fails to load. ErrorPage::render puts title, text
 * and URL into one HTML page, with a retry script only if an AutoRetry is passed. retryDelayMs
 * turns a number of failed starts into a wait, and the page's own script doubles its wait up to
 * the same limit of 30000 ms. loadFailureStatus turns an error domain and code into a status word,
 * or into nothing for loads that were stopped on purpose.
 */
#include "webview/error_page.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include "webview/load_failure.h"

namespace veltrix {
namespace {

// The search moves on by one character, so overlapping matches count: "@@@" holds "@@" twice.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ErrorPage, EscapesTextsAndWritesTheUrlAsOneLiteral) {
  static const struct {
    const char* name;
    std::string title, text, url;
    std::vector<std::string> present, absent;
  } kCases[] = {
      {"markup in the title is text",
       "<b>Tom & Jerry</b>", "t", "https://a.example/",
       {"&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;"}, {"<b>Tom"}},
      {"quote and backslash in the URL",
       "t", "t", "https://a.example/\"x\\y",
       {R"(var appUrl = "https://a.example/\"x\\y";)"}, {}},
      {"a URL cannot close the script",
       "t", "t", "https://a.example/</script><script>alert(1)</script>",
       {R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"}, {"</script><script>alert"}},
      {"placeholders inside texts stay as they are",
       "@@TEXT@@ @@URL@@", "body", "https://a.example/",
       {"<p class=\"title\">@@TEXT@@ @@URL@@</p>"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string html = ErrorPage::render(c.title, c.text, c.url, "Try again", std::nullopt);
    for (const auto& p : c.present) EXPECT_NE(html.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << a;
  }
}

TEST(ErrorPage, AutoRetryIsPresentOnlyWhenAskedFor) {
  const std::string without = ErrorPage::render("T", "X", "https://a.example/", "Try again", std::nullopt);
  // Without an AutoRetry neither the retry script nor its message is in the page, but the button's
  // handler is.
  EXPECT_EQ(without.find("retryDelay"), std::string::npos);
  EXPECT_EQ(without.find("details content"), std::string::npos);
  EXPECT_NE(without.find("onclick=\"navigateHome()\""), std::string::npos);

  const std::string with =
      ErrorPage::render("T", "X", "https://a.example/", "Try again", ErrorPage::AutoRetry{"Back <soon>", 4000});
  EXPECT_NE(with.find("var retryDelay = 4000;"), std::string::npos);
  EXPECT_NE(with.find("<p class=\"details content\">Back &lt;soon&gt;</p>"), std::string::npos);
  // The next wait is worked out in the page: 4000 gives 8000, and 16000 gives 30000 instead of
  // 32000.
  EXPECT_NE(with.find("Math.min(retryDelay * 2, 30000)"), std::string::npos);
  EXPECT_EQ(count(with, "@@"), 0u);
  EXPECT_NE(with.find("<title>Connection error</title>"), std::string::npos);
}

// The delay is 2000 ms doubled once per failed start. Four would give 32000 and is capped at
// 30000. A count of 100 must reach the cap without overflowing, and a negative count is treated as
// zero.
TEST(RetryDelay, DoublesFromTwoSecondsUpToThirty) {
  static constexpr struct {
    std::int64_t failedStarts;
    std::int64_t delay;
  } kCases[] = {{0, 2000}, {1, 4000}, {2, 8000}, {3, 16000}, {4, 30000}, {5, 30000}, {100, 30000}, {-1, 2000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failedStarts);
    EXPECT_EQ(retryDelayMs(c.failedStarts), c.delay);
  }
}

// No status means the load was cancelled or stopped by policy. A code without a word of its own
// becomes "error" and its number. The domain has to be looked at before the code: 1 is
// CannotFindHost for the resolver, SecureConnectionFailed for TLS and "error 1" for I/O.
TEST(LoadFailureStatus, MapsErrorsToStatusWords) {
  static const struct {
    const char* domain;
    int code;
    std::optional<std::string> status;
  } kCases[] = {
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, "CannotConnectToHost"},
      {"g-io-error-quark", G_IO_ERROR_HOST_UNREACHABLE, "CannotConnectToHost"},
      {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, "TimedOut"},
      {"g-io-error-quark", G_IO_ERROR_NETWORK_UNREACHABLE, "NotConnectedToInternet"},
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_CLOSED, "NetworkConnectionLost"},
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, std::nullopt},
      {"g-io-error-quark", G_IO_ERROR_NOT_FOUND, "error 1"},
      {"g-resolver-error-quark", 0, "CannotFindHost"},
      {"g-resolver-error-quark", 1, "CannotFindHost"},
      {"g-tls-error-quark", 2, "ServerCertificateUntrusted"},
      {"g-tls-error-quark", 1, "SecureConnectionFailed"},
      {"WebKitNetworkError", 302, std::nullopt},         // cancelled
      {"WebKitPolicyError", 102, std::nullopt},          // our own policy stopped it
      {"WebKitNetworkError", 399, "error 399"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    EXPECT_EQ(loadFailureStatus(c.domain, c.code), c.status);
  }
}

}  // namespace
}  // namespace veltrix
