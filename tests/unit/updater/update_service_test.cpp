// Guards how the updater decides which feed applies and how it switches
// itself off: a page answer read wrong checks a feed the page did not ask
// for, or keeps offering an update the page switched off.

#include "updater/update_service.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"
#include "unit/windows/log_capture.h"

namespace veltrix::updater {
namespace {

std::shared_ptr<UpdateService> makeService(std::string configured, std::function<std::optional<std::string>()> query,
                                           std::vector<std::string>* offers = nullptr, bool packaged = false) {
  UpdateService::Options options;
  options.configuredUrl = std::move(configured);
  options.updatedByPackageManager = packaged;
  options.runningFrom = "/opt/new-veltrix";
  options.runOffMain = [](std::function<void()> work) { work(); };
  options.runOnMain = [](std::function<void()> work) { work(); };
  return std::make_shared<UpdateService>(
      std::move(options), [offers](const std::string& v) { if (offers) offers->push_back(v); }, std::move(query));
}

TEST(UpdateService, ResolvesTheFeedTable) {
  using K = UpdatePolicy::Kind;
  static const struct {
    std::optional<std::string> page;
    std::string configured;
    K kind;
    std::string base;
  } kCases[] = {
      {std::nullopt, "https://feed", K::notKnownYet, ""},
      {" https://page/feed \n", "https://feed", K::baseUrl, "https://page/feed"},
      {"  \t", " https://feed ", K::baseUrl, " https://feed "},
      {"", "", K::disabled, ""},
      {"", "  ", K::disabled, ""},
      {"NoNe", "https://feed", K::disabled, ""},
      {"", " none ", K::disabled, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page.value_or("(no answer)") + " / " + c.configured);
    auto service = makeService(c.configured, [&] { return c.page; });
    const UpdatePolicy policy = service->resolveBaseUrl();
    EXPECT_EQ(policy.kind, c.kind);
    EXPECT_EQ(policy.baseUrl, c.base);
  }
  EXPECT_EQ(makeService("https://feed", {})->resolveBaseUrl().kind, K::notKnownYet);
}

TEST(UpdateService, PageThatCannotAnswerDefersWithoutALine) {
  test::LogCapture log;
  auto service = makeService("https://feed", [] { return std::nullopt; });
  EXPECT_EQ(service->safeCheck(), 30);
  EXPECT_TRUE(log.lines().empty());
}

// A page that never answers is asked less and less often, so that an idle
// window is not woken every 30 s for good; an answer starts over at 30 s.
TEST(UpdateService, APageThatKeepsNotAnsweringIsAskedLessOften) {
  std::optional<std::string> answer;
  auto service = makeService("", [&] { return answer; });
  std::vector<double> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(service->safeCheck());
  EXPECT_EQ(waits, (std::vector<double>{30, 60, 120, 240, 480, 960, 1800, 1800, 1800}));
  answer = "none";
  EXPECT_EQ(service->safeCheck(), 86400);
  answer.reset();
  EXPECT_EQ(service->safeCheck(), 30);
  EXPECT_EQ(service->safeCheck(), 60);
}

TEST(UpdateService, SwitchingOffIsLoggedOnceAndSendsNothingWithoutAPendingUpdate) {
  test::LogCapture log;
  std::vector<std::string> offers;
  auto service = makeService("", [] { return std::string(); }, &offers);
  EXPECT_EQ(service->safeCheck(), 86400);
  EXPECT_EQ(service->safeCheck(), 86400);
  int lines = 0;
  for (const auto& m : log.messages()) lines += m == "Auto-update disabled (update URL resolved to \"none\" or empty).";
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(offers.empty());
  EXPECT_TRUE(service->isDisabled());
}

TEST(UpdateService, ApplyRefusesWhileOffOrWithoutADownload) {
  test::LogCapture log;
  std::optional<ApplyResult> result;
  auto nothing = makeService("https://feed", [] { return std::nullopt; });
  nothing->applyUpdate([&](ApplyResult r) { result = r; });
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(log.contains(LogLevel::error, "applyUpdate called with no downloaded DMG."));

  result.reset();
  auto off = makeService("none", [] { return std::string(); });
  off->safeCheck();
  off->applyUpdate([&](ApplyResult r) { result = r; });
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(log.contains(LogLevel::error, "applyUpdate called while auto-update is disabled — refusing."));
}

// A tree the package manager installed is updated by it alone: whatever the
// page or the configuration names, no feed is fetched (this service has no
// HTTP client to fetch with) and an update asked for anyway is refused.
TEST(UpdateService, PackageInstallStaysOffWhateverThePageSays) {
  test::LogCapture log;
  int asked = 0;
  std::vector<std::string> offers;
  auto service = makeService(
      "https://feed",
      [&] {
        ++asked;
        return std::optional<std::string>("https://page/feed");
      },
      &offers, true);
  EXPECT_EQ(service->resolveBaseUrl().kind, UpdatePolicy::Kind::disabled);
  EXPECT_EQ(service->safeCheck(), 86400);
  EXPECT_EQ(service->safeCheck(), 86400);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(offers.empty());
  EXPECT_TRUE(service->isDisabled());
  int lines = 0;
  for (const auto& m : log.messages()) lines += m == "Auto-update disabled (update URL resolved to \"none\" or empty).";
  EXPECT_EQ(lines, 1);

  std::optional<ApplyResult> result;
  service->applyUpdate([&](ApplyResult r) { result = r; });
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(log.contains(LogLevel::error, "Auto-update requires a bundled .app (running from /opt/new-veltrix)."));
  EXPECT_FALSE(log.contains(LogLevel::error, "applyUpdate called while auto-update is disabled — refusing."));
}

}  // namespace
}  // namespace veltrix::updater
