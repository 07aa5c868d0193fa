// The page's payloads are decoded strictly: a wrong type anywhere must refuse
// the whole payload, never decode into a half-filled value.
#include "clipboard/clipboard_item.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;

TEST(ClipboardPayloadTest, DecodesOnlyWellTypedPayloads) {
  static constexpr struct {
    const char* text;
    bool decodes;
  } kCases[] = {
      {R"({"items": []})", true},
      {R"({})", false},
      {R"({"items": null})", false},
      {R"({"items": {}})", false},
      {R"({"items": [], "unknown": 1, "other": {"x": []}})", true},
      {R"({"items": [], "operation": "copy"})", true},
      {R"({"items": [], "operation": "cut"})", true},
      {R"({"items": [], "operation": null})", true},
      {R"({"items": [], "operation": "move"})", false},
      {R"({"items": [], "operation": "Copy"})", false},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 1}]})", true},
      {R"({"items": [{"kind": "File", "name": "a.txt", "size": 1}]})", false},
      {R"({"items": [{"kind": "folder", "name": "A", "size": 0}]})", true},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": "1"}]})", false},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 1.5}]})", false},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 2.0}]})", true},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 9223372036854775807}]})", true},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 9223372036854775808}]})", false},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": -9223372036854775808}]})", true},
      {R"({"items": [{"kind": "file", "name": "a.txt", "size": 1e300}]})", false},
      {R"({"items": [{"kind": "file", "name": "a.txt"}]})", false},
      {R"({"items": [{"kind": "file", "size": 1}]})", false},
      {R"({"items": [{"kind": "file", "name": null, "size": 1}]})", false},
      {R"({"items": [{"kind": "file", "name": 5, "size": 1}]})", false},
      {R"({"items": [{"kind": "file", "name": "a", "size": 1, "downloadUrl": null}]})", true},
      {R"({"items": [{"kind": "file", "name": "a", "size": 1, "downloadUrl": 7}]})", false},
      {R"({"items": [{"kind": "file", "name": "a", "size": 1, "address": []}]})", false},
      {R"({"items": [{"kind": "file", "name": "a", "size": 1, "modified": {}}]})", false},
      {R"({"items": [{"kind": "file", "name": "a", "size": 1}, 3]})", false},
      {R"({"items": [], "tokensByAddress": {"https://x": "t"}})", true},
      {R"({"items": [], "tokensByAddress": {"https://x": 1}})", false},
      {R"({"items": [], "tokensByAddress": []})", false},
      {R"({"items": [], "tokensByAddress": null})", true},
      {R"({"items": [], "sourceLocationUrl": "https://x/y"})", true},
      {R"({"items": [], "sourceLocationUrl": 1})", false},
      {R"({"items": [], "internalJson": "{}"})", true},
      {R"({"items": [], "internalJson": {}})", false},
      {R"({"ITEMS": []})", false},
      {R"([])", false},
      {R"("items")", false},
      {R"({"items": [])", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClipboardWritePayload::decode(c.text).has_value(), c.decodes);
  }
}

TEST(ClipboardPayloadTest, KeepsEveryFieldAsSent) {
  auto payload = ClipboardWritePayload::decode(R"({
      "operation": "cut", "sourceLocationUrl": "https://s/x", "internalJson": "{\"a\":1}",
      "tokensByAddress": {"https://a/1": "T1"},
      "items": [{"kind": "file", "name": "A/x.txt", "size": 12, "downloadUrl": "https://d/1",
                 "address": "https://a/1", "modified": "2024-05-01T12:30:45Z"},
                {"kind": "folder", "name": "A", "size": 0}]})");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->operation, ClipboardOperation::cut);
  EXPECT_EQ(payload->sourceLocationUrl, "https://s/x");
  EXPECT_EQ(payload->internalJson, "{\"a\":1}");
  EXPECT_EQ(payload->tokensByAddress.at("https://a/1"), "T1");
  ASSERT_EQ(payload->items.size(), 2u);
  EXPECT_EQ(payload->items[0].name, "A/x.txt");
  EXPECT_EQ(payload->items[0].size, 12);
  EXPECT_EQ(payload->items[0].downloadUrl, "https://d/1");
  EXPECT_EQ(payload->items[0].modified, "2024-05-01T12:30:45Z");
  EXPECT_EQ(payload->items[1].kind, ClipboardItem::Kind::folder);
  EXPECT_FALSE(payload->items[1].downloadUrl);
}

TEST(ClipboardPayloadTest, RefusesDeepNestingWithoutBuildingIt) {
  std::string deep = R"({"items": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(ClipboardWritePayload::decode(deep));
}

TEST(ClipboardPayloadTest, PayloadsAndMarkersNestedAsDeepAsAnAttackerLikesAreRefused) {
  // The add-in posts payloads; any program of the session can put a marker on
  // the clipboard.
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"payload items", R"({"items":)" + deep + "}"},
      {"payload member", R"({"items":[],"tokensByAddress":{"a":)" + deep + "}}"},
      {"payload, unclosed", R"({"items":)" + std::string(test::kHostileJsonDepth, '[')},
      {"marker items", R"({"internalJson":"","operation":"copy","writeId":"W","items":)" + deep + "}"},
      {"marker member", R"({"internalJson":"","operation":"copy","writeId":"W","items":[],"x":)" + deep + "}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    EXPECT_FALSE(ClipboardWritePayload::decode(c.text, &problem));
    EXPECT_FALSE(InternalClipboardMarker::decode(c.text));
  }
}

TEST(ClipboardItemTest, WritesOptionalFieldsOnlyWhenPresent) {
  ClipboardItem bare{ClipboardItem::Kind::folder, "A", 0, {}, {}, {}};
  EXPECT_EQ(bare.toJson(), (json{{"kind", "folder"}, {"name", "A"}, {"size", 0}}));
  ClipboardItem full{ClipboardItem::Kind::file, "A/x", 3, "https://d", "https://a", "2024-01-01T00:00:00Z"};
  EXPECT_EQ(full.toJson(), (json{{"kind", "file"},
                                 {"name", "A/x"},
                                 {"size", 3},
                                 {"downloadUrl", "https://d"},
                                 {"address", "https://a"},
                                 {"modified", "2024-01-01T00:00:00Z"}}));
  EXPECT_EQ(ClipboardItem::fromJson(full.toJson()), full);
}

TEST(InternalClipboardMarkerTest, RoundTripsAndRefusesIncompleteMarkers) {
  InternalClipboardMarker marker{"", ClipboardOperation::cut, {{ClipboardItem::Kind::file, "a", 1, {}, {}, {}}},
                                 "0F6D6B2C-3E0B-4A55-9D7B-1F1D2E3C4B5A"};
  const std::string text = marker.encode();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = InternalClipboardMarker::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->internalJson, "");
  EXPECT_EQ(back->operation, ClipboardOperation::cut);
  EXPECT_EQ(back->items, marker.items);
  EXPECT_EQ(back->writeId, marker.writeId);

  static constexpr const char* kBroken[] = {
      R"({"internalJson": "", "operation": "copy", "items": []})",
      R"({"internalJson": "", "operation": "move", "items": [], "writeId": "x"})",
      R"({"operation": "copy", "items": [], "writeId": "x"})",
      R"({"internalJson": "", "operation": "copy", "writeId": "x"})",
      R"({"internalJson": 1, "operation": "copy", "items": [], "writeId": "x"})",
      "not json",
  };
  for (const char* text : kBroken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(InternalClipboardMarker::decode(text));
  }
}

TEST(InternalClipboardMarkerTest, PageTextThatIsNotUtf8StillEncodes) {
  InternalClipboardMarker marker{"bad \xff byte", ClipboardOperation::copy, {}, "id"};
  EXPECT_TRUE(InternalClipboardMarker::decode(marker.encode()));
}

TEST(UuidTest, IsUpperCaseCanonical) {
  const std::string a = newUpperCaseUuid();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(a, newUpperCaseUuid());
}

}  // namespace
}  // namespace veltrix
