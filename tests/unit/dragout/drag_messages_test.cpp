// The page reads the drag's messages as script text and acts on the drag's
// answer: a wrong number format, a missing guard or an outside drop that
// answers "move" (on which the page may delete its source) are real faults.
#include "dragout/drag_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrix::dragout {
namespace {

TEST(DragMessages, ScriptsAreGuardedAndExact) {
  EXPECT_EQ(dragEndScript(),
            "window.__deliverWebMessageObject && window.__deliverWebMessageObject({command:'dndDragEnd'});");
  EXPECT_EQ(dragLeaveScript(),
            "window.__deliverWebMessageObject && "
            "window.__deliverWebMessageObject({command:'nativeInsideDragLeave'});");
  EXPECT_EQ(positionScript("nativeInsideDragOver", 412, 120.5, false),
            "window.__deliverWebMessageObject && "
            "window.__deliverWebMessageObject({command:'nativeInsideDragOver',x:412.0,y:120.5,altKey:false});");
  EXPECT_EQ(positionScript("nativeInsideDrop", 0, 0, true),
            "window.__deliverWebMessageObject && "
            "window.__deliverWebMessageObject({command:'nativeInsideDrop',x:0.0,y:0.0,altKey:true});");
}

TEST(DragMessages, NumbersAreShortestRoundTripWithAFraction) {
  static const struct {
    double value;
    const char* text;
  } kCases[] = {
      {412, "412.0"},   {120.5, "120.5"}, {0.1, "0.1"},    {-3, "-3.0"},
      {1e21, "1e+21"},  {0, "0.0"},       {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0"}, {std::numeric_limits<double>::infinity(), "0.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimalText(c.value), c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(decimalText(c.value)), c.value);
    }
  }
}

TEST(DragMessages, AnswerOfAnEndedDrag) {
  static const struct {
    bool dropped;
    InsideOperation inside;
    bool deliveryFailed;
    const char* answer;
  } kCases[] = {
      // Refused, cancelled or failed drags.
      {false, InsideOperation::none, false, "none"},
      {false, InsideOperation::move, false, "none"},
      // Outside: always a copy, unless the files could not be handed over.
      {true, InsideOperation::none, false, "copy"},
      {true, InsideOperation::none, true, "none"},
      // Inside: what the catcher took.
      {true, InsideOperation::move, false, "move"},
      {true, InsideOperation::copy, false, "copy"},
      {true, InsideOperation::move, true, "move"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.answer) + (c.dropped ? " dropped" : "") + (c.deliveryFailed ? " failed" : ""));
    EXPECT_EQ(dragAnswer(c.dropped, c.inside, c.deliveryFailed), c.answer);
  }
  EXPECT_EQ(insideOperation(false, false), InsideOperation::none);
  EXPECT_EQ(insideOperation(false, true), InsideOperation::none);
  EXPECT_EQ(insideOperation(true, false), InsideOperation::move);
  EXPECT_EQ(insideOperation(true, true), InsideOperation::copy);
}

TEST(DragMessages, HotSpotSitsAtThirtyAndFortyFivePercent) {
  static const struct {
    int width, height;
    double x, y;
  } kCases[] = {{92, 112, 27.6, 50.4}, {107, 107, 32.1, 48.15}, {118, 118, 35.4, 53.1}, {260, 200, 78.0, 90.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const HotSpot hot = hotSpot(c.width, c.height);
    EXPECT_DOUBLE_EQ(hot.x, c.x);
    EXPECT_DOUBLE_EQ(hot.y, c.y);
  }
}

}  // namespace
}  // namespace veltrix::dragout
