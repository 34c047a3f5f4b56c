// BucketClient: what the object-store clients of scripts (S3Client, AzureClient) share
// over the RemoteClient core and BucketMember: listings that name entries by their keys
// ("/" + key), renames by copy and delete, Delete, DelDir, DelTree and Stat, with the
// failure lines and statuses of object stores. A store without folder markers (Azure)
// lists any folder path (an absent one is empty), and its DelTree deletes the objects
// below the folder only; the rest that differs is its own client's.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/remote_client.h"

namespace ombrix::remote {
class Bucket;
}

namespace ombrix::remote::objstore {

class BucketClient : public RemoteClient {
 public:
  BucketClient(script::JobContext& job, bool folder_markers);
  ~BucketClient() override;

  bool DelTree(script::JobContext& job, const std::string& path) override;
  std::vector<DirList> ListDir(script::JobContext& job, const std::string& path, std::int64_t type) override;
  std::vector<DirList> ListDirR(script::JobContext& job, const std::string& path, std::int64_t type) override;
  std::vector<DirList> ListFiles(script::JobContext& job, const std::string& path,
                                 const std::string& mask) override;
  std::vector<DirList> ListFilesR(script::JobContext& job, const std::string& path,
                                  const std::string& mask) override;
  bool DelDir(script::JobContext& job, const std::string& path) override;
  bool Delete(script::JobContext& job, const std::string& path) override;
  bool Rename(script::JobContext& job, const std::string& old_path, const std::string& new_path) override;
  bool RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path) override;
  StatObj Stat(script::JobContext& job, const std::string& path) override;

 protected:
  // The bucket or container, as the failure texts name it.
  virtual const std::string& StoreName() const = 0;
  // The script's UseMetadataWhenListing.
  virtual bool UseMetadata() const = 0;
  // The connected bucket, or null.
  remote::Bucket* Store() const;
  bool folder_markers() const { return folder_markers_; }

 private:
  std::vector<DirList> ListLevel(script::JobContext& job, const std::string& path, std::int64_t type,
                                 const std::string* mask, bool recursive);
  bool MoveKey(script::JobContext& job, const std::string& old_path, const std::string& new_path,
               bool folder);
  std::int64_t EntryTime(const std::string& key, std::int64_t fallback);

  bool folder_markers_;
};

}  // namespace ombrix::remote::objstore
