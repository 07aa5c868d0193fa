// Trusting the server's certificate runs one program per step and store; at
// exit, a stop must keep every step not yet begun from beginning (and from
// logging), while the work runs to its end when nobody stops it.
#include "shell/certificate_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "crypto/certificate_manager.h"
#include "crypto/crypto_trust_store.h"
#include "support/log_lines.h"

namespace veltrix {
namespace {

// A store that notes each step it is asked for, and runs `afterStep` after
// each one (the moment a stop may come from another thread).
class NotingStore : public CertificateTrustStore {
 public:
  NotingStore(std::string name, std::vector<std::string>& steps, std::function<void()>& afterStep)
      : name_(std::move(name)), steps_(steps), afterStep_(afterStep) {}

  std::string displayName() const override { return name_; }
  AddResult add(const Certificate&, std::string_view) override {
    note("add");
    return {AddStatus::added, {}};
  }
  bool hasTrustSettings(const Certificate&, std::string_view) override {
    note("trusted?");
    return false;
  }
  TrustResult setServerTrust(const Certificate&, std::string_view) override {
    note("trust");
    return {true, {}};
  }
  RemoveResult removeOthers(const Certificate&, std::string_view) override {
    note("remove");
    return {};
  }

 private:
  void note(const char* step) {
    steps_.push_back(name_ + " " + step);
    if (afterStep_) afterStep_();
  }

  std::string name_;
  std::vector<std::string>& steps_;
  std::function<void()>& afterStep_;
};

TEST(CertificateTrust, AStopLetsNoFurtherStepBegin) {
  const std::string pem = CertificateManager(std::filesystem::path()).generate().certificatePEM;
  static constexpr struct {
    const char* label;
    int stopAfter;  // steps before the stop; -1: no stop
    std::size_t steps;
    long trustedLines;  // stores whose every step ran
  } kCases[] = {
      {"no stop: every step of both stores", -1, 8, 2},
      {"stopped before it starts", 0, 0, 0},
      {"stopped during the first store's add", 2, 2, 0},
      {"stopped during the second store's first step", 5, 5, 1},
  };
  const std::vector<std::string> kAllSteps = {"one remove", "one add", "one trusted?", "one trust",
                                              "two remove", "two add", "two trusted?", "two trust"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> steps;
    std::stop_source stop;
    std::function<void()> afterStep = [&] {
      if (static_cast<int>(steps.size()) == c.stopAfter) stop.request_stop();
    };
    if (c.stopAfter == 0) stop.request_stop();
    test::ScopedLogLines log;
    trustServerCertificate(std::filesystem::path(), pem, stop.get_token(),
                           {std::make_shared<NotingStore>("one", steps, afterStep),
                            std::make_shared<NotingStore>("two", steps, afterStep)});
    Log().flush();
    EXPECT_EQ(steps, std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + c.steps));
    // A stopped run says nothing more; the step under way said its line.
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CertificateManager: SSL trust set on cert"), c.trustedLines);
    EXPECT_FALSE(log.contains("failed")) << "a stop is no failure";
  }
}

}  // namespace
}  // namespace veltrix
