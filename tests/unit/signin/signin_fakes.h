#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "pagecmd/page_services.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet.h"
#include "support/test_support.h"

namespace veltrix::test {

// A keyring in memory; `status` makes every call answer that way instead.
// Used from the broker's store worker while the test thread reads it:
// guarded.
class FakeSecretStore : public SecretStore {
 public:
  std::optional<Status> status;
  std::optional<Status> writeStatus;

  Result read(const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (status) return {*status, {}, "fake keyring down"};
    auto it = items_.find(account);
    if (it == items_.end()) return {Status::missing, {}, {}};
    return {Status::ok, it->second, {}};
  }
  Result write(const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (status) return {*status, {}, "fake keyring down"};
    if (writeStatus) return {*writeStatus, {}, "fake keyring refused"};
    items_[account] = secret;
    return {};
  }
  Result remove(const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (status) return {*status, {}, "fake keyring down"};
    items_.erase(account);
    return {};
  }
  Listing accounts() override {
    std::lock_guard lock(mutex_);
    if (status) return {*status, {}, "fake keyring down"};
    Listing listing;
    for (const auto& [name, secret] : items_) listing.accounts.push_back(name);
    return listing;
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    items_[account] = secret;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// The main loop of a test: work posted from any thread runs when the test
// pumps.
class ManualLoop {
 public:
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    };
  }
  // Runs posted work until `condition` holds (or the time-out passes).
  bool pumpUntil(const std::function<bool()>& condition) {
    return waitFor([&] {
      runPending();
      return condition();
    });
  }
  void runPending() {
    while (true) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// An HTTP client whose answers the test gives: each request waits in
// `requests` until answer() completes it.
class FakeHttpClient : public net::HttpClient {
 public:
  struct Pending {
    net::HttpRequest request;
    std::function<void(net::HttpResult)> done;
  };
  std::vector<Pending> requests;

  std::shared_ptr<net::HttpTransfer> start(net::HttpRequest request,
                                           std::function<void(net::HttpResult)> done) override {
    requests.push_back({std::move(request), std::move(done)});
    return nullptr;
  }
  void answer(std::size_t index, long status, const std::string& body) {
    net::HttpResponse response;
    response.status = status;
    response.body = body;
    requests.at(index).done(response);
  }
  void fail(std::size_t index, const std::string& message) {
    requests.at(index).done(net::HttpError{net::HttpErrorKind::Transport, message, 0});
  }
};

// What a broker operation answered the page.
struct BrokerReply {
  bool done = false;
  std::string result;
  std::optional<std::string> error;  // the BridgeError's text
};

inline SignInBroker::Done recordInto(std::shared_ptr<BrokerReply> reply) {
  return [reply](std::string result, std::exception_ptr error) {
    reply->result = std::move(result);
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const BridgeError& e) {
        reply->error = e.text();
      } catch (...) {
        reply->error = "not a BridgeError";
      }
    }
    reply->done = true;
  };
}

// A sheet the test ends by hand.
class FakeSheet : public SignInSheet {
 public:
  struct Shown : Session {
    std::string url;
    std::string redirectUri;
    Done done;
    bool cancelled = false;
    void cancel() override {
      cancelled = true;
      if (done) std::exchange(done, {})(Outcome{std::nullopt, AuthError{"authentication_canceled", "User canceled authentication."}});
    }
    void finish(Outcome outcome) { std::exchange(done, {})(std::move(outcome)); }
  };
  bool refuse = false;
  std::vector<std::shared_ptr<Shown>> shown;

  std::shared_ptr<Session> present(const std::string& url, const std::string& redirectUri, Done done) override {
    if (refuse) return nullptr;
    auto sheet = std::make_shared<Shown>();
    sheet->url = url;
    sheet->redirectUri = redirectUri;
    sheet->done = std::move(done);
    shown.push_back(sheet);
    return sheet;
  }
};

}  // namespace veltrix::test
