#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrix {

// Items that wait for a scarce resource, grouped by who asked. A group that
// has had nothing since it began waiting (a newcomer) goes first, newcomers
// in the order they came; the groups already served then take turns, one
// item each. Within a group the oldest item goes first. A group holds at
// most `perGroup` items, so a crowd in one group cannot make a newcomer wait
// behind it, nor the other groups longer than one turn each.
//
// A group that empties gives up its place; when it waits again it is a
// newcomer again.
//
// Not thread-safe: the owner guards it.
template <class T>
class FairQueue {
 public:
  explicit FairQueue(std::size_t perGroup) : perGroup_(perGroup) {}

  // Adds `item` at the end of `group`. False, with `item` left as it was,
  // when the group already holds `perGroup` items.
  bool push(const std::string& group, T&& item) {
    auto found = groups_.find(group);
    const std::size_t held = found == groups_.end() ? 0 : found->second.items.size();
    if (held >= perGroup_) return false;
    if (found == groups_.end()) {
      found = groups_.emplace(group, Group{}).first;
      turns_.push_back(group);
    }
    found->second.items.push_back(std::move(item));
    ++size_;
    return true;
  }

  // The next item: the oldest of the first newcomer, else of the served
  // group whose turn it is; none when nothing waits.
  std::optional<T> pop() {
    if (turns_.empty()) return std::nullopt;
    auto turn = std::find_if(turns_.begin(), turns_.end(),
                             [this](const std::string& group) { return !groups_.at(group).served; });
    if (turn == turns_.end()) turn = turns_.begin();
    std::string group = std::move(*turn);
    turns_.erase(turn);
    auto found = groups_.find(group);
    T item = std::move(found->second.items.front());
    found->second.items.pop_front();
    --size_;
    if (found->second.items.empty()) {
      groups_.erase(found);
    } else {
      found->second.served = true;
      turns_.push_back(std::move(group));
    }
    return item;
  }

  // Every waiting item, in no particular order; the queue is left empty.
  std::vector<T> drain() {
    std::vector<T> items;
    for (auto& [name, group] : groups_) {
      for (auto& item : group.items) items.push_back(std::move(item));
    }
    groups_.clear();
    turns_.clear();
    size_ = 0;
    return items;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Whether `group` has items waiting.
  bool waits(const std::string& group) const { return groups_.count(group) > 0; }
  // Whether a newcomer waits (pop() would serve it).
  bool newcomerWaits() const {
    return std::any_of(groups_.begin(), groups_.end(), [](const auto& entry) { return !entry.second.served; });
  }

 private:
  struct Group {
    std::deque<T> items;
    bool served = false;  // had an item taken since it began waiting
  };

  std::size_t perGroup_;
  std::unordered_map<std::string, Group> groups_;  // only groups with items
  std::deque<std::string> turns_;                  // each waiting group once, newcomers by arrival
  std::size_t size_ = 0;
};

}  // namespace veltrix
