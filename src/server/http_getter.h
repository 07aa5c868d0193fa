#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace veltrix {

namespace net {
class HttpClient;
}

// A GET that did not produce a body: a refused address, a transport or TLS
// failure, a time-out, or a body above the size cap. what() says which.
class HttpGetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something that fetches documents by GET. Blocking; implementations may be
// called from several threads at once. Never call it on an I/O thread.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // The body of the answer, whatever its status. Throws HttpGetError.
  virtual std::string get(const std::string& url) = 0;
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

  // The process-wide client.
  ClientHttpGetter();
  // Another client (tests: one that trusts their CA).
  ClientHttpGetter(std::shared_ptr<net::HttpClient> client, Options options);

  std::string get(const std::string& url) override;

 private:
  std::shared_ptr<net::HttpClient> client_;
  Options options_;
};

}  // namespace veltrix
