/*
 * Checks how the web policy rules on navigations, new windows and script messages. decide and
 * openOrRefuseNewWindow may hand an address to the opener given at construction, while
 * admitsNewWindow and isFromApp return a verdict and may log a refusal. The fixture records the
 * opened addresses and sends the process log to a temporary directory, where the table rows
 * compare the text before and after a call. A policy remembers which message sources it has warned
 * about, so the order of calls matters for messages.
 */
#include "webview/window_web_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/log.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using Target = WindowWebPolicy::Target;

// Captures what the policy opens outside and what it logs.
class WindowWebPolicyTest : public ::testing::Test {
 protected:
  // The opener captures this, so it writes into the opened_ of the running test. dir_ is built
  // before the constructor body runs, so its path can be given to the log here.
  WindowWebPolicyTest()
      : policy_([this](const std::string& url) { opened_.push_back(url); }, std::string("https://app.example")) {
    Log().setLogPath(dir_.path());
  }
  // The body runs before the members are destroyed, so the process-wide log leaves the directory
  // before dir_ goes.
  ~WindowWebPolicyTest() override { Log().setLogPath(std::nullopt); }

  // Flushes first so that the lines logged so far are in the file when it is read; otherwise a row
  // could miss its own line or be charged with the previous row's.
  std::string logText() {
    Log().flush();
    return test::readFile(dir_.path() / std::string(Logger::kFileName));
  }

  test::ScopedTempDir dir_;
  std::vector<std::string> opened_;
  WindowWebPolicy policy_;
};

// The verdict and the hand-over to the browser are separate results: mailto: is not allowed in the
// window yet is opened outside, while javascript: and file: get neither. signInAllowed turns the
// same sign-in address from allowed into opened outside. The expected lines name an origin or a
// scheme, not the path.
TEST_F(WindowWebPolicyTest, DecidesNavigations) {
  static const struct {
    const char* url;
    Target target;
    bool signInAllowed;
    bool allowed;
    bool openedOutside;
    const char* logLine;  // empty: nothing logged
  } kCases[] = {
      {"", Target::mainFrame, true, true, false, ""},
      {"https://app.example/x", Target::mainFrame, true, true, false, ""},
      {"https://APP.example:443/y", Target::mainFrame, true, true, false, ""},
      {"about:blank", Target::mainFrame, true, true, false, ""},
      {"https://other.example/page", Target::mainFrame, true, false, true,
       "[Info] Main window: navigation outside the app opened in the browser: https://other.example"},
      {"https://login.microsoftonline.com/common/oauth2", Target::mainFrame, true, true, false, ""},
      {"https://login.microsoftonline.com/common/oauth2", Target::mainFrame, false, false, true,
       "navigation outside the app opened in the browser: https://login.microsoftonline.com"},
      {"mailto:someone@example.com", Target::mainFrame, true, false, true, ""},
      {"javascript:alert(1)", Target::mainFrame, true, false, false,
       "[Warning] Main window: navigation refused: javascript"},
      {"file:///etc/passwd", Target::mainFrame, true, false, false, "navigation refused: file"},
      {"1bad:thing", Target::mainFrame, true, false, false, "navigation refused: (none)"},
      // Before the frame is known, and in sub-frames, only shell schemes stop.
      {"https://other.example/frame", Target::subFrame, true, true, false, ""},
      {"data:text/html,x", Target::anyFrame, true, true, false, ""},
      {"mailto:a@b.example", Target::subFrame, true, false, true, ""},
      {"ms-word:ofe|u|https://x.example/a.docx", Target::anyFrame, true, false, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    opened_.clear();
    // The log file grows from row to row, so its length before the call marks where this row's own
    // text begins.
    const std::string before = logText();
    EXPECT_EQ(policy_.decide(c.url, c.target, "Main window", c.signInAllowed), c.allowed);
    EXPECT_EQ(opened_.size(), c.openedOutside ? 1u : 0u);
    const std::string added = logText().substr(before.size());
    if (*c.logLine == '\0') {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    }
  }
}

// Unlike a main-frame navigation, about:blank and the empty address are refused here. So is a web
// address with a malformed host, which is logged by its scheme, https.
TEST_F(WindowWebPolicyTest, OpensOrRefusesNewWindows) {
  static const struct {
    const char* url;
    bool opened;
    const char* logLine;
  } kCases[] = {
      {"https://other.example/", true, ""},
      {"mailto:a@b.example", true, ""},
      {"about:blank", false, "Preview window: popup refused: about"},
      {"", false, "Preview window: popup refused: (none)"},
      {"https://[bad/", false, "Preview window: popup refused: https"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    opened_.clear();
    const std::string before = logText();
    policy_.openOrRefuseNewWindow(c.url, "Preview window");
    EXPECT_EQ(opened_.size(), c.opened ? 1u : 0u);
    const std::string added = logText().substr(before.size());
    if (*c.logLine == '\0') {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    }
  }
}

TEST_F(WindowWebPolicyTest, NewWindowsWithoutAClickOnlyWhereTheApplicationsPopupsGo) {
  static const struct {
    const char* url;
    bool userGesture;
    bool admitted;
  } kCases[] = {
      {"https://other.example/", true, true},
      {"https://other.example/", false, false},
      {"mailto:a@b.example", false, false},
      {"https://u:p@app.example/", false, false},
      {"https://app.example/page", false, true},
      {"https://APP.example:443/page", false, true},
      {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", false, true},
      {"http://login.microsoftonline.com/", false, false},
      {"", false, true},
      {"ABOUT:BLANK", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + (c.userGesture ? " clicked" : " unclicked"));
    const std::string before = logText();
    EXPECT_EQ(policy_.admitsNewWindow(c.url, c.userGesture, "Main window"), c.admitted);
    const std::string added = logText().substr(before.size());
    if (c.admitted) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find("[Warning] Main window: popup refused: "), std::string::npos) << added;
    }
  }
  // opened_ is not cleared between rows, so this covers the whole table: admitting a window does
  // not open it.
  EXPECT_TRUE(opened_.empty());
}

// One policy_ serves all rows, and their order decides which expect a warning. evil.example warns
// in the first row that brings it and is silent in the next. Unknown pages share one source: the
// error page sub-frame uses up their warning, so the later rows with a null origin or with
// credentials in the address are dropped silently. Popups share one in the same way.
TEST_F(WindowWebPolicyTest, ChecksTheOriginOfMessagesAndWarnsOncePerSource) {
  using Source = WindowWebPolicy::MessageSource;
  // The webConsole row has an origin that no earlier row uses, so its silence comes from the
  // command and not from a warning already given.
  static const struct {
    const char* name;
    Source source;
    const char* command;
    bool ownPage;
    bool accepted;
    const char* warning;  // empty: none
  } kCases[] = {
      {"app page", {true, "https://app.example/x", "https://app.example", true}, "c", false, true, ""},
      {"app iframe", {true, "https://app.example/frame", "https://app.example", false}, "c", false, true, ""},
      {"foreign iframe", {true, "https://evil.example/f", "https://evil.example", false}, "c", false, false,
       "Web message dropped: it came from https://evil.example"},
      {"same foreign origin again", {true, "https://evil.example/g", "https://evil.example", false}, "c", false,
       false, ""},
      {"console from a foreign frame", {true, "https://quiet.example/", "https://quiet.example", false}, "webConsole",
       false, false, ""},
      {"error page main frame", {true, "about:blank", "null", true}, "c", true, true, ""},
      {"error page sub-frame", {true, "about:blank", "null", false}, "c", true, false,
       "Web message dropped: it came from an unknown page"},
      {"no web origin once the app is back", {true, "about:blank", "null", true}, "c", false, false, ""},
      {"a popup of the app origin", {false, "https://app.example/x", "https://app.example", true}, "c", false, false,
       "Web message dropped: it came from a popup"},
      {"another popup", {false, "", "", true}, "c", true, false, ""},
      {"credentials in the URL", {true, "https://u:p@app.example/", "https://app.example", true}, "c", false, false,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = logText();
    EXPECT_EQ(policy_.isFromApp(c.source, std::string(c.command), c.ownPage), c.accepted);
    const std::string added = logText().substr(before.size());
    if (*c.warning == '\0') {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.warning), std::string::npos) << added;
    }
  }
}

// A document's address says where it came from, its security origin what it
// may do: untrusted content on the application's address, in a sandbox, has
// an opaque origin ("null") and is no page of the application, in a frame or
// at the top, even while the error page would let a main frame in.
TEST_F(WindowWebPolicyTest, TheDocumentsSecurityOriginDecidesNotItsAddress) {
  using Source = WindowWebPolicy::MessageSource;
  // Address and origin must both be the app's: the app's origin at about:blank or on evil.example
  // is refused as well. The last row passes because the origin is compared by meaning, so
  // APP.example:443 is still the app.
  static const struct {
    const char* name;
    Source source;
    bool ownPage;
    bool accepted;
  } kCases[] = {
      {"sandboxed frame", {true, "https://app.example/upload.html", "null", false}, false, false},
      {"sandboxed top document", {true, "https://app.example/upload.html", "null", true}, false, false},
      {"sandboxed frame while the error page shows", {true, "https://app.example/u", "null", false}, true, false},
      // The error page is asked for while the last document still shows.
      {"sandboxed top document while the error page loads", {true, "https://app.example/u", "null", true}, true,
       false},
      {"origin unknown", {true, "https://app.example/x", "", true}, false, false},
      {"a data document", {true, "data:text/html,<script>", "null", false}, false, false},
      {"origin of another site on the app's address", {true, "https://app.example/x", "https://evil.example", true},
       false, false},
      {"the app's origin on another address", {true, "https://evil.example/x", "https://app.example", false}, false,
       false},
      {"an empty frame of the app", {true, "about:blank", "https://app.example", false}, false, false},
      {"origin in another spelling", {true, "https://app.example/x", "https://APP.example:443", true}, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each row: a shared one would warn about an unknown page once, and the
    // check below would fail for the later refused rows.
    WindowWebPolicy policy([](const std::string&) {}, std::string("https://app.example"));
    const std::string before = logText();
    EXPECT_EQ(policy.isFromApp(c.source, std::string("setLoginStatus"), c.ownPage), c.accepted);
    const std::string added = logText().substr(before.size());
    if (c.accepted) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find("Web message dropped: it came from an unknown page"), std::string::npos) << added;
    }
  }
}

// With no app origin configured, a web page is refused even though its address and origin agree.
// The error page's main frame is still heard while ownPage is true, as that case does not depend
// on an app origin.
TEST(WindowWebPolicyWithoutApp, AcceptsNoWebOrigin) {
  WindowWebPolicy policy([](const std::string&) {}, std::nullopt);
  EXPECT_FALSE(policy.isFromApp({true, "https://app.example/", "https://app.example", true}, std::string("c"), false));
  EXPECT_TRUE(policy.isFromApp({true, "about:blank", "null", true}, std::string("c"), true));
}

}  // namespace
}  // namespace veltrix
