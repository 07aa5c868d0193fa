#include "appcore/launch_arguments.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using Args = std::optional<ServerArgs>;

TEST(LaunchArguments, StartServerUrls) {
  static const struct {
    const char* url;
    Args expected;
  } kCases[] = {
      {"quorvaledesktop://startserver?email=a@b.c&port=20110", ServerArgs{"a@b.c", 20110}},
      // Scheme, host and item names compare in any letter case.
      {"QUORVALEDESKTOP://STARTSERVER?EMAIL=Mixed@Case.Org&PORT=20110", ServerArgs{"Mixed@Case.Org", 20110}},
      // Both items are optional.
      {"quorvaledesktop://startserver", ServerArgs{std::nullopt, 0}},
      {"quorvaledesktop://startserver/?port=1", ServerArgs{std::nullopt, 1}},
      // "+" is a plus sign, not a space.
      {"quorvaledesktop://startserver?email=a+tag@b.c", ServerArgs{"a+tag@b.c", 0}},
      // Decoded twice: a doubly encoded at sign arrives as "@".
      {"quorvaledesktop://startserver?email=a%2540b.c", ServerArgs{"a@b.c", 0}},
      {"quorvaledesktop://startserver?email=a%40b.c", ServerArgs{"a@b.c", 0}},
      // A second decoding that fails leaves the once-decoded text.
      {"quorvaledesktop://startserver?email=100%25zz", ServerArgs{"100%zz", 0}},
      // The first item of a name counts; an item without a value is none.
      {"quorvaledesktop://startserver?email=first@x.y&email=second@x.y", ServerArgs{"first@x.y", 0}},
      {"quorvaledesktop://startserver?email&port=5", ServerArgs{std::nullopt, 5}},
      {"quorvaledesktop://startserver?email=", ServerArgs{"", 0}},
      // Ports: decimal with an optional sign, anything else is 0.
      {"quorvaledesktop://startserver?port=x", ServerArgs{std::nullopt, 0}},
      {"quorvaledesktop://startserver?port=", ServerArgs{std::nullopt, 0}},
      {"quorvaledesktop://startserver?port=+20111", ServerArgs{std::nullopt, 20111}},
      {"quorvaledesktop://startserver?port=-1", ServerArgs{std::nullopt, -1}},
      {"quorvaledesktop://startserver?port=20%31", ServerArgs{std::nullopt, 201}},
      {"quorvaledesktop://startserver?port=99999999999999999999", ServerArgs{std::nullopt, 0}},
      {"quorvaledesktop://startserver?email=a@b.c#fragment", ServerArgs{"a@b.c", 0}},
      // Not a start-server URL.
      {"https://startserver?email=a@b.c", std::nullopt},
      {"quorvaledesktop://otherhost?email=a@b.c", std::nullopt},
      {"quorvaledesktop:startserver?email=a@b.c", std::nullopt},
      {"startserver?email=a@b.c", std::nullopt},
      {"--email=a@b.c", std::nullopt},
      {"", std::nullopt},
      // Not a URL at all.
      {"quorvaledesktop://startserver?email=a b@c.d", std::nullopt},
      {"quorvaledesktop://startserver?email=%zz", std::nullopt},
      {"quorvaledesktop://startserver:port?email=a@b.c", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const Args actual = serverArgsFromUrl(c.url);
    ASSERT_EQ(actual.has_value(), c.expected.has_value());
    if (actual) {
      EXPECT_EQ(actual->email, c.expected->email);
      EXPECT_EQ(actual->port, c.expected->port);
    }
  }
}

// Which launch arguments are URLs to hand over: a browser's redirect
// ("msal<client id>://auth?...", an RFC 3986 scheme of any length a MIME type
// allows) is, an option or a path is not.
TEST(LaunchArguments, UrlSchemes) {
  static const struct {
    std::string_view argument;
    std::optional<std::string> scheme;
  } kCases[] = {
      {"quorvaledesktop://startserver", "quorvaledesktop"},
      {"msalc7d1e5f0-4b2a-4c3d-9e8f-0a1b2c3d4e5f://auth?code=c&state=s", "msalc7d1e5f0-4b2a-4c3d-9e8f-0a1b2c3d4e5f"},
      {"MSALClient://auth", "msalclient"},
      {"a+b.c-d:x", "a+b.c-d"},
      {"x:", "x"},
      {"--port=20110", std::nullopt},
      {"--email=a@b.c:1", std::nullopt},
      {"/home/u/file:1", std::nullopt},
      {"relative/path", std::nullopt},
      {"1abc:x", std::nullopt},
      {":x", std::nullopt},
      {"ms al:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(launchUrlScheme(c.argument), c.scheme);
  }
  EXPECT_EQ(launchUrlScheme(std::string(127, 'm') + ":x"), std::string(127, 'm'));
  EXPECT_EQ(launchUrlScheme(std::string(128, 'm') + ":x"), std::nullopt);
}

TEST(LaunchArguments, CommandLine) {
  static const struct {
    std::vector<std::string> arguments;
    ServerArgs expected;
  } kCases[] = {
      {{}, {std::nullopt, 0}},
      {{"new-veltrix"}, {std::nullopt, 0}},
      // The program path is never read as an option.
      {{"--email=a@b.c"}, {std::nullopt, 0}},
      {{"new-veltrix", "--EMAIL=Some.One@Example.COM", "--Port=20110"}, {"Some.One@Example.COM", 20110}},
      {{"new-veltrix", "--email="}, {"", 0}},
      {{"new-veltrix", "--port=abc"}, {std::nullopt, 0}},
      {{"new-veltrix", "--port="}, {std::nullopt, 0}},
      // A later option wins; a URL replaces both values.
      {{"new-veltrix", "--port=1", "--port=2"}, {std::nullopt, 2}},
      {{"new-veltrix", "--email=a@b.c", "--port=20110", "quorvaledesktop://startserver"}, {std::nullopt, 0}},
      {{"new-veltrix", "quorvaledesktop://startserver?email=u@v.w&port=7", "--port=8"}, {"u@v.w", 8}},
      // Other arguments and URLs of other kinds are skipped.
      {{"new-veltrix", "--profile=work", "--no-crash-monitor", "https://example.com", "--email=x@y.z"}, {"x@y.z", 0}},
      {{"new-veltrix", "quorvaledesktop://elsewhere?email=u@v.w", "--port=3"}, {std::nullopt, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const ServerArgs actual = commandLineServerArgs(c.arguments);
    EXPECT_EQ(actual.email, c.expected.email);
    EXPECT_EQ(actual.port, c.expected.port);
  }
}

TEST(LaunchArguments, OwnerAddresses) {
  static const struct {
    std::optional<std::string> address;
    bool valid;
    bool unknown;
  } kCases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {" \t ", false, false},
      {"\xC2\xA0", false, false},  // a no-break space is white space too
      {"unknown", false, true},
      {"UnKnown", false, true},
      {"un\xE2\x84\xAAnown", false, true},  // "unKnown" with a Kelvin sign
      {" unknown ", false, false},          // not valid, and not held back: padded
      {"\nunknown", true, false},           // line breaks are not trimmed
      {"a@b.c", true, false},
      {" a@b.c ", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address.value_or("(none)"));
    EXPECT_EQ(isValidOwnerAddress(c.address), c.valid);
    EXPECT_EQ(isUnknownAddress(c.address), c.unknown);
  }
}

}  // namespace
}  // namespace veltrix
