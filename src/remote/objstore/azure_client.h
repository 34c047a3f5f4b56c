// AzureClient: the remote file client scripts construct for one container of an Azure
// Blob Storage account: its connection fields, Connect and Close over the object-store
// client (bucket_client.h), without folder markers. A folder is only the prefix of the
// blobs below it: any folder path lists (an absent one is empty), MakeDir writes nothing,
// DelDir deletes nothing (and refuses a folder with two or more entries), DelTree deletes
// the blobs below the folder, and RenDir is not supported.
//
// Connection: AccountName with the key of AccountKeyFromSecret (a stored secret) or
// AccountKey, the base64 text the service issues; a key that is not valid base64 fails
// Connect. `Endpoint` names the blob service URL, account path included, as a connection
// string's BlobEndpoint gives it (for the storage emulator
// "http://127.0.0.1:10000/devstoreaccount1"); without one the account's own
// https://<account>.blob.core.windows.net, or the service that a connection string in
// AZURE_STORAGE_CONNECTION_STRING names (azure_connection_string.h), which also fills an
// empty AccountName and an empty key. Plain http is accepted for loopback endpoints
// only. The key never appears in records, console lines or errors.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <string>

#include "remote/objstore/bucket_client.h"

namespace ombrix::remote::objstore {

class AzureClient final : public BucketClient {
 public:
  explicit AzureClient(script::JobContext& job);
  ~AzureClient() override;

  std::string Container;
  std::string AccountName;
  std::string AccountKey;
  std::string AccountKeyFromSecret;
  bool UseMetadataWhenListing = false;
  std::string Endpoint;

  bool Connect(script::JobContext& job) override;
  bool Close(script::JobContext& job) override;
  bool RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path) override;

 protected:
  const std::string& StoreName() const override { return Container; }
  bool UseMetadata() const override { return UseMetadataWhenListing; }
  // The pattern is an object key here: "/a/b/*" counts a and b, no empty element first.
  std::string PatternForPathElements(const std::string& pattern) const override;
};

}  // namespace ombrix::remote::objstore
