#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "signin/auth_protocol.h"

namespace veltrix {

namespace net {
class HttpClient;
}

// Redeems forms at the identity platform's token endpoint: an https POST of
// the url-encoded form, certificate verification on, no redirects followed,
// 60 seconds without data ends the request.
//
// Main thread: redeem() is called there and `done` runs there, on a later
// turn. The client must outlive its requests' completions only as far as
// `http` goes: the completion holds nothing of the TokenClient.
class TokenClient {
 public:
  using Done = std::function<void(AuthProtocol::Outcome<nlohmann::json>)>;
  // `post` runs work on the main thread from any thread.
  TokenClient(net::HttpClient& http, std::string authority, std::function<void(std::function<void()>)> post);

  // The answer object, or the failure: "network_error" when the request did
  // not complete, "invalid_response" for a body that is no JSON object, or
  // the endpoint's own error. A tenant that may not go into an address fails
  // before anything is sent.
  void redeem(const std::string& tenant, const std::vector<std::pair<std::string, std::string>>& form, Done done);

  const std::string& authority() const { return authority_; }

 private:
  net::HttpClient& http_;
  std::string authority_;
  std::function<void(std::function<void()>)> post_;
};

}  // namespace veltrix
