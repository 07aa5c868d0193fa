#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrix {

// A dictionary whose every single access takes one lock for that access
// alone. A sequence of accesses is therefore not atomic as a whole; take()
// is the one read-and-remove that is.
//
// Every method may be called from any thread.
template <class Key, class Value, class Hash = std::hash<Key>>
class ConcurrentDict {
 public:
  ConcurrentDict() = default;
  ConcurrentDict(const ConcurrentDict&) = delete;
  ConcurrentDict& operator=(const ConcurrentDict&) = delete;

  std::optional<Value> get(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`, replacing what was there.
  void set(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    storage_.insert_or_assign(key, std::move(value));
  }

  // Removes the entry and answers its value; none when there was no entry.
  // Of two callers taking the same key, only one gets the value.
  std::optional<Value> take(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return std::nullopt;
    std::optional<Value> value(std::move(it->second));
    storage_.erase(it);
    return value;
  }

  bool contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return storage_.count(key) != 0;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return storage_.size();
  }

  // Copies of the keys, and of the entries, as they are at the moment of the call.
  std::vector<Key> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<Key> out;
    out.reserve(storage_.size());
    for (const auto& entry : storage_) out.push_back(entry.first);
    return out;
  }

  std::vector<std::pair<Key, Value>> entries() const {
    std::lock_guard lock(mutex_);
    return {storage_.begin(), storage_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Value, Hash> storage_;
};

}  // namespace veltrix
