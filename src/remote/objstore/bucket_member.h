// BucketMember: the member of the remote client contract over any object-store Bucket
// (S3 here; Azure Blob Storage and Google Cloud Storage share it). Paths become keys by
// EnsureCloudFilePathFormat (files) and EnsureCloudDirFormat (folders); a folder is its
// zero-length marker object or, for listings, a common key prefix.
//
// Capabilities: emulated folders (a folder that was never made lists empty); times travel
// with the upload as the "ombrixts" metadata entry (no separate SetTimes); renames are a
// server-side copy followed by a delete and refuse an existing target; listing traffic is
// estimated at 8 bytes per entry beyond its name; recursive downloads put the files of the
// whole tree side by side in the local folder.
//
// Times: with `use_metadata` returning true, listings, Stat and OpenRead take a file's
// time from its "ombrixts" entry when it holds a positive integer (one attributes request
// per listed entry), else from the store's last-modified time. Folders that exist only as
// key prefixes get the fixed time kPrefixFolderTime.
//
// Thread-safety: used by its client's script thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/bucket.h"
#include "remote/member.h"

namespace ombrix::remote::objstore {

// The time of folders known only from key prefixes (the store gives them none): one fixed
// value, so that listings taken at different moments compare equal.
inline constexpr std::int64_t kPrefixFolderTime = 0;

// How a store departs from the common object-store rules.
struct BucketRules {
  // Without folder markers (Azure) a folder exists only as the prefix of the keys below
  // it: MakeDirAll writes nothing, and RemoveDir of a folder with at most one entry
  // deletes nothing.
  bool folder_markers = true;
  // Capabilities::missing_upload_folder_sets_last_error and folder_rename_keeps_store_error.
  bool missing_upload_folder_sets_last_error = false;
  bool folder_rename_keeps_store_error = false;
};

class BucketMember final : public Member {
 public:
  // Without `folder_markers` (Azure) a folder exists only as the prefix of the keys below
  // it: MakeDirAll writes nothing, and RemoveDir of a folder with at most one entry
  // deletes nothing.
  BucketMember(std::unique_ptr<Bucket> bucket, std::function<bool()> use_metadata,
               bool folder_markers = true);
  BucketMember(std::unique_ptr<Bucket> bucket, std::function<bool()> use_metadata, const BucketRules& rules);

  const Capabilities& Caps() const override;
  RemoteResult<std::vector<RemoteEntry>> List(const std::string& folder) override;
  RemoteResult<RemoteEntry> Stat(const std::string& path) override;
  RemoteResult<RemoteSource> OpenRead(const std::string& path) override;
  RemoteResult<std::unique_ptr<ByteWriter>> OpenWrite(const std::string& path,
                                                      const WriteOptions& options) override;
  // Writes the marker of every level that has none.
  RemoteStatus MakeDirAll(const std::string& path) override;
  // Deletes the folder's marker when nothing else is below it.
  RemoteStatus RemoveDir(const std::string& path) override;
  RemoteStatus RemoveFile(const std::string& path) override;
  // A file's object, or (when there is none) a folder's marker; the objects below a
  // folder keep their keys.
  RemoteStatus Rename(const std::string& from, const std::string& to) override;
  RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) override;

  Bucket& bucket() { return *bucket_; }

  // The entry's time: the "ombrixts" entry when `use_metadata` and valid, else the store's.
  std::int64_t EntryTime(const BucketAttributes& attributes) const;

 private:
  std::unique_ptr<Bucket> bucket_;
  std::function<bool()> use_metadata_;
  bool folder_markers_;
  Capabilities caps_;
};

}  // namespace ombrix::remote::objstore
