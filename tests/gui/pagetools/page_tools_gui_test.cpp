// The tools a browser tab gives, in a window of ours, driven with real keys
// and clicks: downloads land where the user (or the administrator) chose,
// with the server's bytes, under a plain name, never over another file, and
// leave nothing behind when cancelled or cut off; zoom, find and print work
// and take no key from the page that they do not need.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <fstream>

#include "appcore/user_settings.h"
#include "downloads/download_dialog.h"
#include "downloads/download_dialog_gtk.h"
#include "downloads/downloads_indicator_gtk.h"
#include "downloads/web_downloads.h"
#include "foundation/main_thread.h"
#include "pagetools/page_tools_gtk.h"
#include "support/test_support.h"
#include "unit/foundation/fake_desktop_apps.h"
#include "webview/desktop_notifications.h"
#include "gui/webview/gui_support.h"

// Last: X11's macros clash with names above.
#include <gdk/gdkx.h>

namespace veltrix {
namespace {

using test::evalJs;
using test::spinUntil;
using nlohmann::json;

// What serve.py's /throttled sends: byte i is (i * 7 + i / 251) & 0xff.
std::string throttledBytes(std::size_t count) {
  // The i / 251 term keeps the pattern from repeating: i * 7 alone comes round again after 256
  // bytes, but byte 0 is 0 while byte 256 is (1792 + 1) & 0xFF = 1. A chunk that is lost, doubled
  // or out of order therefore shows up in the comparison.
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Reads the file unchanged, with no newline translation. A file that cannot be opened gives an
// empty string, so a comparison with expected bytes fails instead of throwing.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted because directory_iterator gives entries in no fixed order. It does not descend into
// subfolders, and it lists part-written files too, which the cancel and cut-off tests rely on. A
// missing folder throws.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs xdotool to its end while the main loop stands still, so the keys and clicks it sends are
// handled only when the test next spins the loop. The line is split as a shell would split it, but
// no shell expands it. The assertion ends this helper, not the test that called it.
void xdotool(const std::string& args) {
  const std::string command = "xdotool " + args;
  g_autoptr(GError) error = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, &error))
      << (error ? error->message : command);
}

// The widget must be realized, since it has no GdkWindow before that. The X11 call holds because
// main() forces GDK's x11 backend.
std::string xid(GtkWidget* window) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
}

// A dialog that answers at once, from the main loop, with what the test says.
class AnsweringDialog : public DownloadDialog {
 public:
  // Must be set before a download asks: calling an empty std::function throws. It gets the
  // proposed folder and name, and nullopt stands for no choice made.
  std::function<std::optional<DownloadChoice>(const std::filesystem::path&, const std::string&)> answer;
  std::vector<std::string> asked;

  // Notes the name before answering, so a test can also prove that nothing was asked. The answer
  // is posted, not called here, so that ask() has returned before done runs, as with a real dialog
  // that waits for its user.
  void ask(GtkWindow*, const std::filesystem::path& folder, const std::string& name,
           std::function<void(std::optional<DownloadChoice>)> done) override {
    asked.push_back(name);
    auto choice = answer(folder, name);
    postToMain([done = std::move(done), choice] { done(choice); });
  }
};

// The desktop's notification service as the tests see it: what was shown,
// and a click on demand.
class RecordingNotifications : public DesktopNotifications {
 public:
  Events events;
  std::vector<DesktopNotice> shown;

  // Keeps the handlers so that a test can play the desktop and call events.clicked itself.
  void setEvents(Events e) override { events = std::move(e); }
  void show(const DesktopNotice& notice, std::function<void(std::optional<std::uint32_t>)> done) override {
    shown.push_back(notice);
    // Ids count from 1 in the order shown: the first notice has already been pushed when the size
    // is read, so it gets 1. A test clicks a notice by that number.
    const auto id = static_cast<std::uint32_t>(shown.size());
    postToMain([done = std::move(done), id] { done(id); });
  }
  void withdraw(std::uint32_t) override {}
};

// A test that downloads calls makeDownloads before openWindow, because the window's tools take
// downloads_ as it is at that moment. The zoom, find and print tests skip makeDownloads and hand
// over a null pointer.
class PageToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    downloadsFolder_ = folder_.path() / "Downloads";
    std::filesystem::create_directories(downloadsFolder_);
  }

  // The window and its tools go first, then the downloads, and the context last, because the
  // downloads were given it as a plain pointer.
  void TearDown() override {
    closeWindow();
    downloads_.reset();
    g_object_unref(context_);
  }

  // With a managed folder set, downloads go there and the dialog is not consulted, so tests may
  // pass a null dialog along with it. The language is fixed to English because the tests compare
  // the texts shown.
  void makeDownloads(std::shared_ptr<DownloadDialog> dialog, std::optional<std::filesystem::path> managed = {},
                     std::shared_ptr<DesktopNotifications> notifications = nullptr,
                     std::shared_ptr<DesktopApps> apps = nullptr) {
    downloads_ = std::make_shared<WebDownloads>(WebDownloads::Options{
        .context = context_,
        .dialog = std::move(dialog),
        .managedFolder = std::move(managed),
        .downloadsFolder = [this] { return std::optional<std::string>(downloadsFolder_.string()); },
        .notifications = [notifications] { return notifications; },
        .desktopApps = std::move(apps),
        .texts = Localization([] { return std::optional<std::string>("en"); }),
    });
  }

  void openWindow(const std::string& url, std::function<double()> savedZoom = {},
                  std::function<void(double)> saveZoom = {}) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    // The tools are built around the view, and it is their widget, not the view itself, that is
    // put into the window.
    tools_ = std::make_unique<PageTools>(
        GTK_WINDOW(window_), view_,
        PageToolsServices{.downloads = downloads_,
                          .savedZoom = std::move(savedZoom),
                          .saveZoom = std::move(saveZoom),
                          .texts = Localization([] { return std::optional<std::string>("en"); })});
    gtk_container_add(GTK_CONTAINER(window_), tools_->widget());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    webkit_web_view_load_uri(view_, url.c_str());
    // The view's first, empty document is complete at once: wait for ours.
    ASSERT_TRUE(spinUntil([&] {
      // The address is compared as a whole, so url must be written just as location.href reports
      // it. A script that gives no value compares unequal, and the wait goes on.
      return !webkit_web_view_is_loading(view_) &&
             page("location.href + ' ' + document.readyState") == json(url + " complete");
    }));
    focus();
  }

  // TearDown calls this again after a test that closed its own window, and the null check makes
  // that second call do nothing. The tools go before the widgets they were built with. downloads_
  // is left alone, so running downloads can go on.
  void closeWindow() {
    if (window_ == nullptr) return;
    tools_.reset();
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }

  // xdotool's key command types into whichever window holds the X focus, so the window must have
  // it before keys() is used. Within the window, GTK then passes the keys to the view.
  void focus() {
    xdotool("windowfocus --sync " + xid(window_));
    spinUntil([&] { return gtk_window_is_active(GTK_WINDOW(window_)); }, std::chrono::seconds(5));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // Takes xdotool key names separated by spaces and pressed in turn: "ctrl+minus ctrl+minus" is
  // two strokes, and a word must be spelled out letter by letter.
  void keys(const std::string& keys) { xdotool("key --delay 30 " + keys); }

  std::optional<json> page(const std::string& script) { return evalJs(view_, script); }

  // Waits for the download of the indicator's row `row` to end (saved or
  // not); answers the row's text.
  std::string waitForEnd(int row) {
    // Rows are counted from 1. No running download is not proof enough, as that also holds before
    // the download has begun, so the row must have a text and must no longer offer a visible
    // Cancel button. running() counts the downloads of the whole fixture, so another one still
    // going would hold this up as well.
    auto* indicator = tools_->downloadsIndicator();
    EXPECT_TRUE(spinUntil(
        [&] {
          return !indicator->rowText(row).empty() && downloads_->running() == 0 &&
                 !(indicator->actionButton(row) && gtk_widget_get_visible(indicator->actionButton(row)) &&
                   std::string(gtk_button_get_label(GTK_BUTTON(indicator->actionButton(row)))) == "Cancel");
        },
        std::chrono::seconds(30)))
        << indicator->rowText(row);
    return indicator->rowText(row);
  }

  test::ScopedTempDir folder_;
  // A subfolder of folder_, so that tests can put "chosen" or "managed" beside it and see which
  // one a file landed in.
  std::filesystem::path downloadsFolder_;
  // An owned reference, given back in TearDown.
  WebKitWebContext* context_ = nullptr;
  // Held by the fixture apart from the window, which lets a test close the window and still watch
  // its downloads.
  std::shared_ptr<WebDownloads> downloads_;
  GtkWidget* window_ = nullptr;
  // Borrowed from the window's widget tree, so it is null whenever no window is open.
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<PageTools> tools_;
};

TEST_F(PageToolsTest, AttachmentAndBlobAreSavedWhereTheDialogSaysWithTheirBytes) {
  test::FixtureServer server;
  auto dialog = std::make_shared<AnsweringDialog>();
  const auto chosen = folder_.path() / "chosen";
  std::filesystem::create_directories(chosen);
  // The "saved-" prefix and the separate folder show that the dialog's path is obeyed: a file
  // saved under the proposed name or in the proposed folder would fail the checks below.
  dialog->answer = [&](const std::filesystem::path& folder, const std::string& name) {
    EXPECT_EQ(folder, downloadsFolder_);
    return DownloadChoice{chosen / ("saved-" + name), false};
  };
  makeDownloads(dialog);
  openWindow(server.url("/tools.html"));

  page("serverDownload('bytes=300000&rate=3000000&name=report.csv')");
  EXPECT_EQ(waitForEnd(1), "saved-report.csv");
  // The doubled backslashes leave \n for the page's script to turn into line ends, so the saved
  // file holds two lines.
  page("blobDownload('blob-report.csv', 'a,b\\n1,2\\n')");
  EXPECT_EQ(waitForEnd(2), "saved-blob-report.csv");

  EXPECT_EQ(dialog->asked, (std::vector<std::string>{"report.csv", "blob-report.csv"}));
  EXPECT_EQ(namesIn(chosen), (std::vector<std::string>{"saved-blob-report.csv", "saved-report.csv"}));
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes twice.
  EXPECT_TRUE(contents(chosen / "saved-report.csv") == throttledBytes(300000));
  EXPECT_EQ(contents(chosen / "saved-blob-report.csv"), "a,b\n1,2\n");
  EXPECT_TRUE(std::filesystem::is_empty(downloadsFolder_));
}

TEST_F(PageToolsTest, TheDesktopsSaveDialogSavesIntoTheDownloadsFolderOnEnter) {
  test::FixtureServer server;
  makeDownloads(makeGtkDownloadDialog("Save download"));
  openWindow(server.url("/tools.html"));
  page("blobDownload('from-dialog.csv', 'x;y')");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    GList* toplevels = gtk_window_list_toplevels();
    // The dialog is found among the process's toplevels because the test has no handle to it. It
    // must be mapped before its X window can take the focus. The list is ours to free, the widgets
    // in it are not.
    for (GList* l = toplevels; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    g_list_free(toplevels);
    return dialog != nullptr;
  }));
  // The user's Downloads folder and the page's name are filled in.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save download");
  // A condition that is never true simply runs the main loop for 300 ms, which gives the dialog
  // time to settle before xdotool blocks the loop.
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  xdotool("windowfocus --sync " + xid(dialog));
  keys("Return");
  EXPECT_EQ(waitForEnd(1), "from-dialog.csv");
  EXPECT_EQ(contents(downloadsFolder_ / "from-dialog.csv"), "x;y");
}

TEST_F(PageToolsTest, AManagedFolderTakesDownloadsUnaskedUnderPlainNumberedNames) {
  test::FixtureServer server;
  auto dialog = std::make_shared<AnsweringDialog>();
  // Should the dialog be asked after all, it would choose nothing, and asked would record the name
  // for the check below.
  dialog->answer = [](auto&&...) { return std::nullopt; };
  const auto managed = folder_.path() / "managed";
  std::filesystem::create_directories(managed);
  makeDownloads(dialog, managed);
  openWindow(server.url("/tools.html"));

  page("serverDownload('bytes=1000&name=report.csv')");
  // The first file must be in place before the second download starts, so that the second meets a
  // taken name and becomes "report (1).csv".
  waitForEnd(1);
  page("serverDownload('bytes=2000&name=report.csv')");
  waitForEnd(2);
  // A server that names a file outside the folder, or hides its type.
  page("serverDownload('bytes=10&name=' + encodeURIComponent('../../x'))");
  waitForEnd(3);
  // The page's script turns the escapes into a bell character and U+202E, the right-to-left
  // override. With the override in force, "txt.exe" is displayed as "exe.txt", which makes a
  // program look like a text file.
  page("serverDownload('bytes=10&name=' + encodeURIComponent('a\\u0007b\\u202Etxt.exe'))");
  waitForEnd(4);

  EXPECT_TRUE(dialog->asked.empty());
  const auto names = namesIn(managed);
  // Four names for four downloads: none replaced another, the one named ../../x stayed in this
  // folder, and no temporary file was left.
  ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
  EXPECT_TRUE(contents(managed / "report.csv") == throttledBytes(1000));
  EXPECT_TRUE(contents(managed / "report (1).csv") == throttledBytes(2000));
  for (const auto& name : names) {
    EXPECT_EQ(name.find_first_of("/\x07"), std::string::npos) << name;
    EXPECT_NE(name.front(), '.') << name;
    // These three bytes are U+202E in UTF-8.
    EXPECT_EQ(name.find("\xE2\x80\xAE"), std::string::npos) << name;
  }
  EXPECT_EQ(namesIn(folder_.path()), (std::vector<std::string>{"Downloads", "managed"}));
}

TEST_F(PageToolsTest, ADownloadThatEndsBehindOtherWindowsIsToldAndItsClickShowsTheFile) {
  test::FixtureServer server;
  auto notifications = std::make_shared<RecordingNotifications>();
  auto apps = std::make_shared<test::FakeDesktopApps>();
  const auto managed = folder_.path() / "managed";
  std::filesystem::create_directories(managed);
  makeDownloads(nullptr, managed, notifications, apps);
  openWindow(server.url("/tools.html"));
  page("blobDownload('focused.csv', 'a')");
  waitForEnd(1);
  EXPECT_TRUE(notifications->shown.empty()) << "the window's own indicator showed it";

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
  gtk_widget_show_all(other);
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(other); }));
  // xdotool is another X client, so the server must have handled our requests for the new window
  // before xdotool names it.
  gdk_display_sync(gdk_display_get_default());
  xdotool("windowfocus --sync " + xid(other));
  // The focus must have left the window before the download starts, or a quick download could end
  // while the window still counts as active and give no notice.
  ASSERT_TRUE(spinUntil([&] { return !gtk_window_is_active(GTK_WINDOW(window_)); }));
  page("blobDownload('behind.csv', 'b')");
  waitForEnd(2);
  ASSERT_EQ(notifications->shown.size(), 1u);
  EXPECT_EQ(notifications->shown[0].title, "\u201Cbehind.csv\u201D downloaded");
  spinUntil([] { return false; }, std::chrono::milliseconds(100));  // the service's answer
  ASSERT_TRUE(notifications->events.clicked);
  // 1 is the id that RecordingNotifications gave the first notice. That id reached the downloads
  // through a posted call, which is why the loop had to run before this click.
  notifications->events.clicked(1, Activation{});
  g_autofree char* uri = g_filename_to_uri((managed / "behind.csv").c_str(), nullptr, nullptr);
  EXPECT_EQ(apps->shownItems, (std::vector<std::string>{uri}));
  // The fixture knows nothing of this second window, so the test destroys it itself.
  gtk_widget_destroy(other);
}

TEST_F(PageToolsTest, ADownloadOutlivesTheWindowThatStartedIt) {
  // A preview window closed while its download runs.
  test::FixtureServer server;
  const auto managed = folder_.path() / "managed";
  std::filesystem::create_directories(managed);
  makeDownloads(nullptr, managed, std::make_shared<RecordingNotifications>());
  openWindow(server.url("/tools.html"));
  page("serverDownload('bytes=600000&rate=1000000&name=late.bin')");
  // Closing before the download is under way would test nothing. After closing, waitForEnd cannot
  // be used because the indicator went with the tools, so the test watches running() instead.
  ASSERT_TRUE(spinUntil([&] { return downloads_->running() == 1; }));
  closeWindow();
  ASSERT_TRUE(spinUntil([&] { return downloads_->running() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(contents(managed / "late.bin") == throttledBytes(600000));
}

TEST_F(PageToolsTest, CancelByClickLeavesNothingBehind) {
  test::FixtureServer server;
  auto dialog = std::make_shared<AnsweringDialog>();
  dialog->answer = [&](auto&&, const std::string& name) { return DownloadChoice{downloadsFolder_ / name, false}; };
  makeDownloads(dialog);
  openWindow(server.url("/tools.html"));
  page("serverDownload('bytes=4000000&rate=200000&name=slow.bin')");
  auto* indicator = tools_->downloadsIndicator();
  // A file in the folder shows that writing has begun, so the cancel has something to remove. The
  // large size and low rate leave time to find the button and click it.
  ASSERT_TRUE(spinUntil([&] { return !namesIn(downloadsFolder_).empty(); }));
  GtkWidget* cancel = indicator->actionButton(1);
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(cancel); }));
  int x = 0, y = 0;
  // Turns a point 5 pixels inside the button into window coordinates, which is what mousemove
  // --window expects.
  gtk_widget_translate_coordinates(cancel, window_, 5, 5, &x, &y);
  xdotool("mousemove --window " + xid(window_) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  EXPECT_EQ(waitForEnd(1), "\u201Cslow.bin\u201D: download cancelled");
  // The row may report the end before the file is gone, so the removal is waited for.
  EXPECT_TRUE(spinUntil([&] { return namesIn(downloadsFolder_).empty(); }))
      << testing::PrintToString(namesIn(downloadsFolder_));
}

TEST_F(PageToolsTest, ACutConnectionRemovesThePartialFileAndSaysWhy) {
  test::FixtureServer server;
  auto dialog = std::make_shared<AnsweringDialog>();
  dialog->answer = [&](auto&&, const std::string& name) { return DownloadChoice{downloadsFolder_ / name, false}; };
  makeDownloads(dialog);
  openWindow(server.url("/tools.html"));
  page("serverDownload('bytes=1000000&rate=2000000&fail=300000&name=cut.bin')");
  const std::string text = waitForEnd(1);
  EXPECT_TRUE(text.starts_with("\u201Ccut.bin\u201D could not be downloaded: ")) << text;
  // The prefix check alone would also pass with nothing after the colon.
  EXPECT_GT(text.size(), std::string("\u201Ccut.bin\u201D could not be downloaded: ").size()) << "no reason given";
  EXPECT_TRUE(spinUntil([&] { return namesIn(downloadsFolder_).empty(); }))
      << testing::PrintToString(namesIn(downloadsFolder_));
}

TEST_F(PageToolsTest, ZoomKeysScaleThePageAndTheLevelSurvivesARestart) {
  test::FixtureServer server;
  const auto settingsFile = folder_.path() / "settings.json";
  auto settings = std::make_shared<UserSettings>(UserSettings::load(settingsFile));
  // Both functions reach settings by reference, so once it is reloaded below they work on the new
  // object without being made again.
  auto saved = [&] { return settings->zoomLevel.value_or(1.0); };
  auto save = [&](double level) {
    settings->zoomLevel = level;
    settings->save();
  };
  openWindow(server.url("/tools.html"), saved, save);
  const double width = page("innerWidth")->get<double>();
  keys("ctrl+plus");
  ASSERT_TRUE(spinUntil([&] { return tools_->zoomLevel() > 1.05; }));
  // innerWidth is in CSS pixels, so it shrinks as the zoom grows: a width of 800 becomes about 727
  // at 1.1 and about 889 at 0.9.
  EXPECT_NEAR(page("innerWidth")->get<double>(), width / 1.1, 1.0);
  // Two steps down from 1.1, through 1.0 to 0.9. The levels are compared with a tolerance because
  // they are floating-point numbers.
  keys("ctrl+minus ctrl+minus");
  ASSERT_TRUE(spinUntil([&] { return std::abs(tools_->zoomLevel() - 0.9) < 0.001; }));
  EXPECT_NEAR(page("innerWidth")->get<double>(), width / 0.9, 1.0);
  keys("ctrl+0");
  ASSERT_TRUE(spinUntil([&] { return std::abs(tools_->zoomLevel() - 1.0) < 0.001; }));
  // Ctrl and the wheel.
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 100, 100, &x, &y);
  // Button 4 is one notch of the wheel upwards in X. Ctrl is pressed and released within the one
  // command, so it is not left held down for later keys.
  xdotool("mousemove --window " + xid(window_) + " " + std::to_string(x) + " " + std::to_string(y) +
          " keydown ctrl click 4 keyup ctrl");
  ASSERT_TRUE(spinUntil([&] { return std::abs(tools_->zoomLevel() - 1.1) < 0.001; })) << tools_->zoomLevel();
  closeWindow();

  // The next start reads the settings file again.
  settings = std::make_shared<UserSettings>(UserSettings::load(settingsFile));
  ASSERT_TRUE(settings->zoomLevel);
  openWindow(server.url("/tools.html"), saved, save);
  EXPECT_NEAR(tools_->zoomLevel(), 1.1, 0.001);
  EXPECT_NEAR(page("innerWidth")->get<double>(), width / 1.1, 1.0);
}

TEST_F(PageToolsTest, FindCountsMatchesAndEscapeHandsTheKeysBack) {
  test::FixtureServer server;
  openWindow(server.url("/tools.html"));
  // Ctrl+F reaches the page first, as in a browser (a page may keep it);
  // what is typed into the bar must not.
  page("window.keys = []; window.controlF = 0; addEventListener('keydown', e => {"
       "  if (e.ctrlKey && e.key == 'f') controlF++;"
       "  else if (!['Control', 'Shift'].includes(e.key)) keys.push(e.key); }); true");
  keys("ctrl+f");
  ASSERT_TRUE(spinUntil([&] { return tools_->findOpen(); }));
  keys("n e e d l e");
  ASSERT_TRUE(spinUntil([&] { return tools_->matchCount() == 3; })) << tools_->matchCount();
  EXPECT_EQ(tools_->findStatus(), "1 of 3");
  // F3 steps forward and Shift+F3 back, so the status goes from 1 to 2 and to 1 again.
  keys("F3");
  EXPECT_TRUE(spinUntil([&] { return tools_->findStatus() == "2 of 3"; })) << tools_->findStatus();
  keys("shift+F3");
  EXPECT_TRUE(spinUntil([&] { return tools_->findStatus() == "1 of 3"; })) << tools_->findStatus();
  keys("Escape");
  ASSERT_TRUE(spinUntil([&] { return !tools_->findOpen(); }));
  // The page's listener leaves out Ctrl+F and the bare Control and Shift keys, so zero means that
  // the letters, both F3 presses and Escape stayed with the bar.
  EXPECT_EQ(page("keys.length"), json(0)) << "the page saw the find bar's keys";
  EXPECT_EQ(page("controlF"), json(1));

  // Closed, the bar takes none of the page's keys.
  // The user clicks into the page's field and types.
  const auto box = page("var r = document.getElementById('typed').getBoundingClientRect(); [r.x + 5, r.y + 5]");
  ASSERT_TRUE(box && box->is_array());
  int x = 0, y = 0;
  // The script's rectangle is relative to the view, and the click needs window coordinates. The
  // two scales agree because the page is not zoomed here.
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, (*box)[0].get<int>(), (*box)[1].get<int>(), &x, &y);
  xdotool("mousemove --window " + xid(window_) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  ASSERT_TRUE(spinUntil([&] { return page("document.activeElement.id") == json("typed"); }));
  keys("a b c");
  keys("Escape F3");
  // Five keys are a, b, c, Escape and F3. The list was empty before, so slice(3) below leaves the
  // last two, which an open bar would have taken.
  ASSERT_TRUE(spinUntil([&] { return page("keys.length") == json(5); })) << page("keys.join()")->dump();
  EXPECT_EQ(page("document.getElementById('typed').value"), json("abc"));
  EXPECT_EQ(page("keys.slice(3).join()"), json("Escape,F3"));
  EXPECT_FALSE(tools_->findOpen());
}

TEST_F(PageToolsTest, PrintingToAFileWritesThePagesText) {
  test::FixtureServer server;
  openWindow(server.url("/tools.html"));
  const auto pdf = folder_.path() / "page.pdf";
  // Three states: no value while printing runs, an empty string for success, and a message for
  // failure. The callback writes to this local by reference, so the test waits for it before going
  // on.
  std::optional<std::string> error;
  tools_->printToFile(pdf, [&](std::string e) { error = std::move(e); });
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }, std::chrono::seconds(60)));
  ASSERT_EQ(*error, "");
  ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(pdf) && std::filesystem::file_size(pdf) > 0; }));
  // The command line is split by shell rules, so the path is quoted to stay one argument. The
  // final "-" makes pdftotext write to its standard output, which is captured in output.
  g_autofree char* quoted = g_shell_quote(pdf.c_str());
  g_autofree char* output = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_command_line_sync((std::string("pdftotext ") + quoted + " -").c_str(), &output, nullptr,
                                        &status, nullptr));
  EXPECT_EQ(status, 0);
  // Finding the sentence shows that the PDF holds real text, which its size alone would not prove.
  EXPECT_NE(std::string(output ? output : "").find("The quarterly needle report."), std::string::npos) << output;
}

}  // namespace
}  // namespace veltrix
