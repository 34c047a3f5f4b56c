/*
 * Moves object bytes to and from S3 and maps user metadata to and from headers. On the way up,
 * bytes gather in a buffer: if no part was ever queued, Close sends them as one PUT, while the
 * first queued part starts a multipart upload whose id the part, completion and abort requests
 * carry. Parts are sent on worker threads with sessions of their own; the other requests use the
 * writer's session. On the way down, a fetch function is handed to the shared stream reader, which
 * calls back here to turn the answer's headers into attributes.
 */
#include "remote/objstore/s3_streams.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "remote/objstore/part_uploads.h"
#include "remote/objstore/s3_xml.h"
#include "remote/objstore/stream_reader.h"

namespace ombrix::remote::objstore {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- writer ------------------------------------------------------------------------------

class S3Writer final : public ByteWriter {
 public:
  S3Writer(std::shared_ptr<const S3Connection> connection, std::string key, HttpHeaders metadata)
      : connection_(std::move(connection)),
        key_(std::move(key)),
        metadata_(std::move(metadata)),
        parts_([this](HttpSession& session, int number, const std::string& bytes) {
          return SendPart(session, number, bytes);
        }) {}
  ~S3Writer() override {
    if (!closed_) Abandon();
  }

  IoStatus Write(std::span<const char> data) override {
    if (closed_) return {"write after close"};
    // The size is asked for through a callback because it depends on the number of the part being
    // filled, which QueuePart advances.
    return FillParts(
        buffer_, data, parts_, [this] { return static_cast<std::size_t>(PartSize(next_part_)); },
        [this] { return QueuePart(); });
  }

  IoStatus Close() override {
    // A repeated Close sends nothing and returns the first one's result. closed_ is set before
    // Finish runs, so later writes are refused and the destructor does not abandon the upload
    // again, whatever Finish returns.
    if (closed_) return {closing_error_};
    closed_ = true;
    closing_error_ = Finish();
    return {closing_error_};
  }

 private:
  std::string Finish() {
    // No id means that no part was queued, so the whole object is still in buffer_. An object
    // without any bytes also takes this path and is created empty.
    if (!upload_id_) {
      S3Call call;
      call.method = "PUT";
      call.key = key_;
      call.headers = metadata_;
      call.body = buffer_;
      return Check(call, nullptr);
    }
    // The remainder becomes the last part, which S3 allows to be smaller than the others.
    if (!buffer_.empty()) {
      if (IoStatus sent = QueuePart(); !sent.ok()) {
        Abandon();
        return sent.error;
      }
    }
    // Completion needs the ETag of each part in part order, since CompletionBody numbers them by
    // their position in the vector.
    auto etags = parts_.Finish();
    if (!etags.ok()) {
      Abort();
      return etags.error();
    }
    S3Call call;
    call.method = "POST";
    call.key = key_;
    call.query = {{"uploadId", *upload_id_}};
    const std::string body = CompletionBody(etags.value());
    call.body = body;
    HttpResponse answer;
    if (std::string failed = Check(call, &answer); !failed.empty()) {
      Abort();
      return failed;
    }
    std::string error;
    // A success status alone does not prove that the object exists, so the body must also have the
    // expected root element before Close reports success.
    if (!ParseCompletion(answer.body, "CompleteMultipartUploadResult", error)) {
      Abort();
      return "multipart upload of [" + key_ + "] not completed: " + error;
    }
    return {};
  }

  // Sends `call` on the writer's own session; the error text, empty on success.
  std::string Check(const S3Call& call, HttpResponse* out) {
    // A failed exchange and an answer with an error status both end up as text here; `out` is
    // filled only on success and may be null when the body does not matter.
    auto answer = connection_->Send(session_, call);
    if (!answer.ok()) return answer.error();
    if (!Success(answer.value())) return connection_->AnswerError(answer.value(), call).error();
    if (out) *out = std::move(answer.value());
    return {};
  }

  IoStatus QueuePart() {
    // next_part_ is the number about to be used, so part kMaxParts itself still passes and the one
    // after it is refused.
    if (next_part_ > kMaxParts)
      return {"object too large: more than " + std::to_string(kMaxParts) + " parts"};
    // The upload is started lazily, with the first part. Metadata goes with this request because
    // S3 takes it at the start of a multipart upload, not at its completion. If the start fails,
    // buffer_ and next_part_ are unchanged.
    if (!upload_id_) {
      S3Call call;
      call.method = "POST";
      call.key = key_;
      call.query = {{"uploads", ""}};
      call.headers = metadata_;
      HttpResponse answer;
      if (std::string failed = Check(call, &answer); !failed.empty()) return {failed};
      std::string error;
      upload_id_ = ParseUploadId(answer.body, error);
      if (!upload_id_) return {"multipart upload of [" + key_ + "] not started: " + error};
    }
    std::string bytes = std::move(buffer_);
    // A moved-from string has an unspecified value, so the buffer is explicitly made empty before
    // the next part is gathered.
    buffer_ = std::string();
    RemoteStatus queued = parts_.Add(next_part_++, std::move(bytes));
    if (!queued.ok()) return {queued.error()};
    return {};
  }

  // Runs on a worker thread of parts_; upload_id_ is set before the first part is queued.
  RemoteResult<std::string> SendPart(HttpSession& session, int number, const std::string& bytes) {
    // Uses the session passed in, never session_, which belongs to the thread that calls Write and
    // Close. The other fields read here are not changed while parts are being sent.
    S3Call call;
    call.method = "PUT";
    call.key = key_;
    call.query = {{"partNumber", std::to_string(number)}, {"uploadId", *upload_id_}};
    call.body = bytes;
    auto answer = connection_->Send(session, call);
    if (!answer.ok()) return answer.status();
    if (!Success(answer.value())) return connection_->AnswerError(answer.value(), call);
    std::string etag = answer->Header("ETag");
    // Without its ETag the part could not be listed in the completion request, so a successful
    // answer that lacks one counts as a failed part.
    if (etag.empty())
      return RemoteStatus::Failed("part " + std::to_string(number) + " of [" + key_ + "]: no ETag");
    return etag;
  }

  // Does nothing when no multipart upload was started. The answer to the DELETE is ignored, so
  // Finish reports the failure that led here and not one from the cleanup.
  void Abort() {
    if (!upload_id_) return;
    S3Call call;
    call.method = "DELETE";
    call.key = key_;
    call.query = {{"uploadId", *upload_id_}};
    (void)connection_->Send(session_, call);
  }

  // A writer dropped without Close, or failed: no object appears.
  void Abandon() {
    // Cancel comes before the DELETE because S3 may still accept a part that is in flight while
    // its upload is aborted.
    parts_.Cancel();
    Abort();
    closed_ = true;
  }

  std::shared_ptr<const S3Connection> connection_;
  std::string key_;
  HttpHeaders metadata_;
  HttpSession session_;
  std::string buffer_;
  int next_part_ = 1;
  std::optional<std::string> upload_id_;
  bool closed_ = false;
  std::string closing_error_;
  // Declared last and therefore destroyed first, while the key, connection and upload id that
  // SendPart reads still exist.
  PartUploads parts_;
};

}  // namespace

HttpHeaders MetadataHeaders(const std::map<std::string, std::string>& metadata, std::string_view prefix) {
  HttpHeaders headers;
  for (const auto& [name, value] : metadata) headers.emplace_back(std::string(prefix) + Lower(name), value);
  return headers;
}

RemoteResult<BucketAttributes> AttributesFromHeaders(const HttpResponse& response,
                                                     std::string_view meta_prefix) {
  BucketAttributes attributes;
  const std::string length = response.Header("Content-Length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), attributes.size, 10);
  // The whole text must be one non-negative decimal number: "12x" stops before the end, "-1" is
  // negative, and an overflowing value sets ec.
  if (length.empty() || ec != std::errc() || end != length.data() + length.size() || attributes.size < 0) {
    return RemoteStatus::Failed("the store's answer has no valid Content-Length");
  }
  const std::string modified = response.Header("Last-Modified");
  // curl_getdate returns -1 for a date it cannot read, so a missing header and a bad one share the
  // same error. The result is in seconds, hence the factor of 1000.
  time_t when = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr);
  if (when < 0) return RemoteStatus::Failed("the store's answer has no valid Last-Modified time");
  attributes.mtime_ms = static_cast<std::int64_t>(when) * 1000;
  for (const auto& [name, value] : response.headers) {
    std::string lower = Lower(name);
    // Names are compared in lower case, so `meta_prefix` must be lower case itself.
    // "X-Amz-Meta-Owner" is stored as "owner"; a header that is just the prefix is skipped.
    if (lower.size() > meta_prefix.size() && lower.rfind(meta_prefix, 0) == 0) {
      attributes.metadata[lower.substr(meta_prefix.size())] = value;
    }
  }
  return attributes;
}

RemoteResult<BucketObject> OpenS3Reader(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key) {
  // The lambda holds a shared_ptr and a copy of the key because the reader calls it on its own
  // thread, after this function's arguments may be gone.
  return OpenStreamReader(
      [connection, key](HttpSession& session, const HeadHandler& on_head, const BodyHandler& on_body) {
        S3Call call;
        call.key = key;
        call.on_head = on_head;
        call.on_body = on_body;
        auto answer = connection->Send(session, call);
        if (!answer.ok()) return answer.status();
        if (!Success(answer.value())) return connection->AnswerError(answer.value(), call);
        return RemoteStatus();
      },
      [](const HttpResponse& head) { return AttributesFromHeaders(head); });
}

std::unique_ptr<ByteWriter> NewS3Writer(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key,
                                        const std::map<std::string, std::string>& metadata) {
  return std::make_unique<S3Writer>(std::move(connection), key, MetadataHeaders(metadata, kAmzMetaPrefix));
}

}  // namespace ombrix::remote::objstore
