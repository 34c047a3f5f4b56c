// A concurrent map split into 32 shards, each behind its own lock, so that writers of
// different keys rarely meet. Values are copied in and out; Update changes a stored
// value in place as one step that no other access to the same key interleaves.
//
// An optional mark picks a subset of the values that ForEachMarked visits without
// walking the rest (the few live jobs among thousands of ended ones). It is judged
// again after every change of a value.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrix {

template <class V>
class ShardedMap {
 public:
  using Mark = bool (*)(const V&);

  explicit ShardedMap(Mark mark = nullptr) : mark_(mark) {}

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
      it = s.values.emplace(key, std::move(value)).first;
    } else {
      it->second = std::move(value);
    }
    Remark(s, it->second);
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
    s.marked.erase(&it->second);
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
    Remark(s, it->second);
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

  // As ForEach, over the marked values only.
  template <class Visit>
  void ForEachMarked(Visit&& visit) const {
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const V* value : s.marked) visit(*value);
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
    std::unordered_set<const V*> marked;  // into `values`, whose nodes never move
  };
  static constexpr std::size_t kShards = 32;

  void Remark(Shard& s, const V& value) {
    if (!mark_) return;
    if (mark_(value)) {
      s.marked.insert(&value);
    } else {
      s.marked.erase(&value);
    }
  }

  Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Mark mark_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace ombrix
