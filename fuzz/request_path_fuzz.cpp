// Path decoding and route matching: a request target of any bytes is split
// and decoded once, and a path the router accepts never hands a handler a
// component that is a dot segment, holds a "/" (outside a catch-all) or a
// control character.

#include <cstdint>
#include <string>
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_input.h"
#include "http/http_error.h"
#include "http/http_request.h"
#include "http/router.h"

namespace {

using boost::asio::awaitable;
using veltrix::HttpRequest;
using veltrix::HttpResponse;

using veltrix::fuzz::check;

bool isCleanComponent(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

awaitable<HttpResponse> answer(HttpRequest& request) {
  for (const char* name : {"action", "ext", "command"}) {
    if (auto value = request.parameter(name)) {
      check(isCleanComponent(*value));
      check(value->find('/') == std::string::npos);
    }
  }
  for (const auto& component : request.catchAll()) check(isCleanComponent(component));
  co_return HttpResponse(200);
}

const veltrix::Router& router() {
  static veltrix::Router* routes = [] {
    auto* r = new veltrix::Router();
    r->get("/api/auth/health", answer);
    r->get("/api/app/:action", answer);
    r->get("/api/shell/:command", answer);
    r->get("/api/filetype/:ext", answer);
    r->get("/api/open/**", answer);
    r->post("/api/clipboard/write", answer);
    return r;
  }();
  return *routes;
}

awaitable<void> dispatch(HttpRequest& request) {
  try {
    co_await router().dispatch(request);
  } catch (const veltrix::HttpError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.takeByte();
  HttpRequest request((mode & 1) ? "POST" : "GET", std::string(input.rest()));

  const auto& path = request.path();
  if (!path.fault()) {
    for (const auto& segment : path.segments()) {
      check(!segment.raw.empty());
      check(isCleanComponent(segment.decoded));
      check(path.raw().compare(segment.offset, segment.raw.size(), segment.raw) == 0);
    }
  }
  (void)request.query("token");
  (void)request.query("emailHash");

  boost::asio::io_context context;
  boost::asio::co_spawn(context, dispatch(request), boost::asio::detached);
  context.run();
  return 0;
}
