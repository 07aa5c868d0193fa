/*
 * Sends one form as a POST to the tenant's token endpoint and turns whatever comes back into a
 * single outcome. Both the early refusal and the finished request reach `done` through `post`,
 * never by a direct call. The completion owns copies of what it needs, so it captures no `this`.
 */
#include "signin/token_client.h"

#include <chrono>

#include "net/http_client.h"

namespace veltrix {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{60};

}  // namespace

TokenClient::TokenClient(net::HttpClient& http, std::string authority,
                         std::function<void(std::function<void()>)> post)
    : http_(http), authority_(std::move(authority)), post_(std::move(post)) {}

void TokenClient::redeem(const std::string& tenant, const std::vector<std::pair<std::string, std::string>>& form,
                         Done done) {
  if (!AuthProtocol::isUsableTenant(tenant)) {
    post_([done = std::move(done)] {
      done(AuthError{"invalid_request", "The account's tenant cannot be used in a token request."});
    });
    return;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = AuthProtocol::endpoint(authority_, "token", tenant);
  request.body = AuthProtocol::formBody(form);
  request.contentType = "application/x-www-form-urlencoded";
  // Following a redirect could send the form on to an address other than the endpoint built above.
  request.followRedirects = false;
  request.connectTimeout = kConnectTimeout;
  request.idleTimeout = kIdleTimeout;
  http_.start(std::move(request), [post = post_, done = std::move(done)](net::HttpResult result) mutable {
    AuthProtocol::Outcome<nlohmann::json> outcome;
    if (auto* error = std::get_if<net::HttpError>(&result)) {
      outcome = AuthError{"network_error", error->message};
    } else {
      // The status is not consulted here: the body alone decides between an answer and the
      // endpoint's error.
      outcome = AuthProtocol::readTokenAnswer(std::get<net::HttpResponse>(result).body);
    }
    post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  });
}

}  // namespace veltrix
