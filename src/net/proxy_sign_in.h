#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrix::net {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Who the HTTP client asks for a proxy's user name and password when the
// proxy still answers 407 after the schemes that need no prompt (Negotiate
// with the user's ticket, NTLM). The application's answers come from the
// Secret Service and, when it holds none or they were refused, from a
// dialog over the main window; the same answers serve the page's proxy
// prompts.
//
// Threads: credentialsFor() is called on the client's worker thread and
// must not block it; `answer` is called exactly once, on any thread, maybe
// long after (the user is reading the dialog). The client asks once per
// proxy at a time: requests that meet the same 407 meanwhile wait for the
// same answer.
class ProxySignIn {
 public:
  virtual ~ProxySignIn() = default;
  // `proxy`: "scheme://host:port", never with user information. `refused`:
  // the proxy refused what was given last, so remembered credentials are no
  // good and the user is asked again. `answer(none)`: the user cancelled, or
  // there is no one to ask; the requests waiting for it fail.
  virtual void credentialsFor(const std::string& proxy, bool refused,
                              std::function<void(std::optional<ProxyCredentials>)> answer) = 0;
};

}  // namespace veltrix::net
