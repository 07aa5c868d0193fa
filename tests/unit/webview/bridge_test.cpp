/*
 * Checks both directions of the page bridge. Text posted by the page goes through readPageMessage
 * and then parsePageCommand, which yields a command name, one args object and an optional callback
 * id, or nothing. In the other direction, scripts are built from templates whose @@NAME@@ marks
 * are replaced by values. The tests are tables or plain searches in the finished script, so they
 * depend on its exact spacing.
 */
#include "webview/bridge_script.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix {
namespace {

// Only a missing or non-text command, or a message that is no object, refuses the message. Other
// wrong types are dropped and the command goes on: args of [1] count as no args, and a callback id
// of 7 as no id. Top-level keys other than command, args and callbackId are folded into args,
// where a key already in args wins: x 1 in args beats x 9 outside, and y 2 is added.
TEST(ParsePageCommand, SplitsAndFoldsTheMessage) {
  using nlohmann::json;
  static const struct {
    const char* name;
    const char* body;
    bool accepted;
    const char* command;
    const char* args;
    std::optional<std::string> callbackId;
  } kCases[] = {
      {"plain", R"({"command":"maximize","args":{"a":1},"callbackId":"cb_1"})", true, "maximize", R"({"a":1})", "cb_1"},
      {"no command", R"({"args":{},"callbackId":"cb_1"})", false, "", "{}", std::nullopt},
      {"command not text", R"({"command":5,"callbackId":"cb_1"})", false, "", "{}", std::nullopt},
      {"not an object", R"(["command"])", false, "", "{}", std::nullopt},
      {"args not an object", R"({"command":"c","args":[1],"x":2})", true, "c", R"({"x":2})", std::nullopt},
      {"top-level keys folded", R"({"command":"moveTo","x":1,"y":2})", true, "moveTo", R"({"x":1,"y":2})",
       std::nullopt},
      {"args win over top level", R"({"command":"c","args":{"x":1},"x":9,"y":2})", true, "c", R"({"x":1,"y":2})",
       std::nullopt},
      {"callback id not text", R"({"command":"c","callbackId":7})", true, "c", "{}", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parsePageCommand(json::parse(c.body));
    ASSERT_EQ(parsed.has_value(), c.accepted);
    // For refused rows the expected command, args and id are never compared.
    if (!parsed) continue;
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->args, json::parse(c.args));
    EXPECT_EQ(parsed->callbackId, c.callbackId);
  }
}

TEST(ParsePageCommand, MessagesNestedDeeperThanAnyCommandAreDropped) {
  // What the page posts is read as the host reads it; a page (or a web
  // process that no longer runs our extension) can post any text it likes.
  using nlohmann::json;
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  // This depth must still pass. The message wraps it in two more objects, so a depth limit in the
  // reader needs room above 60.
  const std::string nested = test::nestedJson(60, "1");
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } kCases[] = {
      {"deep arguments", R"({"command":"c","args":{"a":)" + deep + "}}", false},
      {"deep folded key", R"({"command":"c","a":)" + deep + "}", false},
      {"deep callback id", R"({"command":"c","callbackId":)" + deep + "}", false},
      {"deep and unclosed", R"({"command":"c","args":)" + std::string(test::kHostileJsonDepth, '['), false},
      {"arguments nested as commands nest them", R"({"command":"c","args":{"a":)" + nested + "}}", true},
      {"not JSON", "{command", false},
      {"text", R"("c")", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto message = readPageMessage(c.text);
    // Either step may refuse. The row "text" is valid JSON but no object, so the test does not
    // care which of the two drops it.
    const auto command = message ? parsePageCommand(*message) : std::nullopt;
    ASSERT_EQ(command.has_value(), c.accepted);
    if (command) {
      // The expected text is fixed to the one accepted row; another accepted row with other
      // arguments would fail here.
      EXPECT_EQ(command->args.dump(), R"({"a":)" + nested + "}");
    }
  }
}

TEST(BridgeScripts, WriteTheirValuesAsLiterals) {
  // The quote must be escaped or it would end the literal. The closing script tag stays as it is.
  const std::string script = bridgeInitScript("1.2\"</script>", true, true);
  EXPECT_NE(script.find(R"(var VERSION = "1.2\"</script>";)"), std::string::npos);
  EXPECT_NE(script.find("var BROKER = true;"), std::string::npos);
  EXPECT_NE(bridgeInitScript("1", false, false).find("var BROKER = false;"), std::string::npos);
  EXPECT_NE(script.find("var DRAGOUT = true;"), std::string::npos);
  // With the second argument true and the third false, this shows that DRAGOUT follows the third.
  EXPECT_NE(bridgeInitScript("1", true, false).find("var DRAGOUT = false;"), std::string::npos);
  EXPECT_NE(script.find("window.__QUORVALE_PLATFORM__ = 'linux';"), std::string::npos);

  const std::string capture = consoleCaptureScript({"log", "error"});
  EXPECT_NE(capture.find(R"(["log", "error"].forEach)"), std::string::npos);

  // Every mark of the shipped scripts is filled.
  for (const std::string& filled : {script, capture, titleButtonsScript(32)}) {
    // A mark left over would still contain its @@ signs. Only the start of the script is printed
    // on failure.
    EXPECT_EQ(filled.find("@@"), std::string::npos) << filled.substr(0, 200);
  }
  EXPECT_NE(titleButtonsScript(32).find("var height = 32;"), std::string::npos);
}

// Inserted values are not searched again, so a value that looks like a mark comes out unchanged.
// In "marks side by side", X becomes @@Y@@ and stays so, while the real Y mark after it becomes 2.
TEST(BridgeScripts, MarksAreFilledInOnePass) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string out;
  };
  const Case kCases[] = {
      {"every mark of a name", "a @@X@@ b @@X@@", "a 1 b 1"},
      {"a value is not read for marks", "@@X@@ @@Y@@", "@@Y@@ 2"},
      {"an unknown mark stays", "@@Z@@ @@X@@", "@@Z@@ @@Y@@"},
      {"an unclosed mark stays", "x @@X", "x @@X"},
      {"marks side by side", "@@X@@@@Y@@", "@@Y@@2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The value of X depends on the first letter of the row's name: "1" for a name starting with
    // e, "@@Y@@" for the others. Renaming a row can therefore change its input.
    EXPECT_EQ(fillPageScript(c.text, {{"X", c.name[0] == 'e' ? "1" : "@@Y@@"}, {"Y", "2"}}), c.out);
  }
}

}  // namespace
}  // namespace veltrix
