#pragma once

#include <memory>

#include "net/http_client.h"

namespace veltrix::net {

// HttpClient on one libcurl multi handle driven by a worker thread of its
// own (curl_multi_poll, woken by curl_multi_wakeup when a transfer is started
// or cancelled). Redirects are followed here rather than by libcurl, so that
// every hop is checked against the request's policy and waits for a slot of
// its own host. The destructor cancels what is still running (each caller is
// told Cancelled) and joins the thread.
std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options);

}  // namespace veltrix::net
