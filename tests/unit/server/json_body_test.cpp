/*
 * Checks how request bodies become JSON, how single fields are read as typed optionals, and how a
 * thrown error becomes a response. The body table feeds the same input to two readers:
 * takeJsonBody reports through a status, a value and an error text, while readJsonBody returns or
 * throws HttpError. Field readers then run against one shared object, and the error mapping is
 * compared both with a literal JSON body and with the errorResponse overload that takes a status
 * and a reason.
 */
#include "http/json_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "http/http_error.h"
#include "http/middleware.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;

HttpRequest post(std::optional<std::string> body) {
  HttpRequest request("POST", "/x");
  request.body = std::move(body);
  return request;
}

// What a client can send, and what each reader makes of it.
TEST(JsonBodyTest, TakesWhatParsesAndSaysWhyTheRestDoesNot) {
  // The bounds are 64 bytes and 4 levels. The five nested arrays of "too deep" take 11 bytes and
  // fail on depth with 400, while the 102 bytes of "over the size bound" fail on size with 413.
  const JsonBodyOptions small{JsonLimits{64, 4}};
  const JsonBodyOptions containers{JsonLimits{64, 4}, true};
  static const struct {
    const char* name;
    std::optional<std::string> body;
    JsonBodyOptions options;
    int status;           // takeJsonBody's
    bool value;           // whether takeJsonBody has a value
    int thrownStatus;     // readJsonBody's HttpError, 0 when it answers
  } kCases[] = {
      {"no body", std::nullopt, small, 0, false, 400},
      {"empty body", "", small, 0, false, 400},
      {"object", R"({"a": 1})", small, 0, true, 0},
      {"bare scalar", "7", small, 0, true, 0},
      {"bare scalar where only containers count", "7", containers, 400, false, 0},
      {"array where only containers count", "[1]", containers, 0, true, 0},
      {"broken", "{\"a\":", small, 400, false, 400},
      {"trailing garbage", "{} {}", small, 400, false, 400},
      {"too deep", "[[[[[1]]]]]", small, 400, false, 400},
      {"over the size bound", "[" + std::string(100, ' ') + "]", small, 413, false, 413},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = post(c.body);
    const JsonBodyResult result = test::runCoroutine(takeJsonBody(request, c.options));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.value.has_value(), c.value);
    EXPECT_EQ(result.failed(), c.status != 0);
    // With no body or an empty one the status is 0 and the error text is empty although there is
    // no value, so a caller has to look at the value as well as at failed().
    EXPECT_EQ(result.error.empty(), c.status == 0);
    if (c.options.containerOnly) continue;  // readJsonBody takes any value
    // Built anew so that nothing takeJsonBody did to the first request can affect this reader.
    HttpRequest again = post(c.body);
    try {
      test::runCoroutine(readJsonBody(again, c.options.limits));
      // Reached only when nothing was thrown, so a row that expects 400 fails here on 400 against
      // 0.
      EXPECT_EQ(c.thrownStatus, 0);
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.thrownStatus);
    }
  }
}

TEST(JsonBodyTest, ReadsFieldsOnlyOfTheirOwnType) {
  const json object = {{"s", "text"}, {"n", 3}, {"t", true}, {"zero", 0}, {"one", 1}, {"half", 0.5}};
  EXPECT_EQ(jsonText(object, "s"), "text");
  EXPECT_EQ(jsonText(object, "n"), std::nullopt);
  EXPECT_EQ(jsonText(object, "absent"), std::nullopt);
  EXPECT_EQ(jsonBoolean(object, "t"), true);
  // The numbers 0 and 1 pass as booleans, but 0.5 and the text field give nullopt rather than a
  // guess.
  EXPECT_EQ(jsonBoolean(object, "zero"), false);
  EXPECT_EQ(jsonBoolean(object, "one"), true);
  EXPECT_EQ(jsonBoolean(object, "half"), std::nullopt);
  EXPECT_EQ(jsonBoolean(object, "s"), std::nullopt);
}

// The one mapping of a thrown error to its answer, used by the error
// conversion and by the connection for what escapes the chain.
TEST(ErrorResponseTest, MapsEveryKindOfErrorToOneAnswer) {
  static const struct {
    const char* name;
    std::exception_ptr error;
    int status;
    const char* reason;
  } kCases[] = {
      {"HttpError with a reason", std::make_exception_ptr(HttpError(404, "No such file")), 404, "No such file"},
      {"HttpError without one", std::make_exception_ptr(HttpError(413)), 413, "Payload Too Large"},
      {"other exception", std::make_exception_ptr(std::runtime_error("broken")), 500, "broken"},
      {"not an exception", std::make_exception_ptr(42), 500, "Internal Server Error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = errorResponse(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(json::parse(response.body), (json{{"error", true}, {"reason", c.reason}}));
    // The parse above ignores formatting; this compares the exact text, so both overloads must
    // write the same bytes.
    EXPECT_EQ(response.body, errorResponse(c.status, c.reason).body);
  }
}

}  // namespace
}  // namespace veltrix
