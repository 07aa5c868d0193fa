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
  // Listens on a free port of 127.0.0.1, and for "localhost" on the same
  // port of ::1 too, where a browser may look first: a port whose ::1 is
  // held by another program is let go and another one tried, so that the
  // browser's request never reaches someone else. (Where the host has no
  // ::1 at all, 127.0.0.1 alone serves.) A GET of exactly the URI's path,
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
  // While every place is taken, no connection waits longer than this for
  // its request: other local users who found the port cannot sit on the
  // places.
  std::chrono::milliseconds deadlineWhenFull{1'000};
  // Connections served at once. A connection that comes while all are taken
  // closes the oldest one still waiting for its request (the browser sends
  // its request as soon as it has connected); only when every one is being
  // answered is the newcomer closed.
  std::size_t maxConnections = 16;
  // Where ports come from: each call gives the next port to try, 0 for one
  // the system chooses (the default). At most `portAttempts` are tried.
  std::function<int()> portToTry;
  int portAttempts = 32;
};

// The listener over GIO sockets.
std::shared_ptr<LoopbackRedirectListener> makeGioLoopbackRedirectListener(LoopbackRedirectOptions options);

}  // namespace veltrix
