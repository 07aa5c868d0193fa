#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "net/http_client.h"
#include "pagecmd/page_services.h"
#include "signin/auth_protocol.h"
#include "signin/browser_launcher.h"
#include "signin/loopback_redirect.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet.h"
#include "signin/sign_in_wait_window.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace veltrix::test {

inline std::string b64(const std::string& text) {
  return AuthProtocol::base64Url({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A token endpoint answer for `user`.
inline std::string tokenBody(const std::string& user, const std::string& accessToken, const std::string& refreshToken,
                      const std::string& uid = "uid") {
  nlohmann::json answer{{"access_token", accessToken},
              {"expires_in", 3599},
              {"scope", "User.Read openid profile offline_access"},
              {"id_token", b64("{}") + "." + b64(nlohmann::json{{"preferred_username", user}, {"name", "N"}}.dump()) + ".s"},
              {"client_info", b64(nlohmann::json{{"uid", uid}, {"utid", "9188040d-6c67-4c5b-b112-36a304b66dad"}}.dump())}};
  if (!refreshToken.empty()) answer["refresh_token"] = refreshToken;
  return answer.dump();
}

inline std::map<std::string, std::string> formOf(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string item = body.substr(start, amp - start);
    const std::size_t eq = item.find('=');
    form[item.substr(0, eq)] = *AuthProtocol::queryValue("x?v=" + item.substr(eq + 1), "v");
    start = amp + 1;
  }
  return form;
}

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
  // Work for later: kept, with the delay asked for, until releaseDelayed().
  std::function<void(std::chrono::milliseconds, std::function<void()>)> delayedPoster() {
    return [this](std::chrono::milliseconds delay, std::function<void()> work) {
      std::lock_guard lock(mutex_);
      delayed_.push_back({delay, std::move(work)});
    };
  }
  // The delays asked for by work not yet released.
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& d : delayed_) out.push_back(d.first);
    return out;
  }
  // Lets the delayed work's time come: it runs with the next posted work.
  void releaseDelayed() {
    std::lock_guard lock(mutex_);
    for (auto& d : delayed_) queue_.push_back(std::move(d.second));
    delayed_.clear();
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
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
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

// A browser the test answers for: each open() waits in `opened` until
// answer() (or `status`, when set, answers at once through `post`).
class FakeBrowser : public BrowserLauncher {
 public:
  struct Opened {
    std::string url;
    Done done;
  };
  // What each open leaves behind, counted while it is kept.
  struct Left : BrowserLauncher::Opened {
    explicit Left(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
    ~Left() override { --*count; }
    std::shared_ptr<int> count;
  };
  std::vector<Opened> opened;
  std::optional<Result> answerAtOnce;
  std::function<void(std::function<void()>)> post;
  std::shared_ptr<int> kept = std::make_shared<int>(0);

  std::unique_ptr<BrowserLauncher::Opened> open(const std::string& url, Done done) override {
    if (answerAtOnce) {
      post([done = std::move(done), result = *answerAtOnce] { done(result); });
      opened.push_back({url, {}});
    } else {
      opened.push_back({url, std::move(done)});
    }
    return std::make_unique<Left>(kept);
  }
  void answer(std::size_t index, Result result) { std::exchange(opened.at(index).done, {})(std::move(result)); }
};

// The waiting window as a record: which windows are up, and the user's
// choices made by hand.
class FakeWaitWindow : public SignInWaitWindow {
 public:
  struct Window {
    Choices choices;
    bool open = true;
  };
  struct Handle : Shown {
    explicit Handle(std::shared_ptr<Window> w) : window(std::move(w)) {}
    ~Handle() override { window->open = false; }
    std::shared_ptr<Window> window;
  };
  std::vector<std::shared_ptr<Window>> shown;
  bool refuse = false;

  std::unique_ptr<Shown> show(Choices choices) override {
    if (refuse) return nullptr;
    auto window = std::make_shared<Window>(Window{std::move(choices)});
    shown.push_back(window);
    return std::make_unique<Handle>(window);
  }
  bool anyOpen() const {
    return std::any_of(shown.begin(), shown.end(), [](const auto& w) { return w->open; });
  }
};

// A loopback listener that binds nothing: the test delivers the browser's
// return by hand, and sees when the listener is let go.
class FakeLoopback : public LoopbackRedirectListener {
 public:
  struct Listener {
    LoopbackRedirectUri uri;
    OnRedirect onRedirect;
    bool open = true;
  };
  struct Handle : Listening {
    explicit Handle(std::shared_ptr<Listener> l) : listener(std::move(l)) {}
    ~Handle() override { listener->open = false; }
    int port() const override { return 49152; }
    std::shared_ptr<Listener> listener;
  };
  std::vector<std::shared_ptr<Listener>> listeners;
  bool refuse = false;

  std::unique_ptr<Listening> listen(const LoopbackRedirectUri& uri, OnRedirect onRedirect) override {
    if (refuse) return nullptr;
    auto listener = std::make_shared<Listener>(Listener{uri, std::move(onRedirect)});
    listeners.push_back(listener);
    return std::make_unique<Handle>(listener);
  }
};

}  // namespace veltrix::test
