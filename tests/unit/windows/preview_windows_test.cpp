#include "windows/preview_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrix {
namespace {

using Strings = std::vector<std::string>;

// A preview window that records what the relay asked of it. Its close
// handling calls onClosed when the test says so (the real one does it from
// the main loop).
class FakePreview : public PreviewPage {
 public:
  FakePreview(int id, Strings& log, std::function<void()> onClosed)
      : id_(id), log_(log), onClosed(std::move(onClosed)) {}
  ~FakePreview() override { log_.push_back(name("destroyed")); }
  void show() override { log_.push_back(name("show")); }
  void front() override { log_.push_back(name("front")); }
  void reload() override { log_.push_back(name("reload")); }
  void close() override {
    log_.push_back(name("close"));
    closed = true;
  }
  bool isClosed() const override { return closed; }
  void deliverWebMessage(const std::string& text) override { log_.push_back(name("message " + text)); }

  std::string name(const std::string& what) const { return "#" + std::to_string(id_) + " " + what; }

  int id_;
  Strings& log_;
  std::function<void()> onClosed;
  bool closed = false;
};

struct Fixture {
  Fixture() {
    windows = PreviewWindows::create(
        [this](std::function<void()> onClosed) {
          auto preview = std::make_unique<FakePreview>(++made, log, std::move(onClosed));
          closers.push_back(preview->onClosed);
          return preview;
        },
        [this](const std::string& text) { mainPage.push_back(text); });
  }
  FakePreview* current() { return static_cast<FakePreview*>(windows->current()); }

  Strings log;
  Strings mainPage;
  std::vector<std::function<void()>> closers;
  int made = 0;
  std::shared_ptr<PreviewWindows> windows;
};

TEST(PreviewWindowsTest, OpeningTwiceFrontsAndReloadsTheOneWindow) {
  Fixture f;
  f.windows->open();
  f.windows->open();
  EXPECT_EQ(f.made, 1);
  EXPECT_EQ(f.log, (Strings{"#1 show", "#1 front", "#1 reload"}));
}

TEST(PreviewWindowsTest, ClosingTellsTheMainPageOnceAndLaterMessagesAreLost) {
  Fixture f;
  f.windows->open();
  f.windows->deliver("hello");
  f.windows->close();
  f.closers[0]();
  f.closers[0]();  // a second report changes nothing
  EXPECT_EQ(f.mainPage, (Strings{"__previewClosed__"}));
  EXPECT_EQ(f.windows->current(), nullptr);
  f.windows->deliver("after");
  f.windows->close();
  EXPECT_EQ(f.log, (Strings{"#1 show", "#1 message hello", "#1 close", "#1 destroyed"}));
}

TEST(PreviewWindowsTest, AWindowClosedBeforeANewerOneOpenedIsReportedOnce) {
  Fixture f;
  f.windows->open();
  f.windows->close();
  // Opened again before the first one's close handling reported back: the
  // first one's close reaches the main page before the newer one exists.
  f.windows->open();
  EXPECT_EQ(f.made, 2);
  EXPECT_EQ(f.mainPage, (Strings{"__previewClosed__"}));
  EXPECT_EQ(f.log, (Strings{"#1 show", "#1 close", "#1 destroyed", "#2 show"}));
  f.closers[0]();  // its own late report changes nothing
  EXPECT_EQ(f.mainPage, (Strings{"__previewClosed__"}));
  ASSERT_NE(f.current(), nullptr);
  EXPECT_EQ(f.current()->id_, 2);
  f.windows->close();
  f.closers[1]();
  EXPECT_EQ(f.mainPage, (Strings{"__previewClosed__", "__previewClosed__"}));
}

TEST(PreviewWindowsTest, RelayWithoutAWindowDoesNothing) {
  Fixture f;
  f.windows->deliver("lost");
  f.windows->close();
  EXPECT_TRUE(f.log.empty());
  EXPECT_TRUE(f.mainPage.empty());
}

TEST(PreviewWindowsTest, ReportAfterTheOwnerWentAwayIsHarmless) {
  Fixture f;
  f.windows->open();
  auto closer = f.closers[0];
  f.windows.reset();
  closer();
  EXPECT_TRUE(f.mainPage.empty());
}

}  // namespace
}  // namespace veltrix
