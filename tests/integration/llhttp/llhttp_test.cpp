// The server's request parser is llhttp built from the distribution's sources;
// this checks that the library is wired in and parses a request end to end.
#include <llhttp.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Seen {
  std::string url;
  std::string body;
  bool complete = false;
};

TEST(LlhttpTest, ParsesChunkedRequest) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_url = [](llhttp_t* p, const char* at, size_t len) {
    static_cast<Seen*>(p->data)->url.append(at, len);
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, size_t len) {
    static_cast<Seen*>(p->data)->body.append(at, len);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    static_cast<Seen*>(p->data)->complete = true;
    return 0;
  };
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  Seen seen;
  parser.data = &seen;
  const std::string request =
      "POST /api/auth/register?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ASSERT_EQ(llhttp_execute(&parser, request.data(), request.size()), HPE_OK);
  EXPECT_EQ(llhttp_get_method(&parser), HTTP_POST);
  EXPECT_EQ(seen.url, "/api/auth/register?x=1");
  EXPECT_EQ(seen.body, "hello world");
  EXPECT_TRUE(seen.complete);
}

}  // namespace
