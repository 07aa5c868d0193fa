/*
 * Fetches a document over HTTPS with libcurl and returns its body as a string. get() sets up a
 * fresh easy handle for each call and runs the transfer on the calling thread, while writeBody
 * collects the bytes in a Sink on get()'s stack. Both curl and the sink enforce the size cap.
 * Failed options and failed transfers surface as HttpFetchError.
 */
#include "server/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace veltrix {
namespace {

template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using CurlPtr = std::unique_ptr<CURL, CFree<curl_easy_cleanup>>;

void initCurlOnce() {
  // curl_global_init has to come before any use of easy handles; call_once makes constructors
  // racing on several threads wait until that one call has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

extern "C" std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  try {
    // With a limit of 10 and 8 bytes held, a piece of 2 still fits, while a piece of 3 would give
    // 11: the flag is set and the body stays at 8.
    if (sink->body.size() + bytes > sink->limit) {
      sink->overflowed = true;
      return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, bytes);
    return bytes;
  } catch (...) {
    // An exception must not unwind through curl's C frames, so a failed append is reported as zero
    // bytes taken.
    return 0;
  }
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw HttpFetchError(std::string(what) + ": " + curl_easy_strerror(code));
}

}  // namespace

HttpFetch::HttpFetch() : HttpFetch(Options{}) {}

HttpFetch::HttpFetch(Options options) : options_(std::move(options)) { initCurlOnce(); }

std::string HttpFetch::get(const std::string& url) {
  CurlPtr curl(curl_easy_init());
  if (!curl) throw HttpFetchError("curl_easy_init failed");
  CURL* h = curl.get();
  Sink sink;
  sink.limit = options_.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {};

  check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "bad address");
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
  check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "redirect protocols");
  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), "redirects");
  check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects), "redirect limit");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "peer verification");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "host verification");
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "signals");
  check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count())),
        "connect time-out");
  check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count())), "time-out");
  // Refuses early when the server declares a larger length; a body without a declared length is
  // caught by writeBody.
  check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes)),
        "size limit");
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody), "write function");
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink), "write data");
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText), "error buffer");
  curl_blob anchors{};
  if (options_.trustAnchorsPem) {
    anchors.data = options_.trustAnchorsPem->data();
    anchors.len = options_.trustAnchorsPem->size();
    anchors.flags = CURL_BLOB_COPY;
    check(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &anchors), "trust anchors");
    // Otherwise curl's default certificate folder could still add anchors beside the given ones.
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "trust anchor folder");
  }

  CURLcode result = curl_easy_perform(h);
  // Tested before the general case, since a write stopped by the sink would otherwise be reported
  // as a plain write error.
  if (sink.overflowed || result == CURLE_FILESIZE_EXCEEDED) {
    throw HttpFetchError("response body exceeds " + std::to_string(options_.maxBodyBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (errorText[0] != '\0') text += " (" + std::string(errorText) + ")";
    throw HttpFetchError(text);
  }
  return std::move(sink.body);
}

}  // namespace veltrix
