// Guards the texts the broker sends to the identity platform and its reading
// of what comes back: a wrong encoding lets a page-supplied hint add
// parameters, a wrong reading hands the page someone else's account or a
// token that never expires.

#include "signin/auth_protocol.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "signin/sign_in_sheet.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;
using namespace AuthProtocol;
using std::chrono::seconds;
using std::chrono::system_clock;

// An empty text means that the outcome holds no AuthError, so comparing with "" is how the tests
// below assert success. An AuthError whose code is empty would look the same.
template <class T>
std::string codeOf(const Outcome<T>& outcome) {
  const auto* error = std::get_if<AuthError>(&outcome);
  return error ? error->code : "";
}

// The cast only views the text's characters as bytes, because base64Url takes bytes. The text has
// to outlive the call and nothing more.
std::string b64(const std::string& text) {
  return base64Url({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// Builds the three dot-separated pieces of a JWT. Only the middle one carries claims; "sig" is no
// real signature, so these tests pass only while the reader does not verify one.
std::string idToken(const json& claims) { return b64(R"({"alg":"none"})") + "." + b64(claims.dump()) + ".sig"; }
// Unlike an ID token this is a single base64url piece without dots. accept joins its two values
// into the account's home id: "uid" and "utid" become "uid.utid".
std::string clientInfo(const std::string& uid, const std::string& utid) {
  return b64(json{{"uid", uid}, {"utid", utid}}.dump());
}

// One item of another type refuses the whole array, while empty texts are merely dropped. Nothing
// is trimmed or merged: [" a ", "a", "a"] stays three scopes. Rows with valid false leave the
// scopes column unused.
TEST(AuthProtocolTest, ScopesMustBeAJsonArrayOfTexts) {
  static const struct {
    const char* text;
    bool valid;
    std::vector<std::string> scopes;
  } kCases[] = {
      {"", false, {}},
      {"[]", true, {}},
      {R"(["", "User.Read"])", true, {"User.Read"}},
      {R"([" a ", "a", "a"])", true, {" a ", "a", "a"}},
      {R"(["User.Read", 1])", false, {}},
      {R"({"scope": "a"})", false, {}},
      {R"("User.Read")", false, {}},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       false,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto scopes = scopesFrom(c.text);
    if (c.valid) {
      // std::get throws on the wrong alternative, so the kind is asserted first. A failed ASSERT
      // leaves the whole test, and the later rows do not run.
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(scopes));
      EXPECT_EQ(std::get<0>(scopes), c.scopes);
    } else {
      ASSERT_EQ(codeOf(scopes), "invalid_request");
      EXPECT_EQ(std::get<AuthError>(scopes).message, "The scopes are not a JSON array of strings.");
    }
  }
}

// The capability replaces whatever xms_cc held, so ["x"] becomes ["cp1"] and not ["x","cp1"],
// while neighbours such as nbf survive. An access_token that is no object is replaced by one.
// Spaces and tabs alone count as no claims, but a lone line break is an error. Keys come back
// sorted, since nlohmann::json keeps objects in key order: "b","a" in id_token is written as
// "a","b".
TEST(AuthProtocolTest, ClaimsAlwaysDeclareTheClientCapability) {
  static const struct {
    const char* text;
    const char* merged;  // empty: invalid_json_claims_format
  } kCases[] = {
      {"", R"({"access_token":{"xms_cc":{"values":["cp1"]}}})"},
      {" \t ", R"({"access_token":{"xms_cc":{"values":["cp1"]}}})"},
      {R"({"access_token":{"nbf":{"essential":true},"xms_cc":{"values":["x"]}},"id_token":{"b":1,"a":2}})",
       R"({"access_token":{"nbf":{"essential":true},"xms_cc":{"values":["cp1"]}},"id_token":{"a":2,"b":1}})"},
      {R"({"access_token":"text"})", R"({"access_token":{"xms_cc":{"values":["cp1"]}}})"},
      {"[1]", ""},
      {"\n", ""},
      {"{", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto merged = mergedClaims(c.text);
    // An empty expected text marks a row that must fail. It cannot be mistaken for a result,
    // because a successful merge holds at least the capability.
    if (*c.merged != '\0') {
      ASSERT_TRUE(std::holds_alternative<std::string>(merged));
      EXPECT_EQ(std::get<std::string>(merged), c.merged);
    } else {
      ASSERT_EQ(codeOf(merged), "invalid_json_claims_format");
      EXPECT_EQ(std::get<AuthError>(merged).message,
                "You have configured a claims parameter that is not in JSON format.");
    }
  }
}

TEST(AuthProtocolTest, ClaimsNestedAsDeepAsAnAttackerLikesAreRefused) {
  // Written out again, such a text would exhaust the stack.
  std::string deep;
  // Every opening brace gets its closing one below, so the text is well-formed JSON and its depth
  // alone can be the reason for the refusal.
  for (int i = 0; i < 200000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(200000, '}');
  EXPECT_EQ(codeOf(mergedClaims(deep)), "invalid_json_claims_format");
  // Brackets inside texts do not count.
  const std::string quoted = R"({"access_token":{"x":")" + std::string(1000, '{') + R"(\""}})";
  // The real nesting here is two levels. The escaped quote after the 1000 braces must not be taken
  // for the end of the text, or the characters after it would be read as structure.
  EXPECT_EQ(codeOf(mergedClaims(quoted)), "");
  // Nor does the scopes parser fall over.
  EXPECT_EQ(codeOf(scopesFrom(std::string(200000, '[') + std::string(200000, ']'))), "invalid_request");
}

// The page's scopes come first in their own spelling, then those standard scopes that are still
// absent. The comparison ignores case: "OpenID" keeps "openid" from being added a second time.
TEST(AuthProtocolTest, ScopeTextAddsStandardScopesOnce) {
  EXPECT_EQ(scopeText({}), "openid profile offline_access");
  EXPECT_EQ(scopeText({"User.Read", "OpenID"}), "User.Read OpenID profile offline_access");
}

TEST(AuthProtocolTest, AuthorizeUrlEncodesEveryPageTextSoItCannotAddParameters) {
  // The fields are filled by position and most of them are texts, so reordering AuthorizeRequest
  // would still compile and put values under the wrong parameters. The exact address below would
  // show it.
  AuthorizeRequest request{"c&prompt=none", "msalc://auth", "a b", "ch", "st", R"({"x":1})", "me+you@x.test&foo=1"};
  const std::string url = authorizeUrl("https://idp.test/", request);
  // Comparing the whole address pins the order of the parameters as well as their encoding. The
  // plus sign must become %2B, since a server that reads queries as form data would turn a bare
  // "+" into a space.
  EXPECT_EQ(url,
            "https://idp.test/common/oauth2/v2.0/authorize?client_id=c%26prompt%3Dnone&response_type=code"
            "&response_mode=query&redirect_uri=msalc%3A%2F%2Fauth&scope=a%20b&code_challenge=ch"
            "&code_challenge_method=S256&state=st&client_info=1&claims=%7B%22x%22%3A1%7D"
            "&login_hint=me%2Byou%40x.test%26foo%3D1");
  // The round trip works because queryValue splits at "&" before it decodes. %26foo%3D1 is still
  // part of the hint when the items are separated, so no item named foo exists.
  EXPECT_EQ(queryValue(url, "login_hint"), "me+you@x.test&foo=1");
  EXPECT_EQ(queryValue(url, "foo"), std::nullopt);
  EXPECT_EQ(queryValue(url, "prompt"), std::nullopt);

  // Without a hint the user has to choose an account, so prompt=select_account takes the place of
  // login_hint. The two are never sent together in this test.
  request.loginHint.clear();
  const std::string selecting = authorizeUrl("https://idp.test/", request);
  EXPECT_EQ(queryValue(selecting, "prompt"), "select_account");
  EXPECT_EQ(queryValue(selecting, "login_hint"), std::nullopt);
}

// The rows fix the order of the steps: cut at the first "#", take what follows the first "?",
// split at "&", and only then decode. Decoding earlier would make "code=a%26state%3DT" yield a
// state of its own. An absent value is nullopt and an empty one is "", so "code=" and a bare
// "code" differ, yet both hide a later "code=B".
TEST(AuthProtocolTest, ReturnedUrlIsReadFromItsQueryAlone) {
  static const struct {
    const char* url;
    const char* name;
    std::optional<std::string> value;
  } kCases[] = {
      // A "?" in the fragment starts no query: what follows it is the
      // fragment's, whoever wrote it.
      {"msalc://auth#state=S?code=C", "code", std::nullopt},
      {"msalc://auth#?state=S&code=C", "state", std::nullopt},
      {"msalc://auth?state=S#x?code=C", "code", std::nullopt},
      {"msalc://auth?state=S#x?code=C", "state", "S"},
      {"msalc://auth?state=S#&code=C", "code", std::nullopt},
      {"https://app.test/cb?code=C#state=S", "state", std::nullopt},
      {"http://127.0.0.1:8400/?code=C&state=S#code=F", "code", "C"},
      // A "?" inside the query is data.
      {"msalc://auth?state=S?code=C", "state", "S?code=C"},
      {"msalc://auth?state=S?code=C", "code", std::nullopt},
      // The first item of a name counts, however many follow.
      {"msalc://auth?code=A&code=B", "code", "A"},
      {"msalc://auth?code=&code=B", "code", ""},
      {"msalc://auth?code&code=B", "code", std::nullopt},
      {"msalc://auth?&&code=A&", "code", "A"},
      // Names and values are percent-decoded once; "+" stays a plus.
      {"msalc://auth?co%64e=A", "code", "A"},
      {"msalc://auth?code=a%26state%3DT", "code", "a&state=T"},
      {"msalc://auth?code=a%26state%3DT", "state", std::nullopt},
      {"msalc://auth?code=%2541", "code", "%41"},
      {"msalc://auth?code=a+b%20c", "code", "a+b c"},
      {"msalc://auth?code=%E2%9C%93", "code", "\xE2\x9C\x93"},
      // An item that does not decode gives nothing, and hides no other.
      {"msalc://auth?code=%zz", "code", std::nullopt},
      {"msalc://auth?code=%4", "code", std::nullopt},
      {"msalc://auth?code=%zz&state=S", "state", "S"},
      {"msalc://auth?state=S#%zz", "state", "S"},
      // No query at all.
      {"msalc://auth", "code", std::nullopt},
      {"msalc://auth?", "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Several rows ask the same address for different names, so the trace needs both to identify
    // the row.
    SCOPED_TRACE(std::string(c.url) + " " + c.name);
    EXPECT_EQ(queryValue(c.url, c.name), c.value);
  }
}

TEST(AuthProtocolTest, ReturnedUrlIsReadByItsFirstItemOfEachName) {
  const std::string url = "msalc://auth?state=S&code=&code=second&flag&error_description=a%20b+c#code=frag";
  EXPECT_EQ(queryValue(url, "state"), "S");
  EXPECT_EQ(queryValue(url, "code"), "");
  EXPECT_EQ(queryValue(url, "flag"), std::nullopt);
  EXPECT_EQ(queryValue(url, "error_description"), "a b+c");
  // Parameter names are matched by exact case, unlike scopes and URI schemes.
  EXPECT_EQ(queryValue(url, "STATE"), std::nullopt);
  EXPECT_EQ(queryValue("msalc://auth", "code"), std::nullopt);
  EXPECT_EQ(queryValue("msalc://auth?code=%zz", "code"), std::nullopt);
}

TEST(AuthProtocolTest, PkceValuesComeFromTheRandomSourceOrNotAtAll) {
  // RFC 7636, appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Asserted because the lines below dereference the token.
  const auto token = randomToken(systemRandom());
  ASSERT_TRUE(token);
  // 32 random bytes are 256 bits; at 6 bits a character and without padding that makes 43
  // characters. It is also the shortest code verifier that RFC 7636 allows.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Guards against a constant or reused value. Two honest draws of this length coincide so rarely
  // that the check does not make the test unstable.
  EXPECT_NE(*token, randomToken(systemRandom()));

  const RandomSource broken = [](std::size_t) { return std::nullopt; };
  EXPECT_EQ(randomToken(broken), std::nullopt);
  EXPECT_EQ(randomUuid(broken), std::nullopt);
  // Hands back one byte fewer than asked for. The token must then be refused, not encoded from
  // fewer bytes. The request has to be for at least one byte, or n - 1 would wrap round.
  const RandomSource shortRead = [](std::size_t n) { return std::vector<std::uint8_t>(n - 1); };
  EXPECT_EQ(randomToken(shortRead), std::nullopt);
}

// A text counts only if all of it is a number, so a space on either side gives the default hour,
// while "1e3" is 1000 seconds. Infinite, NaN and huge values fall back too, because they do not
// fit the clock's range. A small negative value is kept: -10 gives a token that expired ten
// seconds ago.
TEST(AuthProtocolTest, LifetimeReadsNumbersAndWholeDecimalTextsElseOneHour) {
  // A fixed instant, 2027-01-15T08:00:00Z, keeps the expected times independent of the day the
  // test runs.
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  static const struct {
    json expiresIn;
    double seconds;
  } kCases[] = {
      {3599, 3599},          {"3599", 3599},     {" 3599", 3600},  {"3599 ", 3600}, {"35.5", 35.5},
      {"1e3", 1000},         {nullptr, 3600},    {true, 3600},     {"", 3600},      {"inf", 3600},
      {"nan", 3600},         {1e300, 3600},      {"-1e300", 3600}, {-10, -10},      {json::array(), 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expiresIn.dump());
    const auto at = expiry(json{{"expires_in", c.expiresIn}}, now);
    // Compared as fractional seconds with a tolerance, since "35.5" must keep its half second and
    // the conversion to clock ticks may round.
    EXPECT_NEAR(std::chrono::duration<double>(at - now).count(), c.seconds, 1e-6);
  }
  EXPECT_EQ(expiry(json::object(), now), now + seconds(3600));
  // Fractions are cut off, not rounded: 08:59:59.900 is written as 08:59:59, so the text never
  // names a moment later than the real expiry.
  EXPECT_EQ(isoTime(now + seconds(3599) + std::chrono::milliseconds(900)), "2027-01-15T08:59:59Z");
}

// Scopes are lowercased first and sorted afterwards, so {"b", "A"} and {"a", "B"} both end in
// "a|b". Sorting before lowercasing would order them by their original case. With no scopes the
// key has no trailing bar.
TEST(AuthProtocolTest, CacheKeyIgnoresScopeCaseAndOrder) {
  EXPECT_EQ(cacheKey("c", "u.t", {"User.Read", "Files.Read"}), "c|u.t|files.read|user.read");
  EXPECT_EQ(cacheKey("c", "u.t", {}), "c|u.t");
  EXPECT_EQ(cacheKey("c", "u.t", {"b", "A"}), cacheKey("c", "u.t", {"a", "B"}));
}

TEST(AuthProtocolTest, JwtPayloadIsEmptyWhenUnreadable) {
  EXPECT_EQ(jwtPayload(idToken({{"name", "N"}}))["name"], "N");
  EXPECT_EQ(jwtPayload("h.." + b64(R"({"a":1})") + ".s"), json({{"a", 1}}));  // empty pieces dropped
  // An unreadable token yields an empty object and not an error, so callers can look up claims by
  // name and simply find none.
  for (const char* token : {"", "onlyone", "a.!!!.c", "a.bm90IGpzb24.c", "a.WzFd.c"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(jwtPayload(token), json::object());
  }
}

TEST(AuthProtocolTest, OutsideJsonNestedAsDeepAsAnAttackerLikesIsRefused) {
  // Every reader of the page's texts and of the identity platform's answers,
  // fed a value nested 300,000 levels deep (as a token's piece some 800 KB of
  // base64url, under the answer's size cap). The nesting that real tokens and
  // claims requests use is still read.
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  const std::string nested = test::nestedJson(10, "1");
  // The nested value sits beside good claims, so the rows show that a refusal drops the whole
  // object: uid and utid are not salvaged from it.
  const auto pieceOf = [](const std::string& inner) {
    return b64(R"({"uid":"u","utid":"t","preferred_username":"me","x":)" + inner + "}");
  };
  const auto payloadText = [](const json& payload) { return payload.dump(); };
  // Not static, unlike the other tables: the lambdas refer to locals of this test, and a static
  // table would keep those references after the test has returned, for instance when tests are
  // repeated.
  const struct {
    const char* reader;
    std::function<std::string()> verdict;
    std::string expected;
  } kCases[] = {
      {"ID token payload", [&] { return payloadText(jwtPayload("h." + pieceOf(deep) + ".s")); }, "{}"},
      {"client information", [&] { return payloadText(decodeJsonPiece(pieceOf(deep))); }, "{}"},
      {"token answer", [&] { return codeOf(readTokenAnswer(R"({"access_token":"AT","x":)" + deep + "}")); },
       "invalid_response"},
      {"claims request", [&] { return codeOf(mergedClaims(R"({"id_token":)" + deep + "}")); },
       "invalid_json_claims_format"},
      {"scopes", [&] { return codeOf(scopesFrom(R"(["User.Read",)" + deep + "]")); }, "invalid_request"},
      {"ID token payload, nested as tokens are", [&] { return payloadText(jwtPayload("h." + pieceOf(nested) + ".s")); },
       R"({"preferred_username":"me","uid":"u","utid":"t","x":)" + nested + "}"},
      {"token answer, nested as answers are",
       [&] { return codeOf(readTokenAnswer(R"({"access_token":"AT","x":)" + nested + "}")); }, ""},
      {"claims request, nested as requests are",
       [&] { return codeOf(mergedClaims(R"({"id_token":)" + nested + "}")); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reader);
    // The readers report a refusal in two ways: the payload readers give "{}", the others an error
    // code, where "" means that the text was read. The expected payload lists its keys in sorted
    // order, as dump writes them.
    EXPECT_EQ(c.verdict(), c.expected);
  }
}

// The message is the description, or the error code where there is none, and non-empty claims are
// appended to it: the first row gives "invalid_grant Claims: c", while the empty claims of the
// second add nothing. "[]" is valid JSON but no object, and gets the same message as a page of
// HTML.
TEST(AuthProtocolTest, TokenEndpointErrorsCarryTheirClaims) {
  static const struct {
    const char* body;
    const char* code;
    const char* message;
  } kCases[] = {
      {R"({"error":"invalid_grant","claims":"c"})", "invalid_grant", "invalid_grant Claims: c"},
      {R"({"error":"invalid_grant","error_description":"AADSTS1: gone","claims":""})", "invalid_grant",
       "AADSTS1: gone"},
      {"<html>busy</html>", "invalid_response", "The token endpoint did not answer with JSON."},
      {"[]", "invalid_response", "The token endpoint did not answer with JSON."},
      {"", "invalid_response", "The token endpoint did not answer with JSON."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto answer = readTokenAnswer(c.body);
    ASSERT_EQ(codeOf(answer), c.code);
    EXPECT_EQ(std::get<AuthError>(answer).message, c.message);
  }
  // The status is not looked at: an object without "error" is an answer.
  EXPECT_EQ(codeOf(readTokenAnswer(R"({"foo":1})")), "");
}

class AcceptTest : public ::testing::Test {
 protected:
  // A null account stands for a first sign-in, a given one for a renewal. Only the pointer is
  // passed on, so the caller's account must live until accept has returned.
  AcceptInput input(const Account* known = nullptr) {
    return AcceptInput{"client", {"User.Read"}, known, std::nullopt, "idp.test", now, "corr"};
  }
  const system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
};

// The account's identity comes from client_info, not from the ID token: its tenant is "utid",
// while the result's own tenantId is the token's tid, "tid-1". Without a name claim the username
// serves as the name.
TEST_F(AcceptTest, SignInAnswerBecomesResultAndStoredAccount) {
  const json answer{{"access_token", "AT"},
                    {"refresh_token", "RT"},
                    {"id_token", idToken({{"preferred_username", "me@x.test"}, {"tid", "tid-1"}, {"sub", "S"}})},
                    {"client_info", clientInfo("uid", "utid")},
                    {"scope", "User.Read  openid"},
                    {"expires_in", "3599"}};
  const auto accepted = accept(answer, input());
  ASSERT_EQ(codeOf(accepted), "");
  const auto& a = std::get<Accepted>(accepted);
  ASSERT_TRUE(a.toStore);
  EXPECT_EQ(*a.toStore, (Account{"client", "uid.utid", "uid", "utid", "me@x.test", "me@x.test", "RT"}));
  // The key is built from the scopes that were asked for, not those granted: "openid" is in the
  // answer's scope but not in the key. A later request for the same scopes can therefore compute
  // the same key.
  EXPECT_EQ(a.cacheKey, "client|uid.utid|user.read");
  EXPECT_EQ(a.expires, now + seconds(3599));
  const json result = json::parse(a.result);
  EXPECT_EQ(result["accessToken"], "AT");
  // The granted scopes are split at spaces, and the double space between them must not produce an
  // empty scope.
  EXPECT_EQ(result["scopes"], json({"User.Read", "openid"}));
  EXPECT_EQ(result["expiresOn"], "2027-01-15T08:59:59Z");
  EXPECT_EQ(result["tenantId"], "tid-1");
  EXPECT_EQ(result["uniqueId"], "S");
  EXPECT_EQ(result["fromCache"], false);
  EXPECT_EQ(result["tokenType"], "Bearer");
  EXPECT_EQ(result["correlationId"], "corr");
  // The exact comparison also proves that the refresh token, kept in toStore, does not reach the
  // page through the account object.
  EXPECT_EQ(result["account"], json({{"homeAccountId", "uid.utid"},
                                     {"localAccountId", "uid"},
                                     {"tenantId", "utid"},
                                     {"username", "me@x.test"},
                                     {"name", "me@x.test"},
                                     {"environment", "idp.test"}}));
}

// With neither client_info nor an ID token in the answer, identity, tenant and name all come from
// the known account, and the scopes from the request. Storing an empty refresh token instead of
// "OLD" would make the next renewal impossible.
TEST_F(AcceptTest, RenewalWithoutRefreshTokenKeepsTheStoredOne) {
  const Account known{"client", "u.t", "u", "t", "me@x.test", "Me", "OLD"};
  const auto accepted = accept(json{{"access_token", "AT2"}}, input(&known));
  ASSERT_EQ(codeOf(accepted), "");
  const auto& a = std::get<Accepted>(accepted);
  EXPECT_EQ(a.toStore, known);
  const json result = json::parse(a.result);
  // The key has to be present with a null value: reading an absent key from a const json object is
  // undefined.
  EXPECT_EQ(result["idToken"], nullptr);
  EXPECT_EQ(result["uniqueId"], nullptr);
  EXPECT_EQ(result["tenantId"], "t");
  EXPECT_EQ(result["scopes"], json({"User.Read"}));
  EXPECT_EQ(result["account"]["name"], "Me");
}

// readTokenAnswer lets {"foo":1} through, so accept is where a missing or empty access token is
// caught. With no known account, client_info alone lacks a username and an ID token alone lacks
// the home id; either half by itself is refused.
TEST_F(AcceptTest, AnswersThatSayNothingUsableFail) {
  static const struct {
    json answer;
    const char* message;
  } kCases[] = {
      {json{{"access_token", ""}}, "The token answer has no access token."},
      {json{{"foo", 1}}, "The token answer has no access token."},
      {json{{"access_token", "AT"}, {"client_info", clientInfo("u", "t")}},
       "The token answer does not say whose it is."},
      {json{{"access_token", "AT"}, {"id_token", idToken({{"upn", "me"}})}},
       "The token answer does not say whose it is."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer.dump());
    const auto accepted = accept(c.answer, input());
    ASSERT_EQ(codeOf(accepted), "invalid_response");
    EXPECT_EQ(std::get<AuthError>(accepted).message, c.message);
  }
}

// The tenant becomes a path segment of the identity platform's address, so slashes, question marks
// and spaces must not pass. "localhost" shows that a single word is not enough, although "common"
// is accepted.
TEST(AuthProtocolTest, OnlyUsableTenantsGoIntoAnAddress) {
  static const struct {
    const char* tenant;
    bool usable;
  } kCases[] = {
      {"common", true},
      {"9188040d-6c67-4c5b-b112-36a304b66dad", true},
      {"contoso.onmicrosoft.com", true},
      {"", false},
      {"../../evil", false},
      {"evil.test/x?y", false},
      {"a b.test", false},
      {"localhost", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tenant);
    EXPECT_EQ(isUsableTenant(c.tenant), c.usable);
  }
}

// The scheme is returned without its colon. An empty one, as in "//auth", and one with a space
// count as none.
TEST(AuthProtocolTest, RedirectUriNeedsAScheme) {
  EXPECT_EQ(redirectScheme("msalc://auth"), "msalc");
  EXPECT_EQ(redirectScheme("https://app.test/cb"), "https");
  EXPECT_EQ(redirectScheme("//auth"), std::nullopt);
  EXPECT_EQ(redirectScheme("auth"), std::nullopt);
  EXPECT_EQ(redirectScheme("msal c://auth"), std::nullopt);
}

// For a custom scheme the scheme alone decides, in any case, so another host or path still ends
// the sheet. For https the host, port and path must agree too: a missing port equals 443, host
// case is ignored, the query is not compared, and "/cbx" does not pass as "/cb". A redirect URI
// that merely appears in another address's query does not count.
TEST(AuthProtocolTest, SheetEndsOnlyOnTheRedirectUri) {
  static const struct {
    const char* url;
    const char* redirect;
    bool reaches;
  } kCases[] = {
      {"msalc://auth?code=1", "msalc://auth", true},
      {"MSALC://other/path", "msalc://auth", true},
      {"https://idp.test/common/oauth2/v2.0/authorize?redirect_uri=msalc://auth", "msalc://auth", false},
      {"https://app.test/cb?code=1", "https://app.test/cb", true},
      {"HTTPS://APP.test:443/cb?code=1", "https://app.test/cb", true},
      {"https://app.test/cbx?code=1", "https://app.test/cb", false},
      {"https://evil.test/cb?code=1", "https://app.test/cb", false},
      {"https://app.test:8443/cb", "https://app.test/cb", false},
      {"http://app.test/cb", "https://app.test/cb", false},
      {"about:blank", "msalc://auth", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(reachesRedirectUri(c.url, c.redirect), c.reaches);
  }
}

// The browser sign-in tests compare whole replies in this format, so a change to it breaks them as
// well.
TEST(AuthProtocolTest, BridgeErrorText) {
  EXPECT_EQ(bridgeErrorText("acquireToken", AuthError{"interaction_in_progress", "A sign-in is already in progress."}),
            "[acquireToken] MSAL interaction_in_progress: A sign-in is already in progress.");
}

// Names are written as they stand, so callers must pass only names that need no encoding. A space
// becomes %20 and not "+", and "~" stays bare.
TEST(AuthProtocolTest, FormValuesAreEncodedNamesAreNot) {
  EXPECT_EQ(formBody({{"code", "a+b/c=d&e"}, {"scope", "x y~"}}), "code=a%2Bb%2Fc%3Dd%26e&scope=x%20y~");
}

}  // namespace
}  // namespace veltrix
