// Guards what the client's policy sees of an address: the origin that decides
// whether credentials follow a redirect, and the form of it that may be logged.

#include "net/url_parts.h"

#include <gtest/gtest.h>

namespace veltrix::net {
namespace {

TEST(UrlPartsTest, OriginAndLoggableForm) {
  static constexpr struct {
    const char* url;
    const char* origin;    // "" = not a URL the client accepts
    const char* loggable;
  } kCases[] = {
      {"https://Example.COM/a/b?token=x#frag", "https://example.com:443", "https://example.com/a/b"},
      {"http://127.0.0.1:8080/x?y", "http://127.0.0.1:8080", "http://127.0.0.1:8080/x"},
      {"https://user:secret@host.test/p", "https://host.test:443", "https://host.test/p"},
      {"https://host.test", "https://host.test:443", "https://host.test/"},
      {"https://[::1]:9/", "https://[::1]:9", "https://[::1]:9/"},
      {"ftp://host.test/f", "ftp://host.test:21", "ftp://host.test/f"},
      {"file:///etc/passwd", "", ""},
      {"/relative", "", ""},
      {"not a url", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto parts = parseUrl(c.url);
    if (*c.origin == '\0') {
      EXPECT_EQ(parts, std::nullopt);
      EXPECT_EQ(loggableUrl(c.url), "(invalid URL)");
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->origin(), c.origin);
    EXPECT_EQ(parts->loggable, c.loggable);
    EXPECT_EQ(loggableUrl(c.url), c.loggable);
  }
}

TEST(UrlPartsTest, ResolvesLocations) {
  static constexpr struct {
    const char* location;
    const char* expected;  // "" = refused
  } kCases[] = {
      {"/c?d", "https://h.test/c?d"},
      {"c", "https://h.test/a/c"},
      {"//other.test/x", "https://other.test/x"},
      {"http://other.test:81/", "http://other.test:81/"},
      {"file:///etc/passwd", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    auto parts = resolveUrl("https://h.test/a/b?q", c.location);
    if (*c.expected == '\0') {
      EXPECT_EQ(parts, std::nullopt);
    } else {
      ASSERT_TRUE(parts);
      EXPECT_EQ(parts->url, c.expected);
    }
  }
}

}  // namespace
}  // namespace veltrix::net
