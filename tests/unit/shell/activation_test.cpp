// Guards what a launch hands the running instance to bring its window
// forward: the managed switch of the pages' notifications, the tokens a peer
// may put into a window property or a startup message (nothing but a short
// printable word), the time an X11 startup id carries, and the hand-off's
// platform data, which any process of the session may send.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "appcore/activation.h"
#include "appcore/page_notifications_setting.h"
#include "shell/single_instance_bus.h"

namespace veltrix {
namespace {

TEST(ActivationTest, TokensArePrintableWordsOfBoundedLength) {
  static const struct {
    std::string token;
    bool accepted;
  } kCases[] = {
      {"gnome-shell/Files/2345-0-host_TIME123456", true},
      {"_TIME99", true},
      {"2f6e0a6c-1f4b-4bb5-9d1a-3c0d6c9e8a11", true},
      {"", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      // A space or a quote would end a field of the startup message; a
      // newline or a NUL would end the message itself.
      {"id with space", false},
      {"id\"quoted", true},
      {"id\nremove: ID=other", false},
      {std::string("id\0tail", 7), false},
      {"caf\xC3\xA9", false},
      {"tab\tid", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(checkedActivationToken(c.token).has_value(), c.accepted);
  }
}

TEST(ActivationTest, StartupIdTime) {
  static constexpr struct {
    const char* token;
    std::uint32_t time;
  } kCases[] = {
      {"launcher-12-host-app-0_TIME4242", 4242},
      {"_TIME1", 1},
      {"a_TIME1_TIME77", 77},
      {"no-time", 0},
      {"x_TIME", 0},
      {"x_TIME12abc", 0},
      {"x_TIME-5", 0},
      {"x_TIME4294967296", 0},  // past 32 bits
      {"x_TIME4294967295", 4294967295u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(startupIdTime(c.token), c.time);
  }
}

TEST(ActivationTest, PlatformDataRoundTripsAndDropsWhatIsNotAToken) {
  static const struct {
    Activation sent;
    Activation received;
  } kCases[] = {
      {{"startup_TIME12", 0}, {"startup_TIME12", 0}},
      {{"", 31337}, {"", 31337}},
      {{"tok", 9}, {"tok", 9}},
      {{}, {}},
      {{"bad token", 5}, {"", 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent.token);
    g_autoptr(GVariant) data = g_variant_ref_sink(activationPlatformData(c.sent));
    EXPECT_EQ(activationFromPlatformData(data), c.received);
  }
}

TEST(ActivationTest, ForeignPlatformDataGivesNothingItShouldNot) {
  // What another process of the session may send in place of ours.
  static constexpr struct {
    const char* text;
    const char* token;
    std::uint32_t time;
  } kCases[] = {
      {"@a{sv} {}", "", 0},
      {"{'activation-token': <42>, 'user-time': <'now'>}", "", 0},
      {"{'activation-token': <'a\\nb'>}", "", 0},
      {"{'activation-token': <'ok'>, 'user-time': <uint32 7>, 'other': <true>}", "ok", 7},
      {"{'user-time': <int64 -1>}", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) data = g_variant_parse(G_VARIANT_TYPE_VARDICT, c.text, nullptr, nullptr, &error);
    ASSERT_NE(data, nullptr) << error->message;
    const Activation got = activationFromPlatformData(data);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.time, c.time);
  }
  g_autoptr(GVariant) notADictionary = g_variant_ref_sink(g_variant_new_string("activation-token"));
  EXPECT_TRUE(activationFromPlatformData(notADictionary).empty());
  EXPECT_TRUE(activationFromPlatformData(nullptr).empty());
}

TEST(ActivationTest, PageNotificationsSetting) {
  static const struct {
    std::optional<std::string> value;
    bool allowed;
    bool problem;
  } kCases[] = {
      {std::nullopt, true, false},
      {"allow", true, false},
      {" Allow ", true, false},
      {"deny", false, false},
      {"DENY", false, false},
      // Not understood: the administrator meant to change the default.
      {"off", false, true},
      {"", false, true},
      {"allowed", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    std::string problem;
    EXPECT_EQ(pageNotificationsAllowed(c.value, &problem), c.allowed);
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
  }
}

}  // namespace
}  // namespace veltrix
