#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrix {

// Items that wait for a scarce resource, grouped by who asked: the groups take
// turns, one item each, in the order they began waiting, and within a group
// the oldest item goes first. A group holds at most `perGroup` items, so a
// crowd in one group cannot make the others wait longer than one turn each.
//
// A group that empties gives up its place in the turns; when it waits again
// it joins behind every group that is waiting.
//
// Not thread-safe: the owner guards it.
template <class T>
class FairQueue {
 public:
  explicit FairQueue(std::size_t perGroup) : perGroup_(perGroup) {}

  // Adds `item` at the end of `group`. False, with `item` left as it was,
  // when the group already holds `perGroup` items.
  bool push(const std::string& group, T&& item) {
    auto& items = groups_[group];
    if (items.size() >= perGroup_) {
      if (items.empty()) groups_.erase(group);
      return false;
    }
    if (items.empty()) turns_.push_back(group);
    items.push_back(std::move(item));
    ++size_;
    return true;
  }

  // The oldest item of the group whose turn it is; none when nothing waits.
  std::optional<T> pop() {
    if (turns_.empty()) return std::nullopt;
    std::string group = std::move(turns_.front());
    turns_.pop_front();
    auto found = groups_.find(group);
    T item = std::move(found->second.front());
    found->second.pop_front();
    --size_;
    if (found->second.empty()) {
      groups_.erase(found);
    } else {
      turns_.push_back(std::move(group));
    }
    return item;
  }

  // Every waiting item, in no particular order; the queue is left empty.
  std::vector<T> drain() {
    std::vector<T> items;
    for (auto& [group, waiting] : groups_) {
      for (auto& item : waiting) items.push_back(std::move(item));
    }
    groups_.clear();
    turns_.clear();
    size_ = 0;
    return items;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::size_t perGroup_;
  std::unordered_map<std::string, std::deque<T>> groups_;  // only groups with items
  std::deque<std::string> turns_;                          // each waiting group once
  std::size_t size_ = 0;
};

}  // namespace veltrix
