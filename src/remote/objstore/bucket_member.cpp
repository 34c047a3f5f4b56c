/*
 * Presents the flat keys of a Bucket as files and folders. Operations turn a path into a key, in
 * file or folder form, and pass it to `bucket_`; a folder is a marker key or, without markers,
 * just the shared start of other keys. File times travel as metadata: OpenWrite stores one, and
 * EntryTime reads it back for List, Stat and OpenRead when the `use_metadata_` callback says so.
 */
#include "remote/objstore/bucket_member.h"

#include <charconv>

#include "remote/cloud_helpers.h"
#include "remote/paths.h"

namespace ombrix::remote::objstore {
namespace {

std::string LastElement(const std::string& path) {
  std::string cleaned = EnsureCloudFilePathFormat(path);
  std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace

// For callers that choose only about markers: the other rules keep the defaults of BucketRules.
BucketMember::BucketMember(std::unique_ptr<Bucket> bucket, std::function<bool()> use_metadata,
                           bool folder_markers)
    : BucketMember(std::move(bucket), std::move(use_metadata),
                   BucketRules{.folder_markers = folder_markers}) {}

// The capabilities have to agree with the methods below: Rename copies and deletes, SetTimes
// fails, and a time can only come with a write. prefix_folders is derived as the reverse of
// folder_markers, so the two cannot disagree.
BucketMember::BucketMember(std::unique_ptr<Bucket> bucket, std::function<bool()> use_metadata,
                           const BucketRules& rules)
    : bucket_(std::move(bucket)),
      use_metadata_(std::move(use_metadata)),
      folder_markers_(rules.folder_markers),
      caps_{.real_folders = false,
            .set_times = false,
            .times_with_write = true,
            .rename = RenameKind::kCopyThenDelete,
            .time_precision_ms = 1000,
            .list_entry_bytes = 8,
            .exact_read_size = true,
            .flat_recursive_download = true,
            .prefix_folders = !rules.folder_markers,
            .missing_upload_folder_sets_last_error = rules.missing_upload_folder_sets_last_error,
            .folder_rename_keeps_store_error = rules.folder_rename_keeps_store_error} {}

const Capabilities& BucketMember::Caps() const { return caps_; }

std::int64_t BucketMember::EntryTime(const BucketAttributes& attributes) const {
  if (use_metadata_ && use_metadata_()) {
    auto found = attributes.metadata.find(kTimeMetadataKey);
    if (found != attributes.metadata.end()) {
      const std::string& text = found->second;
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
      // Counts only if the whole text is a decimal number of at least 1 that fits in 64 bits.
      // 1700000000000 is taken; 0, -5 and 12x fall back to the store's time, as do a missing entry
      // and an empty callback.
      if (ec == std::errc() && end == text.data() + text.size() && value >= 1) return value;
    }
  }
  return attributes.mtime_ms;
}

RemoteResult<std::vector<RemoteEntry>> BucketMember::List(const std::string& folder) {
  const std::string prefix = EnsureCloudDirFormat(folder);
  auto listed = bucket_->List(prefix, "/");
  if (!listed.ok()) return listed.status();
  const bool metadata = use_metadata_ && use_metadata_();
  std::vector<RemoteEntry> entries;
  for (const BucketEntry& item : listed.value()) {
    if (item.key == prefix) continue;  // the folder's own marker
    RemoteEntry entry;
    // Cutting the prefix leaves the name: below a/b/ the key a/b/c/ gives c/, and then c once the
    // slash is dropped.
    entry.name = item.key.substr(prefix.size());
    if (item.prefix) {
      if (!entry.name.empty() && entry.name.back() == '/') entry.name.pop_back();
      entry.kind = EntryKind::kFolder;
      entry.mtime_ms = kPrefixFolderTime;
    } else {
      entry.size = item.size;
      entry.mtime_ms = item.mtime_ms;
      if (metadata) {
        // One Attributes call per file, made only when metadata is wanted. An error ends the whole
        // listing here, unlike in BucketClient::EntryTime, which falls back to the listed time.
        auto attributes = bucket_->Attributes(item.key);
        if (!attributes.ok()) return attributes.status();
        entry.mtime_ms = EntryTime(attributes.value());
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

RemoteResult<RemoteEntry> BucketMember::Stat(const std::string& path) {
  const std::string key = EnsureCloudFilePathFormat(path);
  if (key.empty()) return RemoteEntry{"/", EntryKind::kFolder, 0, kPrefixFolderTime};  // the bucket's root
  auto found = bucket_->Attributes(key);
  if (!found.ok()) {
    if (!found.not_found()) return found.status();
    // The file key is tried first, so an object a is found before a marker a/. Only not_found
    // leads to this second lookup; any other error is returned as it is.
    found = bucket_->Attributes(EnsureCloudDirFormat(path));
    if (!found.ok()) {
      if (found.not_found()) return RemoteStatus::NotFound("Object [" + path + "] not found");
      return found.status();
    }
  }
  const BucketAttributes& attributes = found.value();
  return RemoteEntry{LastElement(path), attributes.size != 0 ? EntryKind::kFile : EntryKind::kFolder,
                     attributes.size, EntryTime(attributes)};
}

RemoteResult<RemoteSource> BucketMember::OpenRead(const std::string& path) {
  auto opened = bucket_->NewReader(EnsureCloudFilePathFormat(path));
  if (!opened.ok()) return opened.status();
  BucketObject& object = opened.value();
  return RemoteSource{std::move(object.reader), object.attributes.size, EntryTime(object.attributes)};
}

RemoteResult<std::unique_ptr<ByteWriter>> BucketMember::OpenWrite(const std::string& path,
                                                                  const WriteOptions& options) {
  std::map<std::string, std::string> metadata;
  // Written as decimal text, the form EntryTime parses. Without a time in the options the metadata
  // stays empty.
  if (options.mtime_ms) metadata[kTimeMetadataKey] = std::to_string(*options.mtime_ms);
  return bucket_->NewWriter(EnsureCloudFilePathFormat(path), metadata);
}

// Creates the markers from the top down: a/b/c handles a, a/b and a/b/c in turn. Levels that exist
// are skipped, so the call can be repeated, and an error leaves the markers made so far. Without
// folder markers there is nothing to create.
RemoteStatus BucketMember::MakeDirAll(const std::string& path) {
  if (!folder_markers_) return {};
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    const std::string key = EnsureCloudDirFormat(path.substr(0, slash));
    if (!key.empty()) {
      auto exists = bucket_->Exists(key);
      if (!exists.ok()) return exists.status();
      if (!exists.value()) {
        auto writer = bucket_->NewWriter(key, {});
        if (!writer.ok()) return writer.status();
        // A marker has no content, so nothing is written before Close, whose error is passed on as
        // the failure to create it.
        if (IoStatus closed = writer.value()->Close(); !closed.ok())
          return RemoteStatus::Failed(closed.error);
      }
    }
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
}

RemoteStatus BucketMember::RemoveDir(const std::string& path) {
  const std::string key = EnsureCloudDirFormat(path);
  auto listed = bucket_->List(key, "/");
  if (!listed.ok()) return listed.status();
  if (listed->size() >= 2) return RemoteStatus::Failed("cannot delete non-empty directory with DelDir");
  if (!folder_markers_) return {};
  RemoteStatus deleted = bucket_->Delete(key);
  // Only not_found gets a text with the path; success and other errors pass through unchanged.
  if (deleted.not_found()) return RemoteStatus::NotFound("directory [" + path + "] not found");
  return deleted;
}

RemoteStatus BucketMember::RemoveFile(const std::string& path) {
  RemoteStatus deleted = bucket_->Delete(EnsureCloudFilePathFormat(path));
  if (deleted.not_found()) return RemoteStatus::NotFound("Object [" + path + "] not found");
  return deleted;
}

RemoteStatus BucketMember::Rename(const std::string& from, const std::string& to) {
  std::string source = EnsureCloudFilePathFormat(from), target = EnsureCloudFilePathFormat(to);
  auto is_file = bucket_->Exists(source);
  if (!is_file.ok()) return is_file.status();
  // No object has the file key, so `from` is taken as a folder. Both keys switch together;
  // otherwise a marker would be copied to a file key.
  if (!is_file.value()) source = EnsureCloudDirFormat(from), target = EnsureCloudDirFormat(to);
  auto taken = bucket_->Exists(target);
  if (!taken.ok() || taken.value()) {
    return RemoteStatus::Failed("Destination object [" + to + "] exists, cannot rename to existing name");
  }
  if (RemoteStatus copied = bucket_->Copy(target, source); !copied.ok()) {
    if (copied.not_found()) return RemoteStatus::NotFound("Object [" + from + "] not found");
    return copied;
  }
  // Reached only after a successful copy. The delete's status is the result, so the rename fails
  // if the old key cannot be removed, even though the copy exists.
  return bucket_->Delete(source);
}

// Fails without asking the store: a time has to be given to OpenWrite instead.
RemoteStatus BucketMember::SetTimes(const std::string& path, std::int64_t) {
  return RemoteStatus::Failed("cannot set the time of [" + path +
                              "]: object stores keep it as metadata of the upload");
}

}  // namespace ombrix::remote::objstore
