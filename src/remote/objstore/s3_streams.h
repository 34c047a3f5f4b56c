// The streams of the S3 bucket: a reader that downloads an object on a background
// thread into a bounded read-ahead, and a writer that uploads through PutObject or a
// multipart upload with parts sent in parallel. Internal to the S3 bucket.
//
// Thread-safety: each stream is used by one thread; its helper threads are its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "remote/bucket.h"
#include "remote/objstore/s3_request.h"
#include "remote/objstore/stream_reader.h"

namespace ombrix::remote::objstore {

inline constexpr std::string_view kAmzMetaPrefix = "x-amz-meta-";

// Attributes from the headers of a HEAD or GET answer: Content-Length, Last-Modified and
// the user metadata of the headers named `meta_prefix` + key.
RemoteResult<BucketAttributes> AttributesFromHeaders(const HttpResponse& response,
                                                     std::string_view meta_prefix = kAmzMetaPrefix);

RemoteResult<BucketObject> OpenS3Reader(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key);

// `metadata`: user metadata, sent as x-amz-meta-<key> headers.
std::unique_ptr<ByteWriter> NewS3Writer(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key,
                                        const std::map<std::string, std::string>& metadata);

// The `prefix` + key headers (x-amz-meta-, x-ms-meta-) of `metadata`.
HttpHeaders MetadataHeaders(const std::map<std::string, std::string>& metadata,
                            std::string_view prefix = kAmzMetaPrefix);

}  // namespace ombrix::remote::objstore
