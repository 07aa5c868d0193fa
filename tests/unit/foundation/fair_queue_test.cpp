// Groups that wait for a scarce resource take turns: a crowd in one group can
// neither jump ahead of another group nor fill the queue, and a group that
// leaves and comes back waits behind the others.
#include "foundation/fair_queue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <string>

namespace veltrix {
namespace {

// Plays `script` on a queue: "a2" adds item a2 to group "a" (a bare number to
// the group ""), "-" takes the next item. Answers what each step gave, space
// separated: the item taken ("none" when nothing waited), or "!a2" for an
// item the queue refused.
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
      {"groups take one turn each", 4, "a1 a2 a3 b1 b2 c1 - - - - - -", "a1 b1 c1 a2 b2 a3", 0},
      {"a crowd is refused beyond its share", 2, "a1 a2 a3 a4 b1 - - -", "!a3 !a4 a1 b1 a2", 0},
      {"the share frees as items leave", 1, "a1 a2 - a3 -", "!a2 a1 a3", 0},
      {"a newcomer waits one turn of each group", 4, "a1 a2 a3 - b1 - - -", "a1 a2 b1 a3", 0},
      {"a group that left rejoins behind", 4, "a1 b1 - a2 - -", "a1 b1 a2", 0},
      {"a refused group keeps no place", 0, "a1 b1 -", "!a1 !b1 none", 0},
      {"callers without a group are a group", 2, "1 2 3 a1 - - -", "!3 1 a1 2", 0},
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
