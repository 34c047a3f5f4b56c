/*
 * Answers the four listing calls of object-store clients through one routine. They differ only in
 * the type, mask and recursion they pass to ListLevel, which asks the store for one level, turns
 * its keys into DirList rows and calls itself for sub-folders. Each level opens its own
 * ClientReport, so a recursive listing makes one record per folder visited. Without a connection
 * Store returns null, and the listing fails before any request to the store.
 */
#include "remote/objstore/bucket_client.h"

#include <algorithm>

#include "library/local_files.h"
#include "remote/client_report.h"
#include "remote/cloud_helpers.h"
#include "remote/objstore/bucket_member.h"
#include "remote/paths.h"

namespace ombrix::remote::objstore {
namespace {

// kListAll lets both kinds through; a type that is none of the three constants matches nothing.
bool KeepType(std::int64_t type, bool folder) {
  return type == kListAll || (type == kListFilesOnly && !folder) || (type == kListDirsOnly && folder);
}

std::string Items(std::size_t count) { return std::to_string(count) + " items"; }

// The text after the last slash: docs/a.txt gives a.txt, and docs/ gives an empty string.
std::string BareName(const std::string& key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::int64_t Length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

}  // namespace

BucketClient::BucketClient(script::JobContext& job, bool folder_markers)
    : RemoteClient(job), folder_markers_(folder_markers) {}

BucketClient::~BucketClient() = default;

// The pointer refers to the bucket held by the member, so the caller does not own it.
remote::Bucket* BucketClient::Store() const {
  // Connect attaches only a BucketMember.
  return connected() ? &static_cast<BucketMember*>(member())->bucket() : nullptr;
}

// ---- listings ------------------------------------------------------------------------------

std::vector<DirList> BucketClient::ListDir(script::JobContext& job, const std::string& path,
                                           std::int64_t type) {
  return ListLevel(job, path, type, nullptr, false);
}

std::vector<DirList> BucketClient::ListDirR(script::JobContext& job, const std::string& path,
                                            std::int64_t type) {
  return ListLevel(job, path, type, nullptr, true);
}

std::vector<DirList> BucketClient::ListFiles(script::JobContext& job, const std::string& path,
                                             const std::string& mask) {
  return ListLevel(job, path, kListAll, &mask, false);
}

std::vector<DirList> BucketClient::ListFilesR(script::JobContext& job, const std::string& path,
                                              const std::string& mask) {
  return ListLevel(job, path, kListAll, &mask, true);
}

// A file's time: the time metadata when asked for and valid, else `fallback`.
std::int64_t BucketClient::EntryTime(const std::string& key, std::int64_t fallback) {
  // Store is not tested here: ListLevel has already done so before it reaches an entry.
  auto attributes = Store()->Attributes(key);
  if (!attributes.ok()) return fallback;
  BucketAttributes copy = attributes.value();
  // The fallback replaces the time in the copy because the member's EntryTime returns mtime_ms
  // when there is no usable time metadata. A folder without such metadata thus keeps
  // kPrefixFolderTime.
  copy.mtime_ms = fallback;
  return static_cast<BucketMember*>(member())->EntryTime(copy);
}

// One level with its own request line, marker check and record; `mask` selects the file
// listings. The recursive forms list each sub-folder right after its entry.
std::vector<DirList> BucketClient::ListLevel(script::JobContext& job, const std::string& path,
                                             std::int64_t type, const std::string* mask, bool recursive) {
  // A null mask means a directory listing, filtered by `type`. With a mask, `type` is only handed
  // on to the levels below.
  const bool files = mask != nullptr;
  const char* method =
      files ? (recursive ? "LISTFILESR" : "LISTFILES") : (recursive ? "LISTDIRR" : "LISTDIR");
  ClientReport report(job, job_id(), method);
  report.Params(path).BytesUp(Length(path) + 5).BytesDown(0);
  const std::string shown = files ? JoinPath(path, *mask) : path;
  report.Console((files ? ">> LISTFILES " : ">> DIR ") + shown + (recursive ? " [RECURSIVE]" : ""));
  const std::string failed_line = "!! ERROR: Could not acquire list of [" + shown + "]";
  remote::Bucket* store = Store();
  if (!store) {
    report.Fail(404, UnavailableReason(), failed_line);
    return {};
  }
  const std::string prefix = EnsureCloudDirFormat(path);
  // With folder markers an absent folder can be told from an empty one, so a missing marker, or a
  // failed check for it, ends the listing. An empty prefix is the bucket's root, which has no
  // marker to look for.
  if (!prefix.empty() && folder_markers_) {
    auto marker = store->Exists(prefix);
    if (!marker.ok() || !marker.value()) {
      report.Fail(404, "Directory [" + path + "] not found in bucket [" + StoreName() + "]", failed_line);
      return {};
    }
  }
  auto listed = store->List(prefix, "/");
  if (!listed.ok()) {
    report.Fail(404, listed.error(), failed_line);
    return {};
  }
  std::int64_t traffic = 0;
  std::vector<DirList> found;
  for (const BucketEntry& entry : listed.value()) {
    const bool own = entry.key == prefix;
    // Traffic counts a key's length plus 8, so a/b.txt adds 15. The folder's own marker is counted
    // in file listings only and never becomes a row.
    if (!own || files) traffic += Length(entry.key) + 8;
    if (own) continue;
    const bool folder = entry.prefix || entry.key.back() == '/';
    const std::string name = EnsureLeadingSlash(entry.key);
    std::vector<DirList> below;
    if (files) {
      if (!folder && library::MatchesMask(*mask, BareName(entry.key))) {
        std::int64_t when = UseMetadata() ? EntryTime(entry.key, entry.mtime_ms) : entry.mtime_ms;
        found.push_back({name, "FILE", entry.size, when});
      }
      // The mask applies to files alone, so folders are entered whether or not their names match
      // it.
      if (recursive && entry.prefix) below = ListLevel(job, name, type, mask, true);
    } else {
      std::int64_t when = folder ? kPrefixFolderTime : entry.mtime_ms;
      if (UseMetadata()) when = EntryTime(entry.key, when);
      if (KeepType(type, folder))
        found.push_back({name, folder ? "DIR" : "FILE", folder ? 0 : entry.size, when});
      // Independent of KeepType: a files-only listing drops the folder's row and still lists what
      // lies below it.
      if (recursive && entry.prefix) below = ListLevel(job, name, type, mask, true);
    }
    found.insert(found.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  report.BytesDown(traffic);
  if (files) {
    report.Succeed("Received file list [" + Items(found.size()) + "]",
                   "<< Received file list: " + Items(found.size()));
  } else {
    report.Succeed("Received directory list [" + Items(found.size()) + "]",
                   "<< Received directory list: " + Items(found.size()));
  }
  return found;
}

}  // namespace ombrix::remote::objstore
