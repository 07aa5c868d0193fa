#pragma once

#include <string>
#include <string_view>

namespace veltrix::dragout {

// What a drag-out tells the page, and how its outcome is decided. Pure
// functions; callable from any thread.

// The page messages, each a script that calls window.__deliverWebMessageObject
// when the page has it and does nothing otherwise.
std::string dragEndScript();
std::string dragLeaveScript();
// "nativeInsideDragOver" or "nativeInsideDrop" with the position in the web
// view (x from its left edge, y from its top edge) and whether the copy
// modifier is held.
std::string positionScript(std::string_view command, double x, double y, bool altKey);

// The shortest decimal text that reads back to `value`, always with a
// fractional part or an exponent ("412.0", "120.5", "1e+300"); "0.0" for a
// value that is not finite.
std::string decimalText(double value);

// The operation a drop inside the window gets: none unless the page allowed
// it; copy with the copy modifier held, else move.
enum class InsideOperation { none, copy, move };
InsideOperation insideOperation(bool dropValid, bool copyModifier);

// The answer of an ended drag. `dropped`: the drag reached a target that
// took the drop (not refused, cancelled or failed). `inside`: the operation
// of a drop on our own window, none for any other target. `deliveryFailed`:
// a target outside asked for the files and could not be given them. A drop
// outside the window is always a copy, whatever the target chose.
std::string dragAnswer(bool dropped, InsideOperation inside, bool deliveryFailed);

// Where the pointer sits on a drag picture of that size (logical pixels from
// its top left corner): 30 % of the width, 45 % of the height.
struct HotSpot {
  double x = 0;
  double y = 0;
};
HotSpot hotSpot(int width, int height);

}  // namespace veltrix::dragout
