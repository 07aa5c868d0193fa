#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrix {

namespace net {
class HttpClient;
struct HttpRequest;
}

// A GET that did not produce a body: a refused address, a transport or TLS
// failure, a time-out, or a body above the size cap. what() says which.
class HttpGetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of an asynchronous GET: the body (whatever the status), or
// why there is none.
struct HttpGetOutcome {
  std::optional<std::string> body;
  std::string error;
};

// Something that fetches documents by GET. Implementations may be called
// from several threads at once.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // The body of the answer, whatever its status. Throws HttpGetError.
  // Blocks: never call it on an I/O thread.
  virtual std::string get(const std::string& url) = 0;
  // Starts a GET and returns; `done` is called exactly once, on another
  // thread, with the outcome.
  virtual void getAsync(const std::string& url, std::function<void(HttpGetOutcome)> done) = 0;
};

// HttpGetter on the application's HttpClient: https only (also for
// redirects), bounded in time and size, no headers of our own. Each get()
// blocks the calling thread until the client's thread has the answer.
class ClientHttpGetter : public HttpGetter {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};
    std::size_t maxBodyBytes = 1024 * 1024;
    long maxRedirects = 3;
  };

  // On `client` (tests: one that trusts their CA).
  ClientHttpGetter(std::shared_ptr<net::HttpClient> client, Options options);

  std::string get(const std::string& url) override;
  // Holds no thread while the request runs; `done` runs on the client's
  // thread.
  void getAsync(const std::string& url, std::function<void(HttpGetOutcome)> done) override;

 private:
  static net::HttpRequest makeRequest(const std::string& url, const Options& options);

  std::shared_ptr<net::HttpClient> client_;
  Options options_;
};

}  // namespace veltrix
