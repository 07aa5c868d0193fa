// The chain as the server builds it: cross-origin headers, error conversion,
// request log, then the router.
#include "http/middleware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "http/cors_middleware.h"
#include "http/http_error.h"
#include "http/request_log_middleware.h"
#include "http/router.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Runs requests through the whole chain without a socket. The four routes cover a normal answer, a
// refusal returned as a response, an HttpError and a plain exception; a path with no route gives
// the fifth outcome, the router's own 404.
class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() {
    auto router = std::make_shared<Router>();
    router->get("/api/ok", [](HttpRequest&) -> awaitable<HttpResponse> {
      HttpResponse response(200);
      response.body = "fine";
      co_return response;
    });
    router->get("/api/refused", [](HttpRequest&) -> awaitable<HttpResponse> {
      HttpResponse response(401);
      co_return response;
    });
    // These two lambdas contain no co_return or co_await, so they are ordinary functions that
    // throw when called, not when awaited. The chain has to convert errors raised at that point
    // too.
    router->get("/api/abort", [](HttpRequest&) -> awaitable<HttpResponse> { throw HttpError(403, "No way"); });
    router->get("/api/crash", [](HttpRequest&) -> awaitable<HttpResponse> { throw std::runtime_error("disk on fire"); });
    // The order is outermost first. The cross-origin layer wraps error conversion, so converted
    // errors also get its headers. The request log sits inside the conversion, so it still sees
    // the exception itself and can write THREW with the status.
    chain = std::make_unique<MiddlewareChain>(
        std::vector<std::shared_ptr<Middleware>>{std::make_shared<CorsMiddleware>(), std::make_shared<ErrorMiddleware>(),
                                                 std::make_shared<RequestLogMiddleware>()},
        router);
  }

  HttpResponse send(HttpRequest request) { return test::runCoroutine(chain->respond(request)); }

  static HttpRequest withOrigin(std::string method, std::string target) {
    HttpRequest request(std::move(method), std::move(target));
    request.addHeader("Origin", "https://addin.example");
    return request;
  }

  // Declared before the chain, so the capture is in place when the chain is built and is destroyed
  // after it.
  test::LogCapture log;
  std::unique_ptr<MiddlewareChain> chain;
};

void expectCorsHeaders(const HttpResponse& response) {
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, Origin, Accept");
  EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(response.header("Access-Control-Max-Age"), "600");
  // Absence is part of the contract here: neither credentials nor exposed headers may be announced
  // next to the "*" origin.
  EXPECT_FALSE(response.header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(response.header("Access-Control-Expose-Headers"));
}

TEST_F(MiddlewareTest, PreflightIsAnsweredBeforeLogAndRoutes) {
  HttpRequest preflight = withOrigin("OPTIONS", "/api/anything");
  // This header is what makes the OPTIONS request a pre-flight. The path has no route, so the 200
  // below must come from the middleware and not from the router.
  preflight.addHeader("Access-Control-Request-Method", "POST");
  const HttpResponse response = send(preflight);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  expectCorsHeaders(response);
  EXPECT_EQ(log.count("HTTP "), 0u) << log.joined();

  // OPTIONS without the pre-flight header is an ordinary (unrouted) request.
  EXPECT_EQ(send(withOrigin("OPTIONS", "/api/anything")).status, 404);
}

// The targets take in a returned 401, both kinds of exception and an unrouted path, so the headers
// cannot depend on a handler having finished normally.
TEST_F(MiddlewareTest, CrossOriginHeadersGoOnEveryAnswerToAnOrigin) {
  for (const char* target : {"/api/ok", "/api/refused", "/api/abort", "/api/crash", "/api/missing"}) {
    SCOPED_TRACE(target);
    expectCorsHeaders(send(withOrigin("GET", target)));
  }
  // A request without an Origin gets the normal body and no cross-origin header.
  const HttpResponse plain = send(HttpRequest("GET", "/api/ok"));
  EXPECT_EQ(plain.body, "fine");
  EXPECT_FALSE(plain.header("Access-Control-Allow-Origin"));
}

TEST_F(MiddlewareTest, ErrorsBecomeJsonAnswersWithTheirStatus) {
  // The reason is the exception's own text where it has one. "/api/missing" shows the standard
  // status text instead, and the last row is refused for its encoded slash before any route is
  // looked up.
  static const struct {
    const char* target;
    int status;
    const char* reason;
  } kCases[] = {
      {"/api/abort", 403, "No way"},
      {"/api/crash", 500, "disk on fire"},
      {"/api/missing", 404, "Not Found"},
      {"/api/a%2Fb", 400, "Encoded \"/\" in a path component"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const HttpResponse response = send(HttpRequest("GET", c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(response.body), (json{{"error", true}, {"reason", c.reason}}));
  }
}

TEST_F(MiddlewareTest, RequestLogWritesOneLinePerRequestWithoutQuery) {
  // The word "secret" stands in each place that must not be logged, a query, an encoded query or
  // an encoded fragment, so one search over the lines at the end covers them.
  send(withOrigin("GET", "/api/ok?token=secret"));
  send(HttpRequest("GET", "/api/refused"));
  send(HttpRequest("GET", "/api/missing?token=secret"));
  // A URL carried in the path keeps its query and fragment out of the log.
  send(HttpRequest("GET", "/api/ok/https%3A%2F%2Fh%2Fa.docx%3ftempauth%3Dsecret"));
  send(HttpRequest("GET", "/api/ok/https%3A%2F%2Fh%2Fa.docx%23secret"));

  const auto lines = log.lines();
  // Five requests must give five lines in the order sent; ASSERT keeps the indexing below within
  // bounds.
  ASSERT_EQ(lines.size(), 5u) << log.joined();
  // Only the start is compared, because the duration that follows varies from run to run. A
  // request without an Origin is logged with "-" in its place.
  EXPECT_TRUE(lines[0].starts_with("Info: HTTP GET /api/ok -> 200 [origin=https://addin.example, ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Info: HTTP GET /api/refused -> 401 [origin=-, ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Warning: HTTP GET /api/missing THREW [404 Not Found] [origin=-, ")) << lines[2];
  // The path was cut at "%3f", so the encoded question mark is recognised in lower case too, and
  // the part before it stays encoded as it was sent.
  EXPECT_TRUE(lines[3].find(" /api/ok/https%3A%2F%2Fh%2Fa.docx THREW ") != std::string::npos) << lines[3];
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with("ms]")) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace veltrix
