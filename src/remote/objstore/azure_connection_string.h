// Storage connection strings as the Azure tools write them ("Key=Value;Key=Value", for
// example in AZURE_STORAGE_CONNECTION_STRING): the blob service URL, the account name
// and the account key they give. Keys are matched without regard to case; a value may
// hold "=" (the padding of a base64 key).
//
// The blob endpoint is BlobEndpoint when given, else
// <DefaultEndpointsProtocol>://<AccountName>.blob.<EndpointSuffix> (defaults https and
// core.windows.net) when a protocol or a suffix is named, else empty (the client's own
// default). Unknown keys (QueueEndpoint, SharedAccessSignature, ...) are ignored. Error
// texts name keys, never values: a string carries the account key.
#pragma once

#include <string>
#include <string_view>

#include "remote/member.h"

namespace ombrix::remote::objstore {

inline constexpr const char* kAzureConnectionStringVariable = "AZURE_STORAGE_CONNECTION_STRING";

struct AzureConnectionString {
  std::string blob_endpoint;
  std::string account_name;
  std::string account_key;
};

RemoteResult<AzureConnectionString> ParseAzureConnectionString(std::string_view text);

}  // namespace ombrix::remote::objstore
