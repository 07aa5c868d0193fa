#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrix {

// A GET that did not produce a body: a refused address, a transport or TLS
// failure, a time-out, or a body above the size cap. what() says which.
class HttpFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something that fetches documents by GET. Blocking; implementations may be
// called from several threads at once. Never call it on an I/O thread.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // The body of the answer, whatever its status. Throws HttpFetchError.
  virtual std::string get(const std::string& url) = 0;
};

// HttpGetter on libcurl: https only (also for redirects), peer and host
// verification always on, bounded in time and size, no cookies, no headers
// of our own.
class HttpFetch : public HttpGetter {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};
    std::size_t maxBodyBytes = 1024 * 1024;
    long maxRedirects = 3;
    // PEM certificates that replace the system's trust anchors. Tests use it
    // to trust their own CA; the application leaves it empty.
    std::optional<std::string> trustAnchorsPem;
  };

  HttpFetch();
  explicit HttpFetch(Options options);

  std::string get(const std::string& url) override;

 private:
  Options options_;
};

}  // namespace veltrix
