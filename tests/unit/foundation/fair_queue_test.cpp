// Groups that wait for a scarce resource take turns: a crowd in one group can
// neither keep a newcomer waiting behind it, nor take more than its turns,
// nor fill the queue.
#include "foundation/fair_queue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <string>

namespace veltrix {
namespace {

// Plays `script` on a queue: "a2" adds item a2 to group "a" (a bare number to
// the group ""), "-" takes the next item, "?a" asks whether group "a" waits,
// "new" whether a newcomer waits. Answers what each step gave, space
// separated: the item taken ("none" when nothing waited), "!a2" for an item
// the queue refused, "?a+" or "?a-", "new+" or "new-".
std::string play(FairQueue<std::unique_ptr<std::string>>& queue, const std::string& script) {
  std::istringstream steps(script);
  std::string step;
  std::string seen;
  const auto note = [&](const std::string& text) { seen += (seen.empty() ? "" : " ") + text; };
  while (steps >> step) {
    if (step == "-") {
      auto item = queue.pop();
      note(item ? **item : "none");
      continue;
    }
    if (step[0] == '?') {
      note(step + (queue.waits(step.substr(1)) ? "+" : "-"));
      continue;
    }
    if (step == "new") {
      note(queue.newcomerWaits() ? "new+" : "new-");
      continue;
    }
    std::string group = step;
    while (!group.empty() && std::isdigit(static_cast<unsigned char>(group.back()))) group.pop_back();
    auto item = std::make_unique<std::string>(step);
    // A refused item must come back untouched: its owner still answers it.
    if (!queue.push(group, std::move(item))) note("!" + (item ? *item : std::string("<lost>")));
  }
  return seen;
}

TEST(FairQueueTest, GroupsTakeTurns) {
  static constexpr struct {
    const char* name;
    std::size_t perGroup;
    const char* script;
    const char* taken;
    std::size_t left;
  } kCases[] = {
      {"one group keeps its order", 4, "a1 a2 a3 - - -", "a1 a2 a3", 0},
      {"groups take one turn each", 4, "a1 a2 a3 b1 b2 b3 - - - - - -", "a1 b1 a2 b2 a3 b3", 0},
      {"a newcomer goes before the groups served", 4, "a1 a2 a3 - b1 - - -", "a1 b1 a2 a3", 0},
      {"newcomers go in the order they came", 4, "a1 a2 - b1 c1 - - -", "a1 b1 c1 a2", 0},
      {"a served group waits its turn behind newcomers", 4, "a1 a2 b1 b2 - - c1 - - -", "a1 b1 c1 a2 b2", 0},
      {"a crowd is refused beyond its share", 2, "a1 a2 a3 a4 b1 - - -", "!a3 !a4 a1 b1 a2", 0},
      {"the share frees as items leave", 1, "a1 a2 - a3 -", "!a2 a1 a3", 0},
      {"a group that left is a newcomer again", 4, "a1 a2 b1 b2 - - - b3 a3 - - -", "a1 b1 a2 a3 b2 b3", 0},
      {"a refused group keeps no place", 0, "a1 b1 - ?a", "!a1 !b1 none ?a-", 0},
      {"callers without a group are a group", 2, "1 2 3 a1 - - -", "!3 1 a1 2", 0},
      {"a group waits while it holds items", 2, "?a a1 ?a a2 - ?a - ?a", "?a- ?a+ a1 ?a+ a2 ?a-", 0},
      {"a newcomer waits until served", 4, "new a1 a2 new - new b1 new - new - new",
       "new- new+ a1 new- new+ b1 new- a2 new-", 0},
      {"nothing waiting", 2, "- a1 - -", "none a1 none", 0},
      {"items left waiting", 2, "a1 a2 b1 -", "a1", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FairQueue<std::unique_ptr<std::string>> queue(c.perGroup);
    EXPECT_EQ(play(queue, c.script), c.taken);
    EXPECT_EQ(queue.size(), c.left);
    EXPECT_EQ(queue.empty(), c.left == 0);
    EXPECT_EQ(queue.drain().size(), c.left);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop());
    // After a drain the queue works as new.
    if (c.perGroup > 0) {
      EXPECT_EQ(play(queue, "b1 a1 - -"), "b1 a1");
    }
  }
}

}  // namespace
}  // namespace veltrix
