// Guards the client's route cache: a burst of requests to one host asks the
// desktop once, loopback never, another origin on its own; an answer is
// asked for again once it is old; and the log has one line per change of a
// host's route, never more, never the proxy's credentials.

#include "net/proxy_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/log_lines.h"
#include "support/test_support.h"

namespace veltrix::net {
namespace {

// Answers from a table the test may change, counting the questions; the
// first question may be held until released, so that a burst piles up.
class CountingResolver : public ProxyResolver {
 public:
  std::optional<std::vector<std::string>> lookup(const std::string& url) override {
    std::unique_lock lock(mutex_);
    urls_.push_back(url);
    released_.wait(lock, [this] { return open_; });
    return answer_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  void answer(std::vector<std::string> uris) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(uris);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = true;
  std::vector<std::string> answer_{"http://user:pw@proxy.corp:3128", "direct://"};
  std::vector<std::string> urls_;
};

struct Answers {
  std::mutex mutex;
  std::vector<ProxyRoute> routes;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return routes.size();
  }
};

TEST(ProxyRouterTest, OneQuestionPerBurstAndOrigin) {
  auto resolver = std::make_shared<CountingResolver>();
  ProxyRouter router(resolver);
  Answers answers;
  auto record = [&answers](const ProxyRoute& route) {
    std::lock_guard lock(answers.mutex);
    answers.routes.push_back(route);
  };
  resolver->hold();
  for (int i = 0; i < 20; ++i) {
    router.route("https://files.corp.test/f" + std::to_string(i), "https://files.corp.test:443", "files.corp.test",
                 record);
  }
  router.route("https://keys.corp.test/k", "https://keys.corp.test:443", "keys.corp.test", record);
  // Loopback is answered at once, without a question.
  router.route("https://127.0.0.1:9/x", "https://127.0.0.1:9", "127.0.0.1", record);
  EXPECT_EQ(answers.size(), 1u);
  resolver->release();
  ASSERT_TRUE(test::waitFor([&] { return answers.size() == 22; }));
  EXPECT_EQ(resolver->urls(), (std::vector<std::string>{"https://files.corp.test/f0", "https://keys.corp.test/k"}));
  const ProxyRoute expected{{"http://user:pw@proxy.corp:3128", ""}};
  for (std::size_t i = 1; i < 22; ++i) EXPECT_EQ(answers.routes[i], expected);
  EXPECT_EQ(answers.routes[0], ProxyRoute::direct());
  EXPECT_EQ(router.cached("https://files.corp.test/again", "https://files.corp.test:443", "files.corp.test"), expected);
}

TEST(ProxyRouterTest, OldAnswersAreAskedAgainAndEachChangeLoggedOnce) {
  test::ScopedLogLines log;
  auto resolver = std::make_shared<CountingResolver>();
  ProxyRouter router(resolver, std::chrono::milliseconds(0));
  auto routeOnce = [&router] {
    std::promise<ProxyRoute> answer;
    auto future = answer.get_future();
    router.route("https://files.corp.test/", "https://files.corp.test:443", "files.corp.test",
                 [&answer](const ProxyRoute& route) { answer.set_value(route); });
    return future.get();
  };
  routeOnce();
  routeOnce();
  resolver->answer({"direct://"});
  EXPECT_EQ(routeOnce(), ProxyRoute::direct());
  EXPECT_EQ(resolver->urls().size(), 3u);
  std::vector<std::string> routeLines;
  for (const auto& line : log.lines()) {
    if (line.find("HTTP: requests to") != std::string::npos) routeLines.push_back(line);
    EXPECT_EQ(line.find("user:pw"), std::string::npos) << line;
  }
  ASSERT_EQ(routeLines.size(), 2u);
  EXPECT_NE(routeLines[0].find("HTTP: requests to files.corp.test go through http://proxy.corp:3128, then direct"),
            std::string::npos);
  EXPECT_NE(routeLines[1].find("HTTP: requests to files.corp.test go direct"), std::string::npos);
}

TEST(ProxyRouterTest, NoResolverLeavesTheRouteToLibcurl) {
  ProxyRouter router(nullptr);
  EXPECT_EQ(router.cached("https://files.corp.test/", "https://files.corp.test:443", "files.corp.test"), ProxyRoute{});
  EXPECT_EQ(router.cached("http://localhost:8/", "http://localhost:8", "localhost"), ProxyRoute::direct());
}

}  // namespace
}  // namespace veltrix::net
