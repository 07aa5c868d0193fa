// Requests as they arrive over a socket: whole, and split at 1, n/2 and n-1
// bytes, the way a slow or fragmenting client sends them.
#include "http/http_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrix {
namespace {

// Small enough for short literals to reach each limit: a seventh header field, a seventeenth body
// byte or 256 digits in one value go over.
constexpr HttpParser::Limits kLimits{/*maxHeadBytes=*/256, /*maxHeaderCount=*/6, /*maxBodyBytes=*/16};

// What the parser knew when feeding stopped. Fields of the head stay at their defaults unless the
// head was complete, and body and upgrade unless the whole message was.
struct Outcome {
  bool complete = false;
  // The HTTP status to answer with, empty while nothing is wrong.
  std::optional<int> error;
  std::string method;
  std::string target;
  // Empty when the request declared no body, "" when it declared one of zero length.
  std::optional<std::string> body;
  bool keepAlive = false;
  bool upgrade = false;
  bool expectsContinue = false;
  std::string leftover;
  std::vector<HttpRequest::Header> headers;
};

// Feeds `input` in the pieces that `cuts` mark, keeping unconsumed bytes for
// the next piece, as a connection does.
Outcome parse(std::string_view input, std::vector<std::size_t> cuts, HttpParser::Limits limits = kLimits) {
  HttpParser parser(limits);
  std::string pending;
  std::size_t from = 0;
  // The end of the input is the last cut, so an empty list means one piece. Cuts must ascend and
  // stay within the input, because each piece runs from the previous cut to the next: {5} on ten
  // bytes gives 0-5 and 5-10.
  cuts.push_back(input.size());
  for (std::size_t cut : cuts) {
    pending.append(input.substr(from, cut - from));
    from = cut;
    // feed() returns how many bytes it used. The rest must be offered again in front of the next
    // piece, or a token broken by the cut would lose its beginning.
    pending.erase(0, parser.feed(pending));
    // Bytes behind a complete message belong to the next request, and after an error there is
    // nothing more to learn.
    if (parser.messageComplete() || parser.error()) break;
  }
  // Adds what was never fed after an early stop, so that leftover holds all bytes the parser did
  // not use. After a full run this appends nothing.
  pending.append(input.substr(from));
  Outcome out;
  out.complete = parser.messageComplete();
  out.error = parser.error();
  // Asked separately from completeness, because a request refused for its body still has a
  // readable head.
  if (parser.headComplete()) {
    out.method = parser.request().method();
    out.target = parser.request().target();
    out.keepAlive = parser.keepAlive();
    out.expectsContinue = parser.expectsContinue();
    out.headers = parser.request().headers;
  }
  if (out.complete) {
    out.body = parser.request().body;
    out.upgrade = parser.upgrade();
  }
  out.leftover = pending;
  return out;
}

// The empty list stands for the whole input. `n` must be at least 1, since n - 1 would wrap around
// at zero.
std::vector<std::vector<std::size_t>> splits(std::size_t n) {
  return {{}, {1}, {n / 2}, {n - 1}};
}

TEST(HttpParserTest, ParsesWellFormedRequestsInAnyPieces) {
  // In the chunked row the sizes 5 and 6 give "hello" and " world"; the extension ";x=1" and the
  // trailer "T: v" must leave no trace in the body.
  static const struct {
    const char* name;
    const char* input;
    const char* method;
    const char* target;
    std::optional<std::string> body;
    bool keepAlive;
  } kCases[] = {
      {"get", "GET /api/auth/health?emailHash=ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET",
       "/api/auth/health?emailHash=ab", std::nullopt, true},
      {"content-length body", "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/api/x",
       "hello", true},
      {"empty declared body", "POST /api/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/api/x", "", true},
      {"chunked body with extension and trailer",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n", "POST",
       "/c", "hello world", true},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", std::nullopt, false},
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", std::nullopt, false},
      {"body exactly at the limit", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "POST", "/",
       "0123456789abcdef", true},
  };
  for (const auto& c : kCases) {
    const std::string_view input = c.input;
    for (const auto& cut : splits(input.size())) {
      SCOPED_TRACE(std::string(c.name) + (cut.empty() ? " whole" : " cut at " + std::to_string(cut[0])));
      const Outcome out = parse(input, cut);
      ASSERT_TRUE(out.complete);
      EXPECT_FALSE(out.error);
      EXPECT_EQ(out.method, c.method);
      EXPECT_EQ(out.target, c.target);
      // Compares optionals, so a GET without a body and a POST with "Content-Length: 0" are told
      // apart.
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.keepAlive, c.keepAlive);
      // Nothing may remain, which also proves that the final chunk's trailer and empty line were
      // consumed.
      EXPECT_EQ(out.leftover, "");
    }
  }
}

// An array keeps its length; through a plain char pointer the text would end at the NUL and the
// case would test something else.
constexpr char kNulInValue[] = "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n";

TEST(HttpParserTest, RefusesMalformedRequestsInAnyPieces) {
  static const struct {
    const char* name;
    // A view with its own length, for the row that contains a NUL; `sizeof - 1` there leaves out
    // the literal's terminator. The split literal "\x01" "b" keeps the b from being read as a
    // further hex digit.
    std::string_view input;
    // 400 is for broken syntax, 505 for a well-formed version that is not spoken, 431 for a head
    // too long or with too many fields, 413 for the body. Chunk sizes are hexadecimal: "10" fills
    // the 16 bytes exactly and the next chunk of 1 goes over.
    int status;
  } kCases[] = {
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"control character in value", "GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400},
      {"nul in value", std::string_view(kNulInValue, sizeof kNulInValue - 1), 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"invalid method", "G@T / HTTP/1.1\r\n\r\n", 400},
      {"absolute-form target", "GET http://evil/ HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n", 400},
      {"http/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"garbage version", "GET / HTTP/x\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"chunked and content length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"negative content length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n", 400},
      {"two Host fields with the same value", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"head over its limit", "GET / HTTP/1.1\r\nX: " "0123456789012345678901234567890123456789012345678901234567890123"
                              "0123456789012345678901234567890123456789012345678901234567890123"
                              "0123456789012345678901234567890123456789012345678901234567890123"
                              "0123456789012345678901234567890123456789012345678901234567890123\r\n\r\n", 431},
      {"too many header fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\n\r\n", 431},
      {"declared body one byte over", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413},
      {"chunked body one byte over", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      // llhttp 8.1 alone reads the first as X="" and "ost: evil".
      {"bare CR after an empty value", "GET / HTTP/1.1\r\nX: \rHost: evil\r\n\r\n", 400},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"bare CR in the request line", "GET /a\r HTTP/1.1\r\n\r\n", 400},
      {"bare CR before the empty line", "GET / HTTP/1.1\r\nX: a\r\n\r\r\n", 400},
  };
  for (const auto& c : kCases) {
    for (const auto& cut : splits(c.input.size())) {
      SCOPED_TRACE(std::string(c.name) + (cut.empty() ? " whole" : " cut at " + std::to_string(cut[0])));
      const Outcome out = parse(c.input, cut);
      // The status must not depend on the cut: a fault seen only once the second piece arrives
      // gets the same answer.
      EXPECT_EQ(out.error, c.status);
      EXPECT_FALSE(out.complete);
    }
  }
}

TEST(HttpParserTest, BareCrIsRefusedWhereverThePiecesBreak) {
  const std::string_view input = "GET / HTTP/1.1\r\nX: \rHost: evil\r\n\r\n";
  // The bare CR is byte 20 of 34. splits() would cut at 1, 17 and 33 only; the cut at 20 matters
  // most, as the CR then ends one piece and the byte that condemns it opens the next.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Outcome out = parse(input, {cut});
    EXPECT_EQ(out.error, 400);
    EXPECT_FALSE(out.complete);
  }
  // In a body a CR is just a byte.
  const Outcome body = parse("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\rb", {18});
  // The declared length of 3 counts the CR like any other byte.
  ASSERT_TRUE(body.complete);
  EXPECT_EQ(body.body, "a\rb");
}

// A connection judges the head before it reads the body: the parser stops
// after a head that announces one and goes on only when told how.
TEST(HttpParserTest, HeldBodyIsReadOrDroppedOnlyWhenAsked) {
  static const struct {
    const char* name;
    const char* input;
    bool keep;
    // Handed to beginBody() or skipBody(). When reading, maxBodyBytes still applies above it:
    // chunk size "11" is 17 bytes, which fails the ceiling of 16 although the route allows 64.
    std::size_t limit;
    std::optional<int> error;
    // A dropped body ends as "", not as absent; rows with an error leave this unset and it is not
    // compared.
    std::optional<std::string> body;
  } kCases[] = {
      {"read within the route's limit", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, 8, {}, "hello"},
      {"declared over the route's limit", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", true, 8, 413, {}},
      {"chunked over the route's limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", true, 8, 413, {}},
      {"route limit above the ceiling",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n", true, 64, 413, {}},
      {"dropped", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, 8, {}, ""},
      {"dropped over its bound", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, 4, 413, {}},
  };
  HttpParser::Limits limits = kLimits;
  // Without this the parser reads straight through head and body, as the tests that use kLimits
  // unchanged expect.
  limits.holdBody = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpParser parser(limits);
    std::string input = c.input;
    // Uses up the head alone; the body's bytes stay in `input` for the calls after the decision.
    input.erase(0, parser.feed(input));
    ASSERT_TRUE(parser.bodyHeld());
    EXPECT_TRUE(parser.headComplete());
    EXPECT_FALSE(parser.messageComplete());
    // A caller that keeps feeding without deciding makes no progress, so a loop around feed() has
    // to check bodyHeld().
    EXPECT_EQ(parser.feed(input), 0u) << "nothing of a held body is parsed";
    if (c.keep) {
      // Either call ends the hold, and the loop below then feeds the same remaining bytes again. A
      // declared length over the limit and a chunked body that grows past it both end in 413.
      parser.beginBody(c.limit);
    } else {
      parser.skipBody(c.limit);
    }
    EXPECT_FALSE(parser.bodyHeld());
    while (!input.empty() && !parser.error() && !parser.messageComplete()) input.erase(0, parser.feed(input));
    EXPECT_EQ(parser.error(), c.error);
    if (!c.error) {
      ASSERT_TRUE(parser.messageComplete());
      EXPECT_EQ(parser.request().body, c.body);
    }
  }
}

TEST(HttpParserTest, HeldBodiesDoNotHoldBodilessRequestsOrThePipeline) {
  HttpParser::Limits limits = kLimits;
  // Only "/three" has body bytes to hold: "/one" declares no body and "/two" one of length zero,
  // so both complete in a single feed().
  limits.holdBody = true;
  HttpParser parser(limits);
  std::string input =
      "GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
      "POST /three HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /four HTTP/1.1\r\n\r\n";
  std::vector<std::string> targets;
  while (!input.empty()) {
    input.erase(0, parser.feed(input));
    // For "/three" the first feed() stops behind the head. After skipBody(16) the next round drops
    // "abc" and completes the message, leaving "GET /four" at the front.
    if (parser.bodyHeld()) {
      parser.skipBody(16);
      continue;
    }
    // Also ends the loop if the parser stops with an error, where it might otherwise go round
    // without using any input.
    ASSERT_TRUE(parser.messageComplete());
    targets.push_back(parser.request().target());
    // Readies the parser for the following request; the target has to be taken before, while the
    // finished one is still there.
    parser.next();
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/two", "/three", "/four"}));
}

TEST(HttpParserTest, BodyOverLimitKeepsTheHeadForTheAnswer) {
  // No body byte is sent: the declared 99 against the limit of 16 is enough to refuse it. Method,
  // target and headers remain usable for choosing the answer.
  const Outcome out = parse("POST /api/up HTTP/1.1\r\nOrigin: o\r\nContent-Length: 99\r\n\r\n", {});
  EXPECT_EQ(out.error, 413);
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.target, "/api/up");
}

TEST(HttpParserTest, HeaderValuesLoseSurroundingWhitespaceAndKeepOrder) {
  const Outcome out = parse("GET / HTTP/1.1\r\nX-A:  v  \r\nx-a: second\r\nAccept:\r\n\r\n", {});
  ASSERT_TRUE(out.complete);
  // Fields whose names differ only in case are kept apart and not merged, each with its name as
  // sent, and a field without a value still counts.
  ASSERT_EQ(out.headers.size(), 3u);
  EXPECT_EQ(out.headers[0], (HttpRequest::Header{"X-A", "v"}));
  EXPECT_EQ(out.headers[1], (HttpRequest::Header{"x-a", "second"}));
  EXPECT_EQ(out.headers[2], (HttpRequest::Header{"Accept", ""}));
}

TEST(HttpParserTest, StopsAfterEachPipelinedRequest) {
  HttpParser parser(kLimits);
  std::string input =
      "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /two HTTP/1.1\r\n\r\nGET /three HTTP/1.1\r\n\r\n";
  std::vector<std::string> targets;
  while (!input.empty()) {
    // One feed() goes no further than the end of one message, even with the next already in the
    // buffer; "abc" is taken by its length, so "GET" right behind it starts the second request.
    input.erase(0, parser.feed(input));
    ASSERT_TRUE(parser.messageComplete());
    targets.push_back(parser.request().target());
    parser.next();
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/two", "/three"}));
}

TEST(HttpParserTest, ReportsUpgradeAndContinue) {
  const Outcome upgrade = parse(
      "GET /api/notifications?token=t HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", {20});
  ASSERT_TRUE(upgrade.complete);
  // Reported only with the complete message, which for a request without a body is the end of its
  // head.
  EXPECT_TRUE(upgrade.upgrade);

  // The head alone is enough to know that the client waits for "100 Continue".
  const Outcome head = parse("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", {});
  // Four body bytes are still due, so the message is unfinished but not wrong. The expectation is
  // recognised although it is written "100-Continue" with a capital.
  EXPECT_FALSE(head.complete);
  EXPECT_FALSE(head.error);
  EXPECT_TRUE(head.expectsContinue);
}

}  // namespace
}  // namespace veltrix
