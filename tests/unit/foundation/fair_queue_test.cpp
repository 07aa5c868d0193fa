// Groups that wait for a scarce resource take turns: a crowd in one group can
// neither keep a newcomer waiting behind it, nor take more than its turns,
// nor fill the queue.
#include "foundation/fair_queue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace veltrix {
namespace {

using Queue = FairQueue<std::unique_ptr<std::string>>;

// Plays `script` on a queue: "a2" adds item a2 to group "a" (a bare number to
// the group ""), "-" takes the next item, "~a2" takes item a2 out of its
// turn, "?a" asks whether group "a" waits, "@a" where an item of "a" would
// wait, "#" how many groups wait, "new" whether a newcomer waits. Answers
// what each step gave, space separated: the item taken ("none" when nothing
// waited), "!a2" for an item the queue refused, "~a2+" when a2 left its turn
// ("~a2-" when it was not waiting), "?a+" or "?a-", "@a=<group>", "#<count>",
// "new+" or "new-".
std::string play(Queue& queue, const std::string& script) {
  std::istringstream steps(script);
  std::string step;
  std::string seen;
  std::map<std::string, Queue::Ticket> tickets;
  const auto note = [&](const std::string& text) { seen += (seen.empty() ? "" : " ") + text; };
  while (steps >> step) {
    if (step == "-") {
      auto item = queue.pop();
      note(item ? **item : "none");
      continue;
    }
    if (step[0] == '~') {
      const auto ticket = tickets.find(step.substr(1));
      auto item = ticket == tickets.end() ? std::nullopt : queue.remove(ticket->second);
      note(step + (item && **item == step.substr(1) ? "+" : "-"));
      continue;
    }
    if (step[0] == '@') {
      note(step + "=" + queue.place(step.substr(1)));
      continue;
    }
    if (step == "#") {
      note("#" + std::to_string(queue.groupCount()));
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
    const auto ticket = queue.push(group, std::move(item));
    if (!ticket) note("!" + (item ? *item : std::string("<lost>")));
    if (ticket) tickets[step] = *ticket;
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
    Queue queue(c.perGroup);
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

// The bounds on groups and on all items, with the callers without a group
// ("") reserved and the shared group "*": new names beyond the bound wait as
// one group, so they cannot make ever more newcomers that go first, and the
// reserved group's newcomer goes before the others; items leave their turn
// by ticket.
TEST(FairQueueTest, BoundsAndLeaving) {
  static constexpr struct {
    const char* name;
    Queue::Limits limits;
    const char* script;
    const char* taken;
    std::size_t left;
  } kCases[] = {
      {"names beyond the bound share one group", {1, 2, 99}, "a1 b1 c1 d1 @c @a # - - -", "!d1 @c=* @a=a #3 a1 b1 c1",
       0},
      {"unbounded, each new name is a newcomer", {4, 99, 99}, "a1 a2 b1 c1 - - - -", "a1 b1 c1 a2", 0},
      {"bounded, the shared group is a newcomer once", {4, 1, 99}, "a1 a2 b1 c1 - - - -", "a1 b1 a2 c1", 0},
      {"a group that empties frees its place", {4, 1, 99}, "a1 @b - @b b1 c1 @c #", "@b=* a1 @b=b @c=* #2", 2},
      {"the total bounds all groups together", {4, 99, 3}, "a1 b1 c1 d1 - d2", "!d1 a1", 3},
      {"the shared group counts toward the total", {4, 1, 2}, "a1 b1 c1 1", "!c1", 3},
      {"the reserved group is neither bounded nor shared", {2, 1, 2}, "a1 b1 c1 1 2 3 @ # - - - - -",
       "!c1 !3 @= #3 1 a1 b1 2 none", 0},
      {"a reserved newcomer goes first, once", {4, 99, 99}, "a1 a2 b1 1 2 3 - - - - - -", "1 a1 b1 2 a2 3", 0},
      {"an item leaves before its turn", {4, 99, 99}, "a1 a2 b1 ~a1 - - - ~a1", "~a1+ a2 b1 none ~a1-", 0},
      {"leaving after the turn does nothing", {4, 99, 99}, "a1 - ~a1 ~z1", "a1 ~a1- ~z1-", 0},
      {"a group whose last item leaves gives up its place", {4, 1, 99}, "a1 ~a1 b1 @b ?a #", "~a1+ @b=b ?a- #1", 1},
      {"a leaving item frees room in its group and in the total", {1, 99, 2}, "a1 b1 a2 c1 ~a1 a3 c2 -",
       "!a2 !c1 ~a1+ !c2 b1", 1},
      {"a served group keeps its turn when another item leaves", {4, 99, 99}, "a1 a2 a3 b1 - ~a2 - - -",
       "a1 ~a2+ b1 a3 none", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Queue queue(c.limits, "*", {""});
    EXPECT_EQ(play(queue, c.script), c.taken);
    EXPECT_EQ(queue.size(), c.left);
    EXPECT_EQ(queue.drain().size(), c.left);
    EXPECT_EQ(queue.groupCount(), 0u);
    // After a drain the bounds start again from nothing.
    EXPECT_EQ(play(queue, "1 - -"), "1 none");
  }
}

}  // namespace
}  // namespace veltrix
