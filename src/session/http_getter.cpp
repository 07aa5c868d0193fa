/*
 * Turns a URL and fixed limits into a request for the shared HTTP client, and maps its result to a
 * body or an error message, through a callback or by blocking.
 */
#include "session/http_getter.h"

#include "net/http_client.h"

namespace veltrix {

ClientHttpGetter::ClientHttpGetter(std::shared_ptr<net::HttpClient> client, Options options)
    : client_(std::move(client)), options_(options) {}

net::HttpRequest ClientHttpGetter::makeRequest(const std::string& url, const Options& options) {
  net::HttpRequest request;
  request.url = url;
  request.schemes = net::Scheme::HttpsOnly;
  request.maxRedirects = options.maxRedirects;
  request.connectTimeout = options.connectTimeout;
  request.totalTimeout = options.totalTimeout;
  request.maxBodyBytes = options.maxBodyBytes;
  return request;
}

void ClientHttpGetter::getAsync(const std::string& url, std::function<void(HttpGetOutcome)> done) {
  // The callback owns `done` and does not capture the getter, so it needs no getter to be alive
  // when it runs.
  client_->start(makeRequest(url, options_), [done = std::move(done)](net::HttpResult result) {
    HttpGetOutcome outcome;
    if (auto* failed = std::get_if<net::HttpError>(&result)) {
      outcome.error = failed->message;
    } else {
      // The status is not examined, so a 404 answer delivers its body like any other.
      outcome.body = std::move(std::get<net::HttpResponse>(result).body);
    }
    done(std::move(outcome));
  });
}

std::string ClientHttpGetter::get(const std::string& url) {
  auto result = client_->perform(makeRequest(url, options_));
  // The blocking form reports by exception what getAsync puts into `outcome.error`.
  if (auto* failed = std::get_if<net::HttpError>(&result)) throw HttpGetError(failed->message);
  return std::move(std::get<net::HttpResponse>(result).body);
}

}  // namespace veltrix
