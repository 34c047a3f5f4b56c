// A concurrent map split into 32 shards, each behind its own lock, so that writers of
// different keys rarely meet. Values are copied in and out; Update changes a stored
// value in place as one step that no other access to the same key interleaves.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix {

template <class V>
class ShardedMap {
 public:
  std::optional<V> Get(const std::string& key) const {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void Set(const std::string& key, V value) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    s.values.insert_or_assign(key, std::move(value));
  }

  void Remove(const std::string& key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    s.values.erase(key);
  }

  // Applies `change` to the stored value; false (and no call) when there is none.
  // REQUIRES: `change` does not call back into the map.
  bool Update(const std::string& key, const std::function<void(V&)>& change) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) return false;
    change(it->second);
    return true;
  }

  // A copy of every entry, in no fixed order.
  std::vector<std::pair<std::string, V>> Snapshot() const {
    std::vector<std::pair<std::string, V>> out;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      out.insert(out.end(), s.values.begin(), s.values.end());
    }
    return out;
  }

  std::size_t Size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.values.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, V> values;
  };
  static constexpr std::size_t kShards = 32;
  Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace ombrix
