/*
 * Checks that respond writes a JSON object compactly under the given status, and that it throws a
 * 500 HttpError for a value it cannot write. The throwing cases call it directly and inspect the
 * exception. The last test calls it from a route handler behind ErrorMiddleware, where the same
 * exception has to come out as a JSON error answer.
 */
#include "http/json_responder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/http_error.h"
#include "http/middleware.h"
#include "http/router.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;

TEST(JsonResponderTest, AnswersCompactJsonWithOneContentType) {
  const HttpRequest request;
  const HttpResponse empty = respond(json::object(), 200, request);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  // The count is checked first because the next line indexes the headers; ASSERT ends the test if
  // there is none.
  ASSERT_EQ(empty.headers.size(), 1u);
  EXPECT_EQ(empty.headers[0], (HttpResponse::Header{"Content-Type", "application/json"}));

  const HttpResponse nested = respond({{"ok", true}, {"list", {1, 2.5, "é", nullptr}}}, 401, request);
  EXPECT_EQ(nested.status, 401);
  EXPECT_EQ(json::parse(nested.body), json::parse(R"({"ok":true,"list":[1,2.5,"é",null]})"));
  // None of the keys or values holds a space, so a space found here could only come from the
  // formatting.
  EXPECT_EQ(nested.body.find(' '), std::string::npos);
}

TEST(JsonResponderTest, RefusesWhatCannotBeWrittenAs500) {
  const double inf = std::numeric_limits<double>::infinity();
  static const struct {
    const char* name;
    json value;
  } kCases[] = {
      {"nan", {{"n", std::nan("")}}},
      {"infinity deep inside", {{"a", {{"b", json::array({1, -inf})}}}}},
      {"invalid utf-8 value", {{"t", "\xC3\x28"}}},
      {"invalid utf-8 key", {{"\xFF", 1}}},
      {"surrogate encoded in utf-8", {{"t", "\xED\xA0\x80"}}},
      {"overlong utf-8", {{"t", "\xC0\xAF"}}},
      {"not an object", json::array({1})},
  };
  // The bad values sit in keys, in values and two levels down, so a check of the top-level values
  // alone would not satisfy the table.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      respond(c.value, 200, HttpRequest());
      // Without this a call that returns normally would leave the try block unnoticed. It does not
      // throw, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 500);
      // The exception carries no reason, so the client's answer falls back to the standard text
      // for 500, as the next test shows.
      EXPECT_FALSE(e.reason());
    }
  }
}

// Through the error conversion, a broken value reaches the client as a bare
// 500 answer and nothing of the value.
TEST(JsonResponderTest, BrokenValueReachesTheClientAs500) {
  auto router = std::make_shared<Router>();
  router->get("/x", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    // respond throws while the co_return operand is evaluated, so the exception leaves the
    // coroutine when the chain awaits it, and ErrorMiddleware can catch it there.
    co_return respond({{"secret", "part"}, {"n", std::nan("")}}, 200, request);
  });
  const MiddlewareChain chain({std::make_shared<ErrorMiddleware>()}, router);
  HttpRequest request("GET", "/x");
  const HttpResponse response = test::runCoroutine(chain.respond(request));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(json::parse(response.body), json::parse(R"({"error":true,"reason":"Internal Server Error"})"));
}

}  // namespace
}  // namespace veltrix
