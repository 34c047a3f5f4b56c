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
    Set(key, std::move(value), [](const V*) {});
  }

  // As Set; `replaced` sees the value being replaced (null when there is none) under
  // the key's lock, before the new value is stored.
  template <class Hook>
  void Set(const std::string& key, V value, Hook&& replaced) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    replaced(it == s.values.end() ? nullptr : &it->second);
    if (it == s.values.end()) {
      s.values.emplace(key, std::move(value));
    } else {
      it->second = std::move(value);
    }
  }

  void Remove(const std::string& key) {
    Remove(key, [](const V&) {});
  }

  // As Remove; `removed` sees the value under the key's lock before it goes.
  template <class Hook>
  void Remove(const std::string& key, Hook&& removed) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) return;
    removed(it->second);
    s.values.erase(it);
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

  // Calls `visit` with every value, one shard at a time under that shard's lock.
  // REQUIRES: `visit` does not call back into the map.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto& [key, value] : s.values) visit(value);
    }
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
