/*
 * Answers a blocking GET by filling one request with the https-only rule and the limits from the
 * options, passing it to the HttpClient and turning the result into either a body or an
 * HttpGetError.
 */
#include "server/http_getter.h"

#include "net/http_client.h"

namespace veltrix {

ClientHttpGetter::ClientHttpGetter()
    // The shared client lives for the whole process: not owned here.
    : ClientHttpGetter(std::shared_ptr<net::HttpClient>(&net::HttpClient::shared(), [](net::HttpClient*) {}),
                       Options{}) {}

ClientHttpGetter::ClientHttpGetter(std::shared_ptr<net::HttpClient> client, Options options)
    : client_(std::move(client)), options_(options) {}

std::string ClientHttpGetter::get(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.schemes = net::Scheme::HttpsOnly;
  request.maxRedirects = options_.maxRedirects;
  request.connectTimeout = options_.connectTimeout;
  request.totalTimeout = options_.totalTimeout;
  request.maxBodyBytes = options_.maxBodyBytes;
  auto result = client_->perform(std::move(request));
  // The result holds either an error or a response, so once the error is ruled out the std::get
  // below cannot throw.
  if (auto* failed = std::get_if<net::HttpError>(&result)) throw HttpGetError(failed->message);
  return std::move(std::get<net::HttpResponse>(result).body);
}

}  // namespace veltrix
