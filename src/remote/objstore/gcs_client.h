// GCSClient: the remote file client scripts construct for one bucket of Google Cloud
// Storage: its connection fields, Connect and Close over the object-store client
// (bucket_client.h), with folder markers as S3Client keeps them.
//
// Connection: when a file exists at CredentialsFile, credentials are made from its JSON
// content (a service-account key file, or user credentials with a refresh token) with the
// scope devstorage.read_write; otherwise the environment's default credentials
// (google_credentials.h) with the scope cloud-platform. `Endpoint` names the JSON API's
// base URL (for a local stand-in or emulator "http://127.0.0.1:4443"); when empty, the
// STORAGE_EMULATOR_HOST environment variable ("host:port" or a URL), else
// https://storage.googleapis.com. Plain http is accepted for loopback endpoints only.
// Neither the CredentialsFile path nor keys or tokens appear in records, lines or errors.
//
// Departures from S3Client: a RenDir whose old marker is missing leaves the store's error
// in LastError; an upload pass whose local folder is missing sets LastError.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <string>

#include "remote/objstore/bucket_client.h"

namespace ombrix::remote::objstore {

struct BucketRules;
// How Google Cloud Storage departs from the common object-store rules, as Connect
// attaches its member.
BucketRules GcsBucketRules();

class GCSClient final : public BucketClient {
 public:
  explicit GCSClient(script::JobContext& job);
  ~GCSClient() override;

  std::string Bucket;
  std::string CredentialsFile;
  bool UseMetadataWhenListing = false;
  std::string Endpoint;

  bool Connect(script::JobContext& job) override;
  bool Close(script::JobContext& job) override;

 protected:
  const std::string& StoreName() const override { return Bucket; }
  bool UseMetadata() const override { return UseMetadataWhenListing; }
};

}  // namespace ombrix::remote::objstore
