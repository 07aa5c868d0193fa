#include "foundation/web_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrix {
namespace {

using Nav = WebPolicy::Navigation;
using NewWin = WebPolicy::NewWindow;

TEST(WebPolicyTest, Scheme) {
  static constexpr struct {
    const char* url;
    const char* scheme;
  } kCases[] = {
      {"HTTPS://Example.com/", "https"},
      {"about:blank", "about"},
      {"ms-word:ofe|u|https://x", "ms-word"},
      {"a+b-c.d:rest", "a+b-c.d"},
      {"C:\\Users\\me\\file.txt", "c"},
      {"no colon here", ""},
      {":starts-with-colon", ""},
      {"1http://x", ""},
      {"my_scheme:x", ""},
      {" https://x", ""},
      {"abcdefghijklmnopqrstuvwxyzabcdefg:x", ""},  // 33 characters
      {"abcdefghijklmnopqrstuvwxyzabcdef:x", "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"h\xC3\xA9llo:x", ""},  // a non-ASCII letter
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebPolicy::scheme(c.url), c.scheme);
  }
  EXPECT_EQ(WebPolicy::schemeName("no scheme"), "(none)");
  EXPECT_EQ(WebPolicy::schemeName("Mailto:a@b"), "mailto");
}

TEST(WebPolicyTest, OriginFromParts) {
  static constexpr struct {
    const char* scheme;
    const char* host;
    int port;  // -1: no port
    const char* origin;  // nullptr: none
  } kCases[] = {
      {"HTTPS", "App.Example.COM", 443, "https://app.example.com"},
      {"http", "example.com", 8080, "http://example.com:8080"},
      {"http", "example.com", 80, "http://example.com"},
      {"https", "example.com", 80, "https://example.com:80"},
      {"https", "example.com", 0, "https://example.com"},
      {"https", "example.com", -1, "https://example.com"},
      {"https", "::1", 8443, "https://[::1]:8443"},
      {"https", "[::1]", 8443, "https://[::1]:8443"},
      {"ftp", "example.com", -1, nullptr},
      {"file", "example.com", -1, nullptr},
      {"https", "", 443, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.host + " " + std::to_string(c.port));
    auto port = c.port < 0 ? std::nullopt : std::optional<std::int64_t>(c.port);
    auto origin = WebPolicy::origin(c.scheme, c.host, port);
    if (c.origin) {
      EXPECT_EQ(origin, std::optional<std::string>(c.origin));
    } else {
      EXPECT_EQ(origin, std::nullopt);
    }
  }
}

TEST(WebPolicyTest, WebOrigin) {
  static constexpr struct {
    const char* url;
    const char* origin;  // nullptr: none
  } kCases[] = {
      {"https://app.example.com:443/path/page?query=1#frag", "https://app.example.com"},
      {"HTTP://App.Example.com:8080/", "http://app.example.com:8080"},
      {"http://[::1]:8443/x", "http://[::1]:8443"},
      {"https://user:secret@app.example.com/", nullptr},
      {"https://user@app.example.com/", nullptr},
      {"https://@app.example.com/", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"https:///no-host", nullptr},
      {"https:no-slashes", nullptr},
      {"https://example.com:99999/", nullptr},
      {"ftp://example.com/", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto origin = WebPolicy::webOrigin(c.url);
    if (c.origin) {
      EXPECT_EQ(origin, std::optional<std::string>(c.origin));
    } else {
      EXPECT_EQ(origin, std::nullopt);
    }
  }
  EXPECT_EQ(WebPolicy::appOrigin("https://App.Example.com/start"), std::optional<std::string>("https://app.example.com"));
  EXPECT_EQ(WebPolicy::appOrigin("file:///tmp/app.html"), std::nullopt);
}

TEST(WebPolicyTest, IsAppPage) {
  const std::optional<std::string> app = "https://app.example.com";
  EXPECT_TRUE(WebPolicy::isAppPage("https://APP.example.com:443/x", app));
  EXPECT_FALSE(WebPolicy::isAppPage("https://app.example.com:8443/x", app));
  EXPECT_FALSE(WebPolicy::isAppPage("http://app.example.com/x", app));
  EXPECT_FALSE(WebPolicy::isAppPage("https://app.example.com/x", std::nullopt));
  EXPECT_FALSE(WebPolicy::isAppPage("https://app.example.com/x", std::string()));
  EXPECT_FALSE(WebPolicy::isAppPage("about:blank", app));
}

TEST(WebPolicyTest, ClassifyNavigation) {
  static constexpr struct {
    const char* url;
    bool withApp;  // the app origin is https://app.example.com, else none
    Nav expected;
  } kCases[] = {
      {"about:blank", true, Nav::allow},
      {"ABOUT:BLANK", true, Nav::allow},
      {"about:blank", false, Nav::allow},
      {"about:blank#frag", true, Nav::refuse},
      {"about:srcdoc", true, Nav::refuse},
      {"https://APP.Example.com:443/files?x=1", true, Nav::allow},
      {"https://app.example.com/", false, Nav::openInBrowser},
      {"https://other.example.com/", true, Nav::openInBrowser},
      {"http://app.example.com/", true, Nav::openInBrowser},
      {"https://app.example.com:8443/", true, Nav::openInBrowser},
      {"https://user:pw@app.example.com/", true, Nav::openInBrowser},
      {"ms-word:ofe|u|https://tenant.sharepoint.com/doc.docx", true, Nav::openExternally},
      {"MAILTO:someone@example.com", true, Nav::openExternally},
      {"odopen://sync?x", false, Nav::openExternally},
      {"javascript:alert(1)", true, Nav::refuse},
      {"file:///etc/passwd", true, Nav::refuse},
      {"data:text/html,hi", true, Nav::refuse},
      {"quorvaledesktop://open", true, Nav::refuse},
      {"relative/path", true, Nav::refuse},
      {"", true, Nav::refuse},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + (c.withApp ? " (app origin)" : " (no app origin)"));
    auto app = c.withApp ? std::optional<std::string>("https://app.example.com") : std::nullopt;
    EXPECT_EQ(WebPolicy::classifyNavigation(c.url, app), c.expected);
  }
  EXPECT_EQ(WebPolicy::classifyNavigation("https://app.example.com/", std::string()), Nav::openInBrowser);
}

TEST(WebPolicyTest, ClassifyNewWindow) {
  static constexpr struct {
    const char* url;
    NewWin expected;
  } kCases[] = {
      {"http://example.com/", NewWin::openExternally},
      {"HTTPS://example.com/", NewWin::openExternally},
      {"mailto:someone@example.com", NewWin::openExternally},
      {"ms-excel:ofv|u|https://x/y.xlsx", NewWin::openExternally},
      {"about:blank", NewWin::refuse},
      {"javascript:void(0)", NewWin::refuse},
      {"file:///tmp/x", NewWin::refuse},
      {"", NewWin::refuse},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebPolicy::classifyNewWindow(c.url), c.expected);
  }
}

TEST(WebPolicyTest, ShellSchemes) {
  static constexpr const char* kShell[] = {
      "ms-word",   "ms-powerpoint", "ms-excel", "ms-visio",   "ms-access",  "ms-project", "ms-publisher",
      "ms-spd",    "ms-infopath",   "mailto",   "odopen",     "ms-onenote", "ms-outlook",
  };
  for (const char* scheme : kShell) {
    SCOPED_TRACE(scheme);
    EXPECT_TRUE(WebPolicy::isShellScheme(std::string(scheme) + ":anything"));
  }
  static constexpr const char* kNotShell[] = {"https://x", "ms-words:x", "msword:x", "tel:123", "file:///x", "x"};
  for (const char* url : kNotShell) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(WebPolicy::isShellScheme(url));
  }
}

TEST(WebPolicyTest, SignInPages) {
  static constexpr const char* kHosts[] = {
      "login.microsoftonline.com", "login.microsoftonline.us", "login.partner.microsoftonline.cn",
      "login.microsoft.com",       "login.live.com",           "login.windows.net",
  };
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(WebPolicy::isSignInPage(std::string("https://") + host + "/common/oauth2/v2.0/authorize?x=1"));
  }
  static constexpr struct {
    const char* url;
    bool signIn;
  } kCases[] = {
      {"https://LOGIN.MicrosoftOnline.com:8443/any/path", true},
      {"https://login.microsoftonline.com", true},
      {"http://login.microsoftonline.com/", false},
      {"https://user@login.microsoftonline.com/", false},
      {"https://login.microsoftonline.com.evil.example/", false},
      {"https://evil.example/login.microsoftonline.com", false},
      {"https://microsoftonline.com/", false},
      {"https:///no-host", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebPolicy::isSignInPage(c.url), c.signIn);
  }
}

}  // namespace
}  // namespace veltrix
