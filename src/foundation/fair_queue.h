#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrix {

// Items that wait for a scarce resource, grouped by who asked. A group that
// has had nothing since it began waiting (a newcomer) goes first, reserved
// newcomers before the others, each kind in the order they came; the groups
// already served then take turns, one item each. Within a group the oldest
// item goes first.
//
// Bounds, so that no crowd can make the others wait long nor the queue grow:
// - a group holds at most `perGroup` items;
// - at most `groups` groups wait with turns of their own; an item of any
//   further group joins the shared group (named at construction), which
//   takes turns as one group: new names cannot make ever more newcomers;
// - at most `total` items wait, all groups together.
// Reserved groups (named at construction: callers the owner trusts more
// than the crowd) always have turns of their own, and neither their turns
// nor their items count toward `groups` and `total`; each still holds at
// most `perGroup` items, and once served it takes turns like the others.
// An item over a bound is refused.
//
// Each item added has a ticket, by which it may leave before its turn.
// A group that empties gives up its place; when it waits again it is a
// newcomer again.
//
// Not thread-safe: the owner guards it.
template <class T>
class FairQueue {
 public:
  using Ticket = std::uint64_t;

  struct Limits {
    std::size_t perGroup = 1;
    std::size_t groups = std::numeric_limits<std::size_t>::max();
    std::size_t total = std::numeric_limits<std::size_t>::max();
  };

  explicit FairQueue(std::size_t perGroup) : FairQueue(Limits{perGroup}) {}
  explicit FairQueue(Limits limits, std::string shared = {}, std::set<std::string> reserved = {})
      : limits_(limits), shared_(std::move(shared)), reserved_(std::move(reserved)) {}

  // The group an item of `group` joins now: its own when it waits already,
  // is reserved or has room among the groups; else the shared group.
  const std::string& place(const std::string& group) const {
    if (groups_.count(group) > 0 || reserved_.count(group) > 0 || group == shared_ || ownGroups_ < limits_.groups) {
      return group;
    }
    return shared_;
  }

  // Adds `item` at the end of the group place(group) names and answers its
  // ticket. None, with `item` left as it was, when that group or the queue
  // is full.
  std::optional<Ticket> push(const std::string& group, T&& item) {
    const std::string& where = place(group);
    const bool counted = reserved_.count(where) == 0;
    auto found = groups_.find(where);
    const std::size_t held = found == groups_.end() ? 0 : found->second.items.size();
    if (held >= limits_.perGroup || (counted && counted_ >= limits_.total)) return std::nullopt;
    if (found == groups_.end()) {
      found = groups_.emplace(where, Group{}).first;
      turns_.push_back(where);
      if (counted && where != shared_) ++ownGroups_;
    }
    const Ticket ticket = ++lastTicket_;
    found->second.items.emplace_back(ticket, std::move(item));
    tickets_.emplace(ticket, where);
    ++size_;
    if (counted) ++counted_;
    return ticket;
  }

  // The next item: the oldest of the first reserved newcomer, else of the
  // first newcomer, else of the served group whose turn it is; none when
  // nothing waits.
  std::optional<T> pop() {
    if (turns_.empty()) return std::nullopt;
    auto turn = std::find_if(turns_.begin(), turns_.end(), [this](const std::string& group) {
      return !groups_.at(group).served && reserved_.count(group) > 0;
    });
    if (turn == turns_.end()) {
      turn = std::find_if(turns_.begin(), turns_.end(),
                          [this](const std::string& group) { return !groups_.at(group).served; });
    }
    if (turn == turns_.end()) turn = turns_.begin();
    std::string group = std::move(*turn);
    turns_.erase(turn);
    auto found = groups_.find(group);
    auto [ticket, item] = std::move(found->second.items.front());
    found->second.items.pop_front();
    forget(ticket, group);
    if (found->second.items.empty()) {
      dropGroup(found);
    } else {
      found->second.served = true;
      turns_.push_back(std::move(group));
    }
    return std::move(item);
  }

  // Takes the item of `ticket` out of its turn; none when it is no longer
  // waiting (taken, removed or drained).
  std::optional<T> remove(Ticket ticket) {
    auto where = tickets_.find(ticket);
    if (where == tickets_.end()) return std::nullopt;
    const std::string group = where->second;
    auto found = groups_.find(group);
    auto& items = found->second.items;
    auto it = std::find_if(items.begin(), items.end(), [ticket](const auto& entry) { return entry.first == ticket; });
    T item = std::move(it->second);
    items.erase(it);
    forget(ticket, group);
    if (items.empty()) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), group));
      dropGroup(found);
    }
    return item;
  }

  // Every waiting item, in no particular order; the queue is left empty.
  std::vector<T> drain() {
    std::vector<T> items;
    for (auto& [name, group] : groups_) {
      for (auto& entry : group.items) items.push_back(std::move(entry.second));
    }
    groups_.clear();
    turns_.clear();
    tickets_.clear();
    size_ = counted_ = ownGroups_ = 0;
    return items;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Groups waiting, the shared and reserved ones included.
  std::size_t groupCount() const { return groups_.size(); }
  // Whether `group` has items waiting (the name itself, not its place).
  bool waits(const std::string& group) const { return groups_.count(group) > 0; }
  // Whether a newcomer waits (pop() would serve it).
  bool newcomerWaits() const {
    return std::any_of(groups_.begin(), groups_.end(), [](const auto& entry) { return !entry.second.served; });
  }

 private:
  struct Group {
    std::deque<std::pair<Ticket, T>> items;
    bool served = false;  // had an item taken since it began waiting
  };
  using Groups = std::unordered_map<std::string, Group>;

  void forget(Ticket ticket, const std::string& group) {
    tickets_.erase(ticket);
    --size_;
    if (reserved_.count(group) == 0) --counted_;
  }

  // A group that has emptied; its turn is gone already.
  void dropGroup(typename Groups::iterator found) {
    if (reserved_.count(found->first) == 0 && found->first != shared_) --ownGroups_;
    groups_.erase(found);
  }

  Limits limits_;
  std::string shared_;
  std::set<std::string> reserved_;
  Groups groups_;                                     // only groups with items
  std::deque<std::string> turns_;                     // each waiting group once, newcomers by arrival
  std::unordered_map<Ticket, std::string> tickets_;  // each waiting item's group
  Ticket lastTicket_ = 0;
  std::size_t size_ = 0;
  std::size_t counted_ = 0;    // items of groups that are not reserved
  std::size_t ownGroups_ = 0;  // groups with turns of their own, neither reserved nor shared
};

}  // namespace veltrix
