// Guards the page's notifications on the desktop: the application's page
// shows them through the desktop's notification service (a stand-in on the
// test bus), a click there brings the window forward with the click's token
// and fires the page's onclick, the service's closing fires onclose; the
// application's page that asks for permission is granted, frames of other
// origins (and sandboxed ones) are denied and told so, a flood is capped, an
// administrator's "deny" holds, and signals that do not come from the
// service's owner are ignored.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/web_policy.h"
#include "gui_support.h"
#include "stand_in_notifications.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "webview/desktop_notifications.h"
#include "webview/page_notifications_gtk.h"

namespace veltrix {
namespace {

using nlohmann::json;
using test::StandInNotifications;

// A window with a web view of a context of its own (the grant is the
// context's), the notifications bound to it, and what bringForward got.
class NotifyingPage {
 public:
  NotifyingPage(const std::string& appUrl, bool allowed, NotificationFloodCap::Clock clock) {
    // A profile on disk, as the app's: WebKit denies every notification in
    // an ephemeral session.
    data_ = webkit_website_data_manager_new("base-data-directory", profile_.path().c_str(), "base-cache-directory",
                                            profile_.path().c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_);
    grantPageNotifications(context_, WebPolicy::appOrigin(appUrl), allowed);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    notifications_ = std::make_unique<PageNotifications>(
        view_, PageNotifications::Options{
                   .desktop = makeDesktopNotifications(bus, {.appName = "New Veltrix", .desktopEntry = "new-veltrix"}),
                   .appOrigin = WebPolicy::appOrigin(appUrl),
                   .allowed = allowed,
                   .bringForward = [this](const Activation& activation) { forwarded.push_back(activation); },
                   .clock = std::move(clock)});
    webkit_web_view_load_uri(view_, appUrl.c_str());
    loaded_ = test::spinUntil([this] {
      return test::evalJs(view_, "typeof window.fixtureNotify") == json("function");
    });
  }
  ~NotifyingPage() {
    notifications_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
    g_object_unref(data_);
  }

  bool loaded() const { return loaded_; }
  std::optional<json> eval(const std::string& script) { return test::evalJs(view_, script); }

  std::vector<Activation> forwarded;

 private:
  test::ScopedTempDir profile_;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageNotifications> notifications_;
  bool loaded_ = false;
};

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  NotificationFloodCap::Clock clock() {
    return [this] { return now; };
  }
};

class PageNotificationsGuiTest : public ::testing::Test {
 protected:
  std::string appUrl() const { return server_.url("/notify.html"); }
  test::FixtureServer server_;
  StandInNotifications service_;
  FakeClock time_;
};

TEST_F(PageNotificationsGuiTest, AppPageNotifiesAndHearsClickAndClose) {
  NotifyingPage page(appUrl(), /*allowed=*/true, time_.clock());
  ASSERT_TRUE(page.loaded());
  EXPECT_EQ(page.eval("Notification.permission"), json("granted"));

  page.eval("window.first = fixtureNotify('Quarterly report', 'Ready to review'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 1; }));
  const json shown = service_.notifies()[0];
  EXPECT_EQ(shown["title"], "Quarterly report");
  EXPECT_EQ(shown["body"], "Ready to review");
  EXPECT_EQ(shown["app"], "New Veltrix");
  EXPECT_EQ(shown["actions"][0], "default");
  EXPECT_EQ(shown["hints"]["desktop-entry"], "new-veltrix");
  const std::string id = std::to_string(shown["id"].get<int>());

  // A click: the window comes forward with the click's token, then the page
  // hears it.
  service_.send("click " + id + " click-token_TIME4242");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.clicks.length") == json(1); }));
  ASSERT_EQ(page.forwarded.size(), 1u);
  EXPECT_EQ(page.forwarded[0].token, "click-token_TIME4242");

  // A click without a token (a service older than 1.2) still comes through.
  service_.send("click " + id + " -");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.clicks.length") == json(2); }));
  ASSERT_EQ(page.forwarded.size(), 2u);
  EXPECT_TRUE(page.forwarded[1].empty());

  service_.send("close " + id);
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.closes.length") == json(1); }));

  // The page's own close() takes its notice off the desktop.
  page.eval("window.second = fixtureNotify('Second', 'to close'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 2; }));
  const int second = service_.notifies()[1]["id"].get<int>();
  time_.now += std::chrono::seconds(1);
  page.eval("window.second.close(); 1");
  ASSERT_TRUE(test::spinUntil([&] {
    for (auto& call : service_.calls()) {
      if (call["call"] == "CloseNotification" && call["id"] == second) return true;
    }
    return false;
  }));

  // The same tag: the older notice leaves the desktop, the newer shows.
  page.eval("fixtureNotify('Tagged', 'one', 'chat'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 3; }));
  const int older = service_.notifies()[2]["id"].get<int>();
  page.eval("fixtureNotify('Tagged', 'two', 'chat'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 4; }));
  EXPECT_EQ(service_.notifies()[3]["body"], "two");
  EXPECT_TRUE(test::spinUntil([&] {
    for (auto& call : service_.calls()) {
      if (call["call"] == "CloseNotification" && call["id"] == older) return true;
    }
    // A service may replace it in place instead.
    return service_.notifies()[3]["replaces"] == older;
  }));
}

TEST_F(PageNotificationsGuiTest, SignalsFromAnotherConnectionAreIgnored) {
  NotifyingPage page(appUrl(), /*allowed=*/true, time_.clock());
  ASSERT_TRUE(page.loaded());
  page.eval("fixtureNotify('Target', 'of a forged click'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 1; }));
  const std::string id = std::to_string(service_.notifies()[0]["id"].get<int>());
  // Any process of the session can send the service's signals; only the
  // owner of its name counts. The real close after the forgery arrives
  // after it.
  service_.send("forge " + id);
  service_.send("close " + id);
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.closes.length") == json(1); }));
  EXPECT_EQ(page.eval("fixtureNotes.clicks.length"), json(0));
  EXPECT_TRUE(page.forwarded.empty());
}

// Web applications ask before their first notice: the application's page
// hears "granted", its permission stays "granted" and its notice shows.
TEST_F(PageNotificationsGuiTest, AppPageThatAsksIsGrantedAndItsNoticeShows) {
  test::ScopedLogLines log;
  NotifyingPage page(appUrl(), /*allowed=*/true, time_.clock());
  ASSERT_TRUE(page.loaded());
  page.eval("Notification.requestPermission().then(a => window.asked = a); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("window.asked !== undefined") == json(true); }));
  EXPECT_EQ(page.eval("window.asked"), json("granted"));
  // The older form, with a callback.
  page.eval("Notification.requestPermission(a => window.called = a); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("window.called !== undefined") == json(true); }));
  EXPECT_EQ(page.eval("window.called"), json("granted"));
  // A frame the page made itself (about:blank, of the page's origin).
  page.eval("const blank = document.createElement('iframe'); document.body.appendChild(blank);"
            "blank.contentWindow.Notification.requestPermission().then(a => window.blankAsked = a); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("window.blankAsked !== undefined") == json(true); }));
  EXPECT_EQ(page.eval("window.blankAsked"), json("granted"));
  EXPECT_EQ(page.eval("Notification.permission"), json("granted"));
  page.eval("navigator.permissions.query({name: 'notifications'}).then(s => window.queried = s.state); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("window.queried !== undefined") == json(true); }));
  EXPECT_EQ(page.eval("window.queried"), json("granted"));

  page.eval("fixtureNotify('After asking', 'shows'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 1; }));
  EXPECT_EQ(service_.notifies()[0]["title"], "After asking");
  EXPECT_FALSE(log.contains("denied to a page of another origin"));
}

// Frames the application's page holds whose notices are denied: another
// origin's, and a sandboxed one of the application's own address (its
// origin is opaque). Each hears "denied" from its request and from the
// permission query, before and after it asked.
TEST_F(PageNotificationsGuiTest, FramesWhoseNoticesAreDeniedHearDenied) {
  const struct {
    const char* name;
    std::string src;
    const char* sandbox;
  } kFrames[] = {
      // The same server under another name: another origin.
      {"another origin", server_.url("/notify.html?frame", "localhost"), nullptr},
      {"sandboxed, the application's address", server_.url("/notify.html?frame"), "allow-scripts"},
  };
  for (const auto& frame : kFrames) {
    SCOPED_TRACE(frame.name);
    NotifyingPage page(appUrl(), /*allowed=*/true, time_.clock());
    ASSERT_TRUE(page.loaded());
    page.eval("fixtureOpenFrame(" + json(frame.src).dump() + ", " +
              (frame.sandbox ? json(frame.sandbox).dump() : "null") + "); 1");
    ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureFrameAnswer !== null") == json(true); }));
    EXPECT_EQ(page.eval("fixtureFrameAnswer.answer"), json("denied"));
    EXPECT_NE(page.eval("fixtureFrameAnswer.permission"), json("granted"));
    EXPECT_EQ(page.eval("fixtureFrameAnswer.queriedBefore"), json("denied"));
    EXPECT_EQ(page.eval("fixtureFrameAnswer.queriedAfter"), json("denied"));
    // The application's own page still may: it still hears "granted" and
    // only its notice arrives.
    EXPECT_EQ(page.eval("Notification.permission"), json("granted"));
    page.eval("navigator.permissions.query({name: 'notifications'}).then(s => window.queried = s.state); 1");
    ASSERT_TRUE(test::spinUntil([&] { return page.eval("window.queried !== undefined") == json(true); }));
    EXPECT_EQ(page.eval("window.queried"), json("granted"));
    const std::size_t before = service_.notifies().size();
    page.eval("fixtureNotify('Own', 'page'); 1");
    ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == before + 1; }));
    for (auto& call : service_.notifies()) EXPECT_EQ(call["title"], "Own");
    time_.now += std::chrono::seconds(1);
  }
}

TEST_F(PageNotificationsGuiTest, AdministratorsDenyHolds) {
  NotifyingPage page(appUrl(), /*allowed=*/false, time_.clock());
  ASSERT_TRUE(page.loaded());
  page.eval("Notification.requestPermission().then(a => window.asked = a); 1");
  EXPECT_TRUE(test::spinUntil([&] { return page.eval("window.asked") == json("denied"); }));
  EXPECT_EQ(page.eval("Notification.permission"), json("denied"));
  page.eval("navigator.permissions.query({name: 'notifications'}).then(s => window.queried = s.state); 1");
  EXPECT_TRUE(test::spinUntil([&] { return page.eval("window.queried") == json("denied"); }));
  page.eval("try { fixtureNotify('Denied', 'never shown'); } catch (e) {} 1");
  // A notice the page shows afterwards would come after this one; none does.
  page.eval("1");
  EXPECT_TRUE(service_.notifies().empty());
}

TEST_F(PageNotificationsGuiTest, FloodIsCappedWithOneLogLinePerSpell) {
  test::ScopedLogLines log;
  NotifyingPage page(appUrl(), /*allowed=*/true, time_.clock());
  ASSERT_TRUE(page.loaded());
  // The clock stands still: a burst of 5 passes, the rest of 40 do not.
  // WebKit fires onshow for each notification we took, passed on or not.
  page.eval("for (let i = 0; i < 40; i++) fixtureNotify('Flood ' + i, 'body'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.shown") == json(40); }));
  // The service answers later; a sixth of the flood would show below.
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 5; }));
  // One second later exactly one more passes.
  time_.now += std::chrono::seconds(1);
  page.eval("fixtureNotify('After a second', 'body'); fixtureNotify('Too soon', 'body'); 1");
  ASSERT_TRUE(test::spinUntil([&] { return page.eval("fixtureNotes.shown") == json(42); }));
  ASSERT_TRUE(test::spinUntil([&] { return service_.notifies().size() == 6; }));
  EXPECT_EQ(service_.notifies()[5]["title"], "After a second");
  // The flood, and the refusal after the allowed one: two spells, a line each.
  std::size_t spells = 0;
  for (const auto& line : log.lines()) spells += line.find("the page shows more than one a second") != std::string::npos;
  EXPECT_EQ(spells, 2u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(service_.notifies()[i]["title"], "Flood " + std::to_string(i));
}

}  // namespace
}  // namespace veltrix
