#pragma once

#include <memory>
#include <string>

#include "net/curl_library.h"
#include "net/http_client.h"

namespace veltrix::net {

// HttpClient on one libcurl multi handle driven by a worker thread of its
// own (curl_multi_poll, woken by curl_multi_wakeup when a transfer is started
// or cancelled). Redirects are followed here rather than by libcurl, so that
// every hop is checked against the request's policy and waits for a slot of
// its own host. The destructor cancels what is still running (each caller is
// told Cancelled) and joins the thread.
//
// libcurl (`library`, the file dlopen() looks for) is loaded on the worker
// thread when the first request arrives, never before. When it cannot be
// loaded, every request fails with a Transport error that says why.
std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options,
                                               std::string library = CurlLibrary::kDefaultName);

}  // namespace veltrix::net
