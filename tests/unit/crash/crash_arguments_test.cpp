/*
 * Checks the text contract between the application and its crash monitor process: how the
 * monitor's command line is built and read back, which switches and settings turn monitoring on or
 * tune it, and how signal numbers become words. Most tests walk a table of inputs and name the
 * current row with SCOPED_TRACE, so a failure shows which input caused it. The builder is also run
 * into the parser, because the two must agree on the pid, the state path and the "--" separator.
 */
#include "crash/crash_arguments.h"

#include <gtest/gtest.h>

#include <csignal>

#include "crash/crash_monitor.h"

namespace veltrix {
namespace {
using namespace crash_arguments;
using Args = std::vector<std::string>;

TEST(CrashArgumentsTest, MonitorRole) {
  struct Case {
    const char* name;
    Args arguments;
    // Kept apart from `parses`: a malformed value such as "--crash-monitor=42" still marks the
    // process as a monitor, only one without usable arguments. It must not be taken for a normal
    // start of the application.
    bool isMonitor;
    bool parses;
    pid_t pid;
    std::string statePath;
    bool restartAllowed;
    Args appArguments;
  };
  // The pid must be a positive number that fits a signed 32-bit value: 2147483647 is accepted,
  // while 2147483648 is refused instead of wrapping to a negative pid. In rows that do not parse,
  // the values after `parses` are fillers that the loop does not compare.
  const Case kCases[] = {
      {"no arguments", {"app"}, false, false, 0, "", true, {}},
      {"an application argument", {"app", "--email=a@b.c"}, false, false, 0, "", true, {}},
      {"letter case counts", {"app", "--Crash-Monitor=5:/s"}, false, false, 0, "", true, {}},
      {"third position is not the role", {"app", "x", "--crash-monitor=5:/s"}, false, false, 0, "", true, {}},
      {"plain", {"app", "--crash-monitor=42:/data/Crashes/monitor-42.state"}, true, true, 42,
       "/data/Crashes/monitor-42.state", true, {}},
      {"only the first colon splits", {"app", "--crash-monitor=42:/a:b/c:d"}, true, true, 42, "/a:b/c:d", true, {}},
      {"plus sign", {"app", "--crash-monitor=+7:/s"}, true, true, 7, "/s", true, {}},
      {"largest pid", {"app", "--crash-monitor=2147483647:/s"}, true, true, 2147483647, "/s", true, {}},
      {"no colon", {"app", "--crash-monitor=42"}, true, false, 0, "", true, {}},
      {"empty pid", {"app", "--crash-monitor=:/s"}, true, false, 0, "", true, {}},
      {"not a number", {"app", "--crash-monitor=4x:/s"}, true, false, 0, "", true, {}},
      {"zero", {"app", "--crash-monitor=0:/s"}, true, false, 0, "", true, {}},
      {"negative", {"app", "--crash-monitor=-3:/s"}, true, false, 0, "", true, {}},
      {"beyond 32 bits", {"app", "--crash-monitor=2147483648:/s"}, true, false, 0, "", true, {}},
      {"far beyond 64 bits", {"app", "--crash-monitor=99999999999999999999999:/s"}, true, false, 0, "", true, {}},
      {"a space", {"app", "--crash-monitor= 4:/s"}, true, false, 0, "", true, {}},
      {"options and app arguments", {"app", "--crash-monitor=9:/s", "--no-restart", "--", "--port=1", "x"}, true, true,
       9, "/s", false, {"--port=1", "x"}},
      {"no separator: no app arguments", {"app", "--crash-monitor=9:/s", "--port=1"}, true, true, 9, "/s", true, {}},
      {"--no-restart after -- belongs to the app", {"app", "--crash-monitor=9:/s", "--", "--no-restart"}, true, true,
       9, "/s", true, {"--no-restart"}},
      {"only the first -- separates", {"app", "--crash-monitor=9:/s", "--", "a", "--", "b"}, true, true, 9, "/s", true,
       {"a", "--", "b"}},
      {"options are compared exactly", {"app", "--crash-monitor=9:/s", "--NO-RESTART", "--"}, true, true, 9, "/s",
       true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto role = parseMonitorRole(c.arguments);
    EXPECT_EQ(role.isMonitor, c.isMonitor);
    // ASSERT rather than EXPECT, because the lines below read through the optional, which is
    // undefined when it is empty.
    ASSERT_EQ(role.arguments.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(role.arguments->pid, c.pid);
    EXPECT_EQ(role.arguments->statePath, c.statePath);
    EXPECT_EQ(role.arguments->restartAllowed, c.restartAllowed);
    EXPECT_EQ(role.arguments->appArguments, c.appArguments);
  }
}

// Crash options are dropped whatever their letter case, so they are not handed on to a restarted
// application. "--after-crashy" stays, since it lacks the "=" that ends the option's prefix. The
// first element of `app` is the executable and is not repeated after "--".
TEST(CrashArgumentsTest, MonitorCommandLineLeavesOutCrashArguments) {
  const Args app{"/usr/bin/app",   "--port=5",        "--After-Crash=/r", "--CRASH-TEST=av",
                 "--crash-test=x", "--after-crashy",  "--Profile=Work"};
  EXPECT_EQ(monitorCommandLine("/usr/bin/app", 77, "/d/Crashes/monitor-77.state", app),
            (Args{"/usr/bin/app", "--crash-monitor=77:/d/Crashes/monitor-77.state", "--", "--port=5",
                  "--after-crashy", "--Profile=Work"}));
  // And it parses back.
  auto role = parseMonitorRole(monitorCommandLine("/x", 77, "/s:t", {"/x", "a"}));
  // The state path "/s:t" holds a colon of its own, so the round trip works only if the parser
  // splits at the first one.
  ASSERT_TRUE(role.arguments);
  EXPECT_EQ(role.arguments->statePath, "/s:t");
  EXPECT_EQ(role.arguments->appArguments, Args{"a"});
}

TEST(CrashArgumentsTest, OptionValues) {
  struct Case {
    const char* name;
    Args arguments;
    // An optional, so that a missing option and one with an empty value stay distinct.
    std::optional<std::string> value;
  };
  const Case kCases[] = {
      {"absent", {"app", "--port=1"}, std::nullopt},
      {"value keeps its letter case", {"app", "--after-crash=/Home/R"}, "/Home/R"},
      {"prefix in capitals", {"app", "--AFTER-CRASH=/x"}, "/x"},
      {"empty value counts as present", {"app", "--after-crash="}, ""},
      {"the first one wins", {"app", "--after-crash=/1", "--after-crash=/2"}, "/1"},
      {"the executable is not an option", {"--after-crash=/exe"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optionValue(c.arguments, kAfterCrashPrefix), c.value);
  }
}

// The switch is matched as a whole argument without regard to case, so a longer word or an added
// "=1" does not count. The setting is stricter: of the values tried, just the exact text "0"
// disables the monitor, and "00" or "0 " leave it on.
TEST(CrashArgumentsTest, MonitorSwitches) {
  EXPECT_TRUE(hasNoCrashMonitor({"app", "--NO-CRASH-MONITOR"}));
  EXPECT_TRUE(hasNoCrashMonitor({"app", "--no-crash-monitor"}));
  EXPECT_FALSE(hasNoCrashMonitor({"app", "--no-crash-monitor=1"}));
  EXPECT_FALSE(hasNoCrashMonitor({"app", "--no-crash-monitors"}));

  EXPECT_TRUE(monitorEnabled(std::nullopt));
  EXPECT_FALSE(monitorEnabled("0"));
  for (const char* on : {"1", "00", "no", "false", " 0", "0 "}) {
    SCOPED_TRACE(on);
    EXPECT_TRUE(monitorEnabled(std::string(on)));
  }
}

// Text that is not a whole number in range falls back to 60, while 0 is a valid result of its own
// and turns hang detection off. "-0" therefore gives 0 but "-5" gives 60. 18446744073709551615 is
// the largest 64-bit value; one more falls back instead of wrapping to 0.
TEST(CrashArgumentsTest, HangLimit) {
  static constexpr struct {
    const char* setting;  // nullptr: absent
    std::uint64_t seconds;
  } kCases[] = {
      {nullptr, 60}, {"", 60},       {"0", 0},   {"+30", 30},     {"-0", 0},   {"-5", 60},
      {"abc", 60},   {"12s", 60},    {" 5", 60}, {"+", 60},       {"007", 7},  {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 60},  {"1.5", 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting ? c.setting : "(absent)");
    // The null pointer is turned into an empty optional by hand, since building a std::string from
    // it would be undefined.
    EXPECT_EQ(hangLimitSeconds(c.setting ? std::optional<std::string>(c.setting) : std::nullopt), c.seconds);
  }
}

// A number without a description of its own still gets a printable name, and zero and negative
// numbers take the same path.
TEST(CrashArgumentsTest, SignalDescriptions) {
  static constexpr struct {
    int signal;
    const char* kind;
    const char* name;
  } kCases[] = {
      {SIGSEGV, "access violation", "SIGSEGV"}, {SIGBUS, "access violation", "SIGBUS"},
      {SIGILL, "runtime trap", "SIGILL"},       {SIGTRAP, "runtime trap", "SIGTRAP"},
      {SIGFPE, "arithmetic fault", "SIGFPE"},   {SIGABRT, "abort()", "SIGABRT"},
      {10, "unhandled exception", "signal 10"}, {0, "unhandled exception", "signal 0"},
      {-1, "unhandled exception", "signal -1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signal);
    auto d = CrashMonitor::describe(c.signal);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.name, c.name);
  }
}

}  // namespace
}  // namespace veltrix
