#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "foundation/localization.h"
#include "signin/redirect_uri.h"

namespace veltrix {

// Serves one sign-in's loopback redirect.
//
// Main thread only; the connections are served on the main loop.
class LoopbackRedirectListener {
 public:
  // Listening while it lives; dropping it closes the port and every
  // connection, and no redirect is reported after that.
  class Listening {
   public:
    virtual ~Listening() = default;
    virtual int port() const = 0;
  };
  // "http://<host>:<port><request target>", reported on a later turn of the
  // main loop.
  using OnRedirect = std::function<void(const std::string& url)>;

  virtual ~LoopbackRedirectListener() = default;
  // Listens on a free port of 127.0.0.1 (and the same port of ::1 for
  // "localhost", when it is free there). A GET of exactly the URI's path,
  // with any query, is answered with a short page saying the window may be
  // closed, and reported. Anything else is answered with an error status and
  // not reported. None when no port could be had.
  virtual std::unique_ptr<Listening> listen(const LoopbackRedirectUri& uri, OnRedirect onRedirect) = 0;
};

struct LoopbackRedirectOptions {
  // Named in the page the browser shows: "... return to <appName>".
  std::string appName;
  // The page's text, in the language of the moment it is answered.
  Localization texts;
  // The request line and headers; a longer request is refused.
  std::size_t maxRequestBytes = 16 * 1024;
  // A connection that has not sent its whole request by then is closed.
  std::chrono::milliseconds deadline{10'000};
  // Connections served at once; more are closed as they come.
  std::size_t maxConnections = 16;
};

// The listener over GIO sockets.
std::shared_ptr<LoopbackRedirectListener> makeGioLoopbackRedirectListener(LoopbackRedirectOptions options);

}  // namespace veltrix
