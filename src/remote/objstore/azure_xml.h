// The XML of Azure Blob Storage, read with pugixml: List Blobs pages and the body of Put
// Block List. Error documents have the shape of S3's (<Error><Code>..<Message>..) and are
// read by ParseError (s3_xml.h). A malformed or unexpected document is an error text,
// never a crash.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/bucket.h"

namespace ombrix::remote::objstore {

struct BlobListPage {
  std::vector<BucketEntry> blobs;     // Blob, in the service's order
  std::vector<BucketEntry> prefixes;  // BlobPrefix (with a delimiter)
  std::string next_marker;            // empty on the last page
};
// An EnumerationResults page; `error` receives the reason when it is not one.
std::optional<BlobListPage> ParseBlobList(std::string_view body, std::string& error);

// The body of Put Block List committing `block_ids` (base64 text) in order.
std::string BlockListBody(const std::vector<std::string>& block_ids);

}  // namespace ombrix::remote::objstore
