// One signed S3 request with the retry rules of s3_bucket.h: internal to the S3 bucket
// and its streams.
//
// Thread-safety: an S3Connection is immutable after construction and may be shared by
// threads; each thread sends through its own HttpSession.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "remote/member.h"
#include "remote/objstore/s3_bucket.h"

namespace ombrix::remote::objstore {

struct S3Call {
  std::string method = "GET";
  std::string key;  // empty: the bucket itself
  QueryParams query;
  HttpHeaders headers;    // extra headers, all signed
  std::string_view body;  // kept alive by the caller
  bool repeatable = true;
  // A 2xx body streamed here instead of collected (see HttpRequest::on_body).
  std::function<bool(std::string_view)> on_body;
  std::function<void(long, const HttpHeaders&)> on_head;
};

class S3Connection {
 public:
  S3Connection(S3Config config, S3Endpoint endpoint);

  // The answer, whatever its status, after the retries; an error when none arrived.
  RemoteResult<HttpResponse> Send(HttpSession& session, const S3Call& call) const;

  // The error of a non-2xx answer: its error document's code and message (or, for an
  // answer without one, words for the status), the status and the request. A missing key
  // (NoSuchKey, or 404 without a document) is kNotFound.
  RemoteStatus AnswerError(const HttpResponse& response, const S3Call& call) const;

  const S3Config& config() const { return config_; }

 private:
  HttpRequest Build(const S3Call& call) const;
  std::string Path(const std::string& key) const;

  S3Config config_;
  S3Endpoint endpoint_;
};

inline bool Success(const HttpResponse& response) { return response.status >= 200 && response.status < 300; }

}  // namespace ombrix::remote::objstore
