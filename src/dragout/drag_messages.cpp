/*
 * Builds the scripts that report a drag to the page and settles how a drop counts. Each script is
 * the shared guard followed by an object naming a command, and positions pass through decimalText.
 * An operation from insideOperation can be handed to dragAnswer, which turns it into the final
 * word.
 */
#include "dragout/drag_messages.h"

#include <charconv>
#include <cmath>

namespace veltrix::dragout {

namespace {

// Ends inside an open call, so each script has to close it with ")".
constexpr std::string_view kGuard = "window.__deliverWebMessageObject && window.__deliverWebMessageObject(";

}  // namespace

std::string dragEndScript() { return std::string(kGuard) + "{command:'dndDragEnd'});"; }

std::string dragLeaveScript() { return std::string(kGuard) + "{command:'nativeInsideDragLeave'});"; }

std::string positionScript(std::string_view command, double x, double y, bool altKey) {
  std::string script(kGuard);
  script += "{command:'";
  script += command;
  script += "',x:" + decimalText(x) + ",y:" + decimalText(y) + ",altKey:" + (altKey ? "true" : "false") + "});";
  return script;
}

std::string decimalText(double value) {
  if (!std::isfinite(value)) return "0.0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  // 412 is written as "412" and becomes "412.0", while "120.5" and "1e+300" stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

InsideOperation insideOperation(bool dropValid, bool copyModifier) {
  if (!dropValid) return InsideOperation::none;
  return copyModifier ? InsideOperation::copy : InsideOperation::move;
}

std::string dragAnswer(bool dropped, InsideOperation inside, bool deliveryFailed) {
  if (!dropped) return "none";
  // An inside operation is answered first, so deliveryFailed matters only when there is none.
  switch (inside) {
    case InsideOperation::copy:
      return "copy";
    case InsideOperation::move:
      return "move";
    case InsideOperation::none:
      break;
  }
  return deliveryFailed ? "none" : "copy";
}

HotSpot hotSpot(int width, int height) { return {0.3 * width, 0.45 * height}; }

}  // namespace veltrix::dragout
