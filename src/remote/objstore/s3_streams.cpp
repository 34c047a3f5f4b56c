#include "remote/objstore/s3_streams.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "remote/objstore/s3_xml.h"

namespace ombrix::remote::objstore {
namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- reader ------------------------------------------------------------------------------

class S3Reader final : public ByteReader {
 public:
  S3Reader(std::shared_ptr<const S3Connection> connection, std::string key)
      : connection_(std::move(connection)), key_(std::move(key)) {}
  ~S3Reader() override { (void)Close(); }

  // Starts the download and waits for the answer's head: the object's attributes, or the
  // error.
  RemoteResult<BucketAttributes> Start() {
    worker_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return streaming_ || done_; });
    if (streaming_) return attributes_;
    lock.unlock();
    worker_.join();
    return outcome_;
  }

  IoResult Read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (!outcome_.ok()) return {0, outcome_.error()};
      return {0, {}};
    }
    std::string& front = chunks_.front();
    std::size_t n = std::min(buffer.size(), front.size() - offset_);
    front.copy(buffer.data(), n, offset_);
    offset_ += n;
    if (offset_ == front.size()) {
      queued_ -= front.size();
      chunks_.pop_front();
      offset_ = 0;
      changed_.notify_all();
    }
    return {n, {}};
  }

  std::optional<std::int64_t> Length() const override { return attributes_.size; }

  IoStatus Close() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    return {};
  }

 private:
  void Run() {
    HttpSession session;
    S3Call call;
    call.key = key_;
    call.on_head = [&](long status, const HttpHeaders& headers) {
      if (status < 200 || status >= 300) return;
      HttpResponse head;
      head.status = status;
      head.headers = headers;
      auto attributes = AttributesFromHeaders(head);
      std::lock_guard lock(mutex_);
      if (!attributes.ok()) {
        bad_head_ = attributes.status();  // the body is not taken
        return;
      }
      attributes_ = attributes.value();
      streaming_ = true;
      changed_.notify_all();
    };
    call.on_body = [&](std::string_view data) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return queued_ < kReadAhead || cancelled_; });
      if (cancelled_ || !bad_head_.ok()) return false;
      chunks_.emplace_back(data);
      queued_ += data.size();
      changed_.notify_all();
      return true;
    };
    auto answer = connection_->Send(session, call);
    RemoteStatus outcome;
    if (!bad_head_.ok()) {
      outcome = bad_head_;
    } else if (!answer.ok()) {
      outcome = answer.status();
    } else if (!Success(answer.value())) {
      outcome = connection_->AnswerError(answer.value(), call);
    }
    std::lock_guard lock(mutex_);
    outcome_ = outcome.ok() ? RemoteStatus() : outcome;
    done_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<const S3Connection> connection_;
  std::string key_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0, offset_ = 0;
  bool streaming_ = false, done_ = false, cancelled_ = false;
  BucketAttributes attributes_;
  RemoteStatus outcome_;
  RemoteStatus bad_head_;
};

// ---- writer ------------------------------------------------------------------------------

class S3Writer final : public ByteWriter {
 public:
  S3Writer(std::shared_ptr<const S3Connection> connection, std::string key, HttpHeaders metadata)
      : connection_(std::move(connection)), key_(std::move(key)), metadata_(std::move(metadata)) {}
  ~S3Writer() override {
    if (!closed_) Abandon();
  }

  IoStatus Write(std::span<const char> data) override {
    if (closed_) return {"write after close"};
    while (!data.empty()) {
      if (std::string failed = Failure(); !failed.empty()) return {failed};
      const auto part = static_cast<std::size_t>(PartSize(next_part_));
      std::size_t take = std::min(data.size(), part - buffer_.size());
      // The buffer grows geometrically up to one part: small objects stay small, and a
      // part is not copied over and over while it fills.
      if (buffer_.capacity() < buffer_.size() + take) {
        buffer_.reserve(std::min(part, std::max(buffer_.size() + take, 2 * buffer_.capacity())));
      }
      buffer_.append(data.data(), take);
      data = data.subspan(take);
      if (buffer_.size() == part) {
        if (IoStatus sent = SendPart(); !sent.ok()) return sent;
      }
    }
    return {};
  }

  IoStatus Close() override {
    if (closed_) return {closing_error_};
    closed_ = true;
    closing_error_ = Finish();
    return {closing_error_};
  }

 private:
  struct Part {
    int number = 0;
    std::string bytes;
  };

  std::string Finish() {
    if (!upload_id_) {
      S3Call call;
      call.method = "PUT";
      call.key = key_;
      call.headers = metadata_;
      call.body = buffer_;
      return Check(call, nullptr);
    }
    if (!buffer_.empty()) {
      if (IoStatus sent = SendPart(); !sent.ok()) {
        Abandon();
        return sent.error;
      }
    }
    StopWorkers();
    if (std::string failed = Failure(); !failed.empty()) {
      Abort();
      return failed;
    }
    S3Call call;
    call.method = "POST";
    call.key = key_;
    call.query = {{"uploadId", *upload_id_}};
    const std::string body = CompletionBody(etags_);
    call.body = body;
    HttpResponse answer;
    if (std::string failed = Check(call, &answer); !failed.empty()) {
      Abort();
      return failed;
    }
    std::string error;
    if (!ParseCompletion(answer.body, "CompleteMultipartUploadResult", error)) {
      Abort();
      return "multipart upload of [" + key_ + "] not completed: " + error;
    }
    return {};
  }

  // Sends `call` on the writer's own session; the error text, empty on success.
  std::string Check(const S3Call& call, HttpResponse* out) {
    auto answer = connection_->Send(session_, call);
    if (!answer.ok()) return answer.error();
    if (!Success(answer.value())) return connection_->AnswerError(answer.value(), call).error();
    if (out) *out = std::move(answer.value());
    return {};
  }

  IoStatus SendPart() {
    if (next_part_ > kMaxParts)
      return {"object too large: more than " + std::to_string(kMaxParts) + " parts"};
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
    Part part{next_part_++, std::move(buffer_)};
    buffer_ = std::string();
    const auto size = static_cast<std::int64_t>(part.bytes.size());
    std::unique_lock lock(mutex_);
    // Parts wait for room in the memory budget; one part always fits.
    changed_.wait(
        lock, [&] { return in_flight_ == 0 || in_flight_ + size <= kUploadMemoryBudget || !error_.empty(); });
    if (!error_.empty()) return {error_};
    in_flight_ += size;
    if (etags_.size() < static_cast<std::size_t>(part.number))
      etags_.resize(static_cast<std::size_t>(part.number));
    queue_.push_back(std::move(part));
    if (workers_.size() < static_cast<std::size_t>(kUploadConnections) &&
        workers_.size() < queue_.size() + busy_) {
      workers_.emplace_back([this] { Work(); });
    }
    changed_.notify_all();
    return {};
  }

  void Work() {
    HttpSession session;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      Part part = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      const std::string upload_id = *upload_id_;
      const bool skip = !error_.empty();  // after a failure the remaining parts are not sent
      lock.unlock();
      S3Call call;
      call.method = "PUT";
      call.key = key_;
      call.query = {{"partNumber", std::to_string(part.number)}, {"uploadId", upload_id}};
      call.body = part.bytes;
      std::string failed, etag;
      if (!skip) {
        auto answer = connection_->Send(session, call);
        if (!answer.ok()) {
          failed = answer.error();
        } else if (!Success(answer.value())) {
          failed = connection_->AnswerError(answer.value(), call).error();
        } else {
          etag = answer->Header("ETag");
          if (etag.empty()) failed = "part " + std::to_string(part.number) + " of [" + key_ + "]: no ETag";
        }
      }
      lock.lock();
      --busy_;
      in_flight_ -= static_cast<std::int64_t>(part.bytes.size());
      if (!failed.empty() && error_.empty()) error_ = failed;
      if (failed.empty()) etags_[static_cast<std::size_t>(part.number - 1)] = etag;
      changed_.notify_all();
    }
  }

  std::string Failure() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  void StopWorkers() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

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
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      if (error_.empty()) error_ = "upload abandoned";
    }
    StopWorkers();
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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Part> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::string> etags_;
  std::int64_t in_flight_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::string error_;
};

}  // namespace

HttpHeaders MetadataHeaders(const std::map<std::string, std::string>& metadata) {
  HttpHeaders headers;
  for (const auto& [name, value] : metadata)
    headers.emplace_back(std::string(kMetaPrefix) + Lower(name), value);
  return headers;
}

RemoteResult<BucketAttributes> AttributesFromHeaders(const HttpResponse& response) {
  BucketAttributes attributes;
  const std::string length = response.Header("Content-Length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), attributes.size, 10);
  if (length.empty() || ec != std::errc() || end != length.data() + length.size() || attributes.size < 0) {
    return RemoteStatus::Failed("the store's answer has no valid Content-Length");
  }
  const std::string modified = response.Header("Last-Modified");
  time_t when = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr);
  if (when < 0) return RemoteStatus::Failed("the store's answer has no valid Last-Modified time");
  attributes.mtime_ms = static_cast<std::int64_t>(when) * 1000;
  for (const auto& [name, value] : response.headers) {
    std::string lower = Lower(name);
    if (lower.size() > kMetaPrefix.size() && lower.rfind(kMetaPrefix, 0) == 0) {
      attributes.metadata[lower.substr(kMetaPrefix.size())] = value;
    }
  }
  return attributes;
}

RemoteResult<BucketObject> OpenS3Reader(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key) {
  auto reader = std::make_unique<S3Reader>(std::move(connection), key);
  auto attributes = reader->Start();
  if (!attributes.ok()) return attributes.status();
  return BucketObject{std::move(reader), attributes.value()};
}

std::unique_ptr<ByteWriter> NewS3Writer(std::shared_ptr<const S3Connection> connection,
                                        const std::string& key,
                                        const std::map<std::string, std::string>& metadata) {
  return std::make_unique<S3Writer>(std::move(connection), key, MetadataHeaders(metadata));
}

}  // namespace ombrix::remote::objstore
