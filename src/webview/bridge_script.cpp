/*
 * Builds the scripts that go into the page and reads the messages that come back. Whole scripts
 * are templates completed by fillPageScript, which inserts values unescaped, so the callers here
 * first turn each one into script text. On the way in, readPageMessage turns text into a JSON
 * object, and parsePageCommand splits such an object into command, arguments and callback id. No
 * state is kept between calls.
 */
#include "webview/bridge_script.h"

#include <algorithm>

#include "foundation/bounded_json.h"
#include "foundation/script_literal.h"
#include "webview/page_script_texts.h"

namespace veltrix {
namespace {

constexpr int kMaxMessageDepth = 64;

}  // namespace

std::string fillPageScript(std::string_view text, std::initializer_list<ScriptValue> values) {
  // One pass from left to right: a value is never read again for marks.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find("@@"); at != std::string_view::npos; at = text.find("@@", from)) {
    const auto close = text.find("@@", at + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(at + 2, close - at - 2);
    const auto value = std::find_if(values.begin(), values.end(), [name](const auto& v) { return v.first == name; });
    // An unknown name gives up only its opening "@@", because its closing one may open a real
    // mark. In "@@X@@VERSION@@" the search resumes at 2, finds the next mark at 3 and still
    // replaces VERSION, giving "@@X" and the value.
    if (value == values.end()) {
      out.append(text.substr(from, at + 2 - from));
      from = at + 2;
      continue;
    }
    out.append(text.substr(from, at - from));
    out.append(value->second);
    from = close + 2;
  }
  out.append(text.substr(from));
  return out;
}

std::string bridgeInitScript(std::string_view version, bool brokerSupported, bool dragOutSupported) {
  return fillPageScript(kBridgeScriptText, {{"VERSION", jsonStringLiteral(version)},
                                            {"BROKER", brokerSupported ? "true" : "false"},
                                            {"DRAGOUT", dragOutSupported ? "true" : "false"}});
}

std::string titleButtonsScript(int standardHeight, const TitleButtonNames& names) {
  const nlohmann::json table = {{"close", names.close}, {"minimize", names.minimize}, {"maximize", names.maximize}};
  return fillPageScript(kTitleButtonsScriptText,
                        {{"HEIGHT", std::to_string(standardHeight)}, {"NAMES", scriptValueLiteral(table)}});
}

std::string titleButtonsPlacement(int height, bool hidden) {
  // The "&&" guard makes this a no-op in a document that has not defined the function.
  return "window.__nativeTitleButtons && window.__nativeTitleButtons(" + std::to_string(height) + ", " +
         (hidden ? "true" : "false") + ");";
}

std::string consoleCaptureScript(const std::vector<std::string>& levels) {
  std::string list = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) list += ", ";
    list += jsonStringLiteral(levels[i]);
  }
  list += "]";
  return fillPageScript(kConsoleCaptureScriptText, {{"LEVELS", list}});
}

std::optional<PageCommand> parsePageCommand(const nlohmann::json& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto command = body.find("command");
  if (command == body.end() || !command->is_string()) {
    return std::nullopt;
  }
  PageCommand out;
  out.command = command->get<std::string>();
  // An "args" of another type is dropped, not folded in: the loop below skips that key whatever it
  // holds.
  if (const auto args = body.find("args"); args != body.end() && args->is_object()) {
    out.args = *args;
  }
  if (const auto id = body.find("callbackId"); id != body.end() && id->is_string()) {
    out.callbackId = id->get<std::string>();
  }
  for (const auto& [key, value] : body.items()) {
    if (key == "command" || key == "args" || key == "callbackId") {
      continue;
    }
    // "args" wins over a top-level key of the same name: {"command": "c", "args": {"a": 1}, "a":
    // 2, "b": 3} yields the arguments {"a": 1, "b": 3}.
    if (!out.args.contains(key)) {
      out.args[key] = value;
    }
  }
  return out;
}

std::optional<nlohmann::json> readPageMessage(std::string_view text) {
  auto message = parseBoundedJson(text, JsonLimits::depthOnly(kMaxMessageDepth)).value;
  // Valid JSON such as an array or a bare number parses, yet is refused here.
  if (!message || !message->is_object()) return std::nullopt;
  return message;
}

}  // namespace veltrix
