// The streams of the S3 bucket: a reader that downloads an object on a background
// thread into a bounded read-ahead, and a writer that uploads through PutObject or a
// multipart upload with parts sent in parallel. Internal to the S3 bucket.
//
// Thread-safety: each stream is used by one thread; its helper threads are its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "remote/bucket.h"
#include "remote/objstore/s3_request.h"

namespace ombrix::remote::objstore {

// Bytes the reader keeps ahead of the caller.
inline constexpr std::size_t kReadAhead = std::size_t{8} << 20;

// Attributes from the headers of a HEAD or GET answer.
RemoteResult<BucketAttributes> AttributesFromHeaders(const HttpResponse& response);

RemoteResult<BucketObject> OpenS3Reader(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key);

// `metadata`: user metadata, sent as x-amz-meta-<key> headers.
std::unique_ptr<ByteWriter> NewS3Writer(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key,
                                        const std::map<std::string, std::string>& metadata);

// The x-amz-meta- headers of `metadata`.
HttpHeaders MetadataHeaders(const std::map<std::string, std::string>& metadata);

}  // namespace ombrix::remote::objstore
