// S3Client: the remote file client scripts construct for one bucket of Amazon S3 or of an
// S3-compatible store. It adds the connection fields and the store's own vocabulary to the
// shared RemoteClient core: Connect and Close, listings that require the folder's marker
// and name entries by their keys ("/" + key), renames by copy and delete, DelDir, DelTree
// and Stat with the failure lines and statuses of object stores. The transfer passes are
// the shared engine's over BucketMember.
//
// Connection: `Endpoint` (or, when empty, the environment's AWS_ENDPOINT_URL_S3, then
// AWS_ENDPOINT_URL) names an S3-compatible service as "scheme://host[:port]", addressed
// in path style; without one the regional AWS endpoint of `Region` is used. Plain http
// is accepted for loopback endpoints, elsewhere only with AllowPlainHttp. Credentials:
// APIKeyID with the secret of APIKeySecretFromSecret (a stored secret) or APIKeySecret;
// when APIKeyID is empty, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN
// from the environment. The secret never appears in records, console lines or errors.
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

class S3Client final : public RemoteClient {
 public:
  explicit S3Client(script::JobContext& job);
  ~S3Client() override;

  std::string Region;
  std::string Bucket;
  std::string APIKeyID;
  std::string APIKeySecret;
  std::string APIKeySecretFromSecret;
  bool UseMetadataWhenListing = false;
  std::string Endpoint;
  bool AllowPlainHttp = false;

  bool Connect(script::JobContext& job) override;
  bool Close(script::JobContext& job) override;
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

 private:
  // The connected bucket, or null.
  remote::Bucket* Store() const;
  std::vector<DirList> ListLevel(script::JobContext& job, const std::string& path, std::int64_t type,
                                 const std::string* mask, bool recursive);
  bool MoveKey(script::JobContext& job, const std::string& old_path, const std::string& new_path,
               bool folder);
  std::int64_t EntryTime(const std::string& key, std::int64_t fallback);
};

}  // namespace ombrix::remote::objstore
