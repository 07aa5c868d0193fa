#pragma once

// Stand-ins for the person at the proxy's sign-in dialog, and a request's
// outcome in words, for the company-network tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "net/http_client.h"
#include "net/proxy_sign_in.h"

namespace veltrix::test {

// "status 200: <body>" or "error <kind>: <message>".
inline std::string describe(const net::HttpResult& result) {
  if (const auto* failed = std::get_if<net::HttpError>(&result)) {
    return "error " + std::to_string(static_cast<int>(failed->kind)) + ": " + failed->message;
  }
  const auto& response = std::get<net::HttpResponse>(result);
  return "status " + std::to_string(response.status) + ": " + response.body;
}

// Gives the answers in order, each from a thread of its own a moment later,
// as a dialog would; none once they have run out. Notes each question: the
// proxy and whether it had refused what was given before.
class ScriptedSignIn : public net::ProxySignIn {
 public:
  explicit ScriptedSignIn(std::vector<std::optional<net::ProxyCredentials>> answers = {})
      : answers_(std::move(answers)) {}
  void credentialsFor(const std::string& proxy, bool refused,
                      std::function<void(std::optional<net::ProxyCredentials>)> answer) override {
    std::optional<net::ProxyCredentials> given;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({proxy, refused});
      if (next_ < answers_.size()) given = answers_[next_++];
    }
    std::thread([answer = std::move(answer), given] { answer(given); }).detach();
  }
  std::vector<std::pair<std::string, bool>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<net::ProxyCredentials>> answers_;
  std::size_t next_ = 0;
  std::vector<std::pair<std::string, bool>> asked_;
};

}  // namespace veltrix::test
