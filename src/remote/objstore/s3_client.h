// S3Client: the remote file client scripts construct for one bucket of Amazon S3 or of an
// S3-compatible store: its connection fields, Connect and Close over the object-store
// client (bucket_client.h), with folder markers (a listing requires the folder's marker).
// The transfer passes are the shared engine's over BucketMember.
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

#include <string>

#include "remote/objstore/bucket_client.h"

namespace ombrix::remote::objstore {

class S3Client final : public BucketClient {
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

 protected:
  const std::string& StoreName() const override { return Bucket; }
  bool UseMetadata() const override { return UseMetadataWhenListing; }
};

}  // namespace ombrix::remote::objstore
