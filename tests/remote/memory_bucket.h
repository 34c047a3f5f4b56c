// A test double of an object-store bucket, held in memory. The shared object-storage
// helpers are tested against it here; the store members run them against their real
// stores later. It lists keys in byte order and folds keys past the delimiter into
// common prefixes, as the stores do, and can be told to fail.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "remote/bucket.h"

namespace ombrix::testing {

// Keeps its objects in one public map, which tests may fill or inspect directly. The fail flags
// are tested before the map is looked at, so a refused call changes nothing. Readers work on a
// copy of the content, while writers keep a reference to the bucket and must not outlive it.
class MemoryBucket final : public remote::Bucket {
 public:
  struct Object {
    std::string content;
    std::int64_t mtime_ms = 0;
    std::map<std::string, std::string> metadata;
  };

  // Replaces the whole object, metadata included. The default time of 1000 differs from the 5000
  // that Writer::Close stores, so a test can tell seeded objects from written ones.
  void Put(const std::string& key, std::string content, std::int64_t mtime_ms = 1000,
           std::map<std::string, std::string> metadata = {}) {
    objects[key] = {std::move(content), mtime_ms, std::move(metadata)};
  }

  // With prefix "a/" and delimiter "/", the keys "a/b.txt", "a/c/1" and "a/c/2" give the object
  // "a/b.txt" and one prefix entry "a/c/".
  remote::RemoteResult<std::vector<remote::BucketEntry>> List(const std::string& prefix,
                                                              const std::string& delimiter) override {
    if (fail_list) return remote::RemoteStatus::Failed("listing refused");
    std::vector<remote::BucketEntry> out;
    std::set<std::string> prefixes;
    for (const auto& [key, object] : objects) {
      if (key.rfind(prefix, 0) != 0) continue;
      // The search starts behind the prefix, so delimiters inside the prefix do not fold. An empty
      // delimiter needs its own case because find would match it at once and fold every key.
      std::size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        std::string folded = key.substr(0, cut + delimiter.size());
        // The map is sorted, so the first key of a group puts the folded entry in its place in the
        // order; insert reports false for the later ones.
        if (prefixes.insert(folded).second) out.push_back({folded, true, 0, 0});
        continue;
      }
      out.push_back({key, false, static_cast<std::int64_t>(object.content.size()), object.mtime_ms});
    }
    return out;
  }

  remote::RemoteResult<remote::BucketAttributes> Attributes(const std::string& key) override {
    if (fail_attributes) return remote::RemoteStatus::Failed("attributes refused");
    auto found = objects.find(key);
    if (found == objects.end()) return remote::RemoteStatus::NotFound("object not found");
    return remote::BucketAttributes{static_cast<std::int64_t>(found->second.content.size()),
                                    found->second.mtime_ms, found->second.metadata};
  }

  // Goes through Attributes, so fail_attributes refuses reads too and a missing key is NotFound.
  // That check also keeps objects[key] from creating an empty object. A later Put or Delete does
  // not change what an open reader returns.
  remote::RemoteResult<remote::BucketObject> NewReader(const std::string& key) override {
    auto found = Attributes(key);
    if (!found.ok()) return found.status();
    return remote::BucketObject{std::make_unique<Reader>(objects[key].content), found.value()};
  }

  // A failed status means the answer is unknown, which differs from a successful false.
  remote::RemoteResult<bool> Exists(const std::string& key) override {
    if (fail_exists) return remote::RemoteStatus::Failed("existence unknown");
    return objects.count(key) > 0;
  }

  remote::RemoteResult<std::unique_ptr<remote::ByteWriter>> NewWriter(
      const std::string& key, const std::map<std::string, std::string>& metadata) override {
    if (fail_writer) return remote::RemoteStatus::Failed("writer refused");
    // The key appears or changes only when the writer is closed; one dropped earlier leaves the
    // bucket as it was.
    return std::unique_ptr<remote::ByteWriter>(std::make_unique<Writer>(*this, key, metadata));
  }

  remote::RemoteStatus Copy(const std::string& destination, const std::string& source) override {
    auto found = objects.find(source);
    if (found == objects.end()) return remote::RemoteStatus::NotFound("source not found");
    // Content, metadata and time are all taken over, so the copy keeps the time of its source.
    // Inserting the destination does not invalidate found, as std::map iterators survive
    // insertion.
    objects[destination] = found->second;
    return {};
  }

  remote::RemoteStatus Delete(const std::string& key) override {
    if (fail_delete) return remote::RemoteStatus::Failed("delete refused");
    if (objects.erase(key) == 0) return remote::RemoteStatus::NotFound("object not found");
    return {};
  }

  std::map<std::string, Object> objects;
  // A flag stays in force until the test resets it. Copy looks at none of them.
  bool fail_list = false, fail_attributes = false, fail_exists = false, fail_writer = false,
       fail_delete = false;

 private:
  class Reader final : public remote::ByteReader {
   public:
    explicit Reader(std::string content) : content_(std::move(content)) {}
    // The end shows as a count of 0 with a good status: five bytes read through a buffer of three
    // give 3, 2, then 0.
    remote::IoResult Read(std::span<char> buffer) override {
      std::size_t n = std::min(buffer.size(), content_.size() - at_);
      content_.copy(buffer.data(), n, at_);
      at_ += n;
      return {n, {}};
    }

   private:
    std::string content_;
    std::size_t at_ = 0;
  };

  class Writer final : public remote::ByteWriter {
   public:
    Writer(MemoryBucket& bucket, std::string key, std::map<std::string, std::string> metadata)
        : bucket_(bucket), key_(std::move(key)), metadata_(std::move(metadata)) {}
    remote::IoStatus Write(std::span<const char> data) override {
      content_.append(data.data(), data.size());
      return {};
    }
    remote::IoStatus Close() override {
      // Passes copies of the buffered content and metadata, which replace any object already under
      // the key.
      bucket_.Put(key_, content_, 5000, metadata_);
      return {};
    }

   private:
    MemoryBucket& bucket_;
    std::string key_;
    std::map<std::string, std::string> metadata_;
    std::string content_;
  };
};

}  // namespace ombrix::testing
