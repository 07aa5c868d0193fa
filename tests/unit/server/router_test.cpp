// Path rules and route matching: the path is parsed once, so the router and
// the authentication in front of it always agree on what was asked for.
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/http_error.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {

using boost::asio::awaitable;

// Answers which route ran, with its parameters and catch-all.
RouteHandler named(std::string name) {
  // The coroutine reads the captured name through the lambda object, not from a copy in its own
  // frame, so the stored handler has to stay alive until the coroutine has finished.
  return [name](HttpRequest& request) -> awaitable<HttpResponse> {
    HttpResponse response(200);
    response.body = name;
    // The fixed order of the names keeps the answer text predictable; a route without a given
    // parameter adds nothing for it.
    for (const char* parameter : {"action", "ext", "command", "id"}) {
      if (auto value = request.parameter(parameter)) response.body += std::string(" ") + parameter + "=" + *value;
    }
    // The raw text is printed, so the tables can tell an undecoded catch-all from a decoded
    // parameter. An empty catch-all prints nothing, which is why "/api/open" answers just "open".
    if (!request.catchAllRaw().empty()) response.body += " rest=" + request.catchAllRaw();
    co_return response;
  };
}

// The routes overlap on purpose: "/api/clipboard/read" fits both a literal and a parameter route,
// so the answer's text tells which one was chosen. Each test gets a fresh router.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.get("/api/auth/health", named("health"));
    router.post("/api/auth/challenge", named("challenge"));
    router.get("/api/app/:action", named("app"));
    router.get("/api/filetype/:ext", named("filetype"));
    router.get("/api/clipboard/read", named("clipboard-read"));
    router.get("/api/clipboard/:id", named("clipboard-any"));
    router.get("/api/open/**", named("open"));
  }

  // The answer's body, or "<status>" when the router refused.
  std::string dispatch(const std::string& method, const std::string& target, bool tooLarge = false) {
    HttpRequest request(method, target);
    // Set by hand in place of a real oversized body, so the router's decision is tested without
    // sending one.
    request.bodyTooLarge = tooLarge;
    try {
      return test::runCoroutine(router.dispatch(request)).body;
    } catch (const HttpError& e) {
      // A refusal becomes its status as text, so one expected string per row covers both outcomes.
      // A 404 here cannot be mistaken for a route, since the handlers answer with their names.
      return std::to_string(e.status());
    }
  }

  Router router;
};

TEST_F(RouterTest, MatchesLiteralsBeforeParametersBeforeCatchAll) {
  // A parameter is handed over decoded, "open%20window" becoming "open window", while a catch-all
  // keeps "a%20b.docx" as sent. The query is split off first, so "?address=x" does not end up in
  // the catch-all.
  static const struct {
    const char* method;
    const char* target;
    const char* expected;
  } kCases[] = {
      {"GET", "/api/auth/health?emailHash=x", "health"},
      {"POST", "/api/auth/challenge", "challenge"},
      {"GET", "/api/app/openwindow", "app action=openwindow"},
      {"GET", "/api/app/open%20window", "app action=open window"},
      {"GET", "/api/clipboard/read", "clipboard-read"},
      {"GET", "/api/clipboard/file", "clipboard-any id=file"},
      {"GET", "/api//auth//health/", "health"},  // empty components are skipped
      {"GET", "/api/open", "open"},               // a catch-all may take nothing
      {"GET", "/api/open/https://host/a%20b.docx", "open rest=https://host/a%20b.docx"},
      {"GET", "/api/open/https%3A%2F%2Fhost%2Fa.docx?address=x", "open rest=https%3A%2F%2Fhost%2Fa.docx"},
      {"GET", "/api/unknown", "404"},
      {"GET", "/api/app", "404"},
      {"GET", "/api/app/a/b", "404"},
      {"POST", "/api/auth/health", "404"},       // the path exists, not for this method
      {"GET", "/API/auth/health", "404"},        // components compare exactly
      {"HEAD", "/api/auth/health", "health"},     // HEAD runs the GET route
      {"HEAD", "/api/open/a", "open rest=a"},
      {"HEAD", "/api/auth/challenge", "404"},     // and no other
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(dispatch(c.method, c.target), c.expected);
  }
}

TEST_F(RouterTest, RefusesPathsThatCouldBeReadTwoWays) {
  // Dot segments are recognised after decoding, so "%2e%2e" is refused like "..", but "%2e%2e."
  // decodes to three dots and is an ordinary name. In a catch-all "a%2Fb%2F.." passes because the
  // encoded slashes keep it one component, which is not equal to "..".
  static const struct {
    const char* target;
    const char* expected;
  } kCases[] = {
      {"/api/app/.", "400"},
      {"/api/app/..", "400"},
      {"/api/auth/../clipboard/read", "400"},
      {"/api/auth/%2e%2e/clipboard/read", "400"},
      {"/api/auth/%2E/health", "400"},
      {"/api/open/a/../b", "400"},               // also inside a catch-all
      {"/api/app%2Fopenwindow", "400"},           // an encoded "/" never splits a component
      {"/api%2Fauth%2Fhealth", "400"},
      {"/api/app/open%2Fwindow", "400"},          // and never fills a parameter
      {"/api/app/%zz", "400"},                    // malformed escape
      {"/api/app/%4", "400"},
      {"/api/app/open%00window", "400"},         // control characters, raw ones refused by the parser
      {"/api/app/a%0Ab", "400"},
      {"/api/open/x/%0D%0AForged: line", "400"},  // also inside a catch-all
      {"/api/app/open%7F", "400"},
      {"/api/open/a%2Fb%2F..", "open rest=a%2Fb%2F.."},  // a catch-all takes raw text, decoded by its handler
      {"/api/app/%2e%2e.", "app action=..."},     // not a dot segment
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(dispatch("GET", c.target), c.expected);
  }
}

// The route is looked up before the size flag is judged: the known route answers 413, and the
// unknown path stays 404 even with the flag set.
TEST_F(RouterTest, RefusesBodyOverLimitOnlyWhereARouteWouldRun) {
  EXPECT_EQ(dispatch("POST", "/api/auth/challenge", true), "413");
  EXPECT_EQ(dispatch("POST", "/api/nowhere", true), "404");
}

TEST_F(RouterTest, CatchAllComponentsAreDecodedOnce) {
  // "%2520" tells one decoding from two: once gives "a%20b", twice would give "a b". The raw form
  // keeps "%2520" for a handler that decodes it itself.
  HttpRequest request("GET", "/api/open/https:/x/a%2520b");
  test::runCoroutine(router.dispatch(request));
  EXPECT_EQ(request.catchAll(), (std::vector<std::string>{"https:", "x", "a%20b"}));
  EXPECT_EQ(request.catchAllRaw(), "https:/x/a%2520b");
}

TEST(RouterWebSocketTest, OnlyUpgradesTheRequestsTheRouteAccepts) {
  Router router;
  WebSocketRoute route;
  route.maxMessageSize = 1234;
  // The check accepts by returning and refuses by throwing; the exception's status is what the
  // client would get.
  route.shouldUpgrade = [](HttpRequest& request) -> awaitable<void> {
    // value_or makes a missing, an undecodable and an empty token the same case.
    if (request.query("token").value_or("").empty()) throw HttpError(401);
    co_return;
  };
  router.webSocket("/api/notifications", route);

  // Builds a complete handshake, so the token is the only difference between the accepted and the
  // refused request.
  const auto upgrade = [](const std::string& target) {
    HttpRequest request("GET", target);
    // "Upgrade" is one entry of a comma-separated list here, so comparing the whole header value
    // with it would not match.
    request.addHeader("Connection", "keep-alive, Upgrade");
    request.addHeader("Upgrade", "websocket");
    request.addHeader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    request.addHeader("Sec-WebSocket-Version", "13");
    return request;
  };

  HttpRequest accepted = upgrade("/api/notifications?token=abc");
  const HttpResponse response = test::runCoroutine(router.dispatch(accepted));
  EXPECT_EQ(response.status, 101);
  // The 101 answer carries the route's settings for whoever takes over the connection. ASSERT
  // guards the dereference in the next line.
  ASSERT_TRUE(response.upgrade);
  EXPECT_EQ(response.upgrade->maxMessageSize, 1234u);

  HttpRequest refused = upgrade("/api/notifications?token=");
  try {
    test::runCoroutine(router.dispatch(refused));
    // Reached only if the dispatch returned; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "upgrade without token was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 401);
  }

  // The token is good but the handshake headers are missing. The path does exist, so the answer is
  // 400 and not 404.
  HttpRequest plain("GET", "/api/notifications?token=abc");
  try {
    test::runCoroutine(router.dispatch(plain));
    ADD_FAILURE() << "plain GET was upgraded";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
}

TEST(HttpRequestTest, QueryItemsDecodeAsFormText) {
  // "+" reads as a space and "%2B" as a plus sign. A name without "=" counts as present and empty,
  // unlike a missing one. A malformed escape or bytes that are not UTF-8 give nullopt, so a caller
  // cannot tell them from a missing item, and the first of two equal names wins.
  HttpRequest request("GET", "/x?address=https%3A%2F%2Fh%2Fa%20b&plus=a+b&raw=%2B&empty=&flag&bad=%zz&bin=%FF&dup=1&dup=2");
  static const struct {
    const char* name;
    std::optional<std::string> value;
  } kCases[] = {
      {"address", "https://h/a b"}, {"plus", "a b"},       {"raw", "+"},
      {"empty", ""},                {"flag", ""},          {"bad", std::nullopt},
      {"bin", std::nullopt},        {"dup", "1"},          {"missing", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request.query(c.name), c.value);
  }
  EXPECT_EQ(request.path().raw(), "/x");
}

TEST(HttpRequestTest, HeadersAreFoundWhateverTheirCase) {
  HttpRequest request;
  request.addHeader("Origin", "https://a");
  request.addHeader("ORIGIN", "https://b");
  EXPECT_EQ(request.header("origin"), "https://a");
  // header() gives the first match, headerValues() all of them in the order they were added,
  // although the two names were written in different case.
  EXPECT_EQ(request.headerValues("Origin"), (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(request.header("Host"), std::nullopt);
}

}  // namespace
}  // namespace veltrix
