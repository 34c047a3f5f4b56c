/*
 * Treats a bucket's flat keys as a folder tree. The two listing functions share ReadDir, which
 * brings the folder name into key form and lets ReadLevel walk the tree; the others work on single
 * keys through Exists, Attributes, NewWriter, Copy and Delete. Failures come back as LastError
 * plus an empty or false result.
 */
#include "remote/cloud_helpers.h"

#include <charconv>

#include "remote/paths.h"

namespace ombrix::remote {
namespace {

DirList ToDirList(const BucketEntry& entry) {
  return {EnsureLeadingSlash(entry.key), entry.prefix ? "DIR" : "FILE", entry.size, entry.mtime_ms};
}

// False after a listing error (LastError set); `out` receives the tree in order.
bool ReadLevel(script::JobContext& job, Bucket& bucket, const std::string& prefix, bool recursive,
               std::vector<DirList>& out) {
  // The "/" delimiter keeps a listing to one level, so a recursive read issues one List call per
  // folder and appends to the same `out`.
  auto listed = bucket.List(prefix, "/");
  if (!listed.ok()) {
    job.SetLastError(listed.error());
    return false;
  }
  for (const BucketEntry& entry : listed.value()) {
    if (entry.key == prefix) continue;  // the folder's own marker
    out.push_back(ToDirList(entry));
    if (recursive && entry.prefix && !ReadLevel(job, bucket, entry.key, true, out)) return false;
  }
  return true;
}

std::vector<DirList> ReadDir(script::JobContext& job, Bucket& bucket, const std::string& folder,
                             bool recursive) {
  std::vector<DirList> out;
  // A failure at any depth drops the entries already gathered, so a partial tree is never
  // returned.
  if (!ReadLevel(job, bucket, EnsureCloudDirFormat(folder), recursive, out)) return {};
  return out;
}

// The positive decimal time kept in the metadata, or 0.
std::int64_t MetadataTime(const BucketAttributes& attributes) {
  auto found = attributes.metadata.find(kTimeMetadataKey);
  if (found == attributes.metadata.end()) return 0;
  const std::string& text = found->second;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text must be a number of at least 1: "12x" stops before the end, "-5" is below 1 and
  // a value beyond 64 bits sets `ec`, so each gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return 0;
  return value;
}

}  // namespace

std::vector<DirList> HelperFuncReadDir(script::JobContext& job, Bucket& bucket, const std::string& folder) {
  return ReadDir(job, bucket, folder, false);
}

std::vector<DirList> HelperFuncReadDirR(script::JobContext& job, Bucket& bucket, const std::string& folder) {
  return ReadDir(job, bucket, folder, true);
}

std::string HelperFuncMkdirAll(script::JobContext& job, Bucket& bucket, const std::string& path) {
  std::string cumulative;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // Each round takes a longer prefix, parents before children: "a/b/c" gives "a", "a/b" and,
    // with no slash left, the whole path.
    cumulative = path.substr(0, slash);
    std::string key = EnsureCloudDirFormat(cumulative);
    if (!key.empty()) {
      auto exists = bucket.Exists(key);
      if (!exists.ok() || !exists.value()) {
        auto writer = bucket.NewWriter(key, {});
        if (!writer.ok()) {
          job.SetLastError("failed to create path");
          return "failed to create path";
        }
        (void)writer.value()->Close();  // an empty marker; the outcome of the close is not checked
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

StatObj HelperFuncStat(script::JobContext& job, Bucket& bucket, const std::string& path, bool use_metadata) {
  auto attributes = bucket.Attributes(EnsureCloudFilePathFormat(path));
  if (!attributes.ok()) {
    job.SetLastError(attributes.error());
    // Only a not-found answer leads on to the folder marker; this function does not clear
    // LastError when the marker is then found.
    if (!attributes.not_found()) return {};
    attributes = bucket.Attributes(EnsureCloudDirFormat(path));
    if (!attributes.ok()) {
      job.SetLastError(attributes.error());
      return {.Valid = true, .Exists = false, .Stat = {}};
    }
  }
  const BucketAttributes& found = attributes.value();
  // 0 means no usable metadata time; the object's own `mtime_ms` is then used below.
  std::int64_t stamp = use_metadata ? MetadataTime(found) : 0;
  return {.Valid = true,
          .Exists = true,
          .Stat = {path, found.size != 0 ? "FILE" : "DIR", found.size, stamp > 0 ? stamp : found.mtime_ms}};
}

bool HelperFuncRename(script::JobContext& job, Bucket& bucket, const std::string& old_key,
                      const std::string& new_key) {
  const std::string from = EnsureCloudFilePathFormat(old_key);
  const std::string to = EnsureCloudFilePathFormat(new_key);
  auto exists = bucket.Exists(to);
  // An existing object renamed to itself also stops here, before the delete could remove it.
  if (!exists.ok() || exists.value()) {
    job.SetLastError("cannot rename: destination path already exists");
    return false;
  }
  // Copy comes before delete, so a failed copy leaves the old object in place.
  if (RemoteStatus copied = bucket.Copy(to, from); !copied.ok()) {
    job.SetLastError(copied.error());
    return false;
  }
  if (RemoteStatus deleted = bucket.Delete(from); !deleted.ok()) {
    job.SetLastError(deleted.error());
    return false;
  }
  return true;
}

}  // namespace ombrix::remote
