// A bucket of an object store (S3, Azure Blob Storage, Google Cloud Storage) as the
// object-storage members and the shared helpers (cloud_helpers.h) see it: flat keys, no
// folders; a "folder" is a key prefix ending in "/", and the zero-length object under
// that key is its marker.
//
// Error contract: as Member's: kNotFound tells a missing key apart from other failures,
// whose text the script sees in LastError.
// Thread-safety: a bucket handle belongs to one client object on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote/io/streams.h"
#include "remote/member.h"

namespace ombrix::remote {

// One listed entry: an object, or a common prefix (a deeper "folder") when listed with a
// delimiter.
struct BucketEntry {
  std::string key;
  bool prefix = false;  // a common prefix: key ends in the delimiter, no size or time
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;  // last modification by the store
};

struct BucketAttributes {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::map<std::string, std::string> metadata;  // user metadata, keys in lower case
};

// An object opened for reading: its bytes from the start, and what the store says of it.
struct BucketObject {
  std::unique_ptr<ByteReader> reader;
  BucketAttributes attributes;
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  // The entries whose keys start with `prefix`, in key order; with a delimiter, keys
  // that continue past the next delimiter are folded into one common prefix.
  virtual RemoteResult<std::vector<BucketEntry>> List(const std::string& prefix,
                                                      const std::string& delimiter) = 0;
  // Errors: kNotFound when there is no object under `key`.
  virtual RemoteResult<BucketAttributes> Attributes(const std::string& key) = 0;
  // Opens the object for reading from its first byte. Errors: kNotFound when there is
  // no object under `key`.
  virtual RemoteResult<BucketObject> NewReader(const std::string& key) = 0;
  // True or false ("not found"), or an error.
  virtual RemoteResult<bool> Exists(const std::string& key) = 0;
  // A writer that creates or replaces the object when closed; an error when the write
  // cannot be started.
  virtual RemoteResult<std::unique_ptr<ByteWriter>> NewWriter(
      const std::string& key, const std::map<std::string, std::string>& metadata) = 0;
  // Server-side copy. Errors: kNotFound when `source` does not exist.
  virtual RemoteStatus Copy(const std::string& destination, const std::string& source) = 0;
  // Errors: kNotFound when `key` does not exist.
  virtual RemoteStatus Delete(const std::string& key) = 0;
};

}  // namespace ombrix::remote
