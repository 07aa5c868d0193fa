// Downloads one URL into a file through HttpClient and prints the seconds it
// took; bench/http_download.sh compares it with curl on the same file.
//   veltrix_http_download <url> <destination>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "net/http_client.h"

int main(int argc, char** argv) {
  using namespace veltrix::net;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <destination>\n", argv[0]);
    return 2;
  }
  HttpRequest request;
  request.url = argv[1];
  request.schemes = Scheme::HttpAndHttps;
  request.destination = argv[2];
  const auto started = std::chrono::steady_clock::now();
  auto result = HttpClient::create({})->perform(request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (const auto* failed = std::get_if<HttpError>(&result)) {
    std::fprintf(stderr, "download failed: %s\n", failed->message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
