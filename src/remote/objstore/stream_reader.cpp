/*
 * Runs a download on a background thread and hands its bytes to a reading thread through a bounded
 * queue. Start launches the worker and blocks until a usable head or the end of the fetch; Read
 * then takes chunks from the queue while the worker adds them, each side waiting on the same
 * condition variable. Close cancels and joins the worker. The outcome is stored before done_ is
 * set, so whoever sees done_ also sees the final result.
 */
#include "remote/objstore/stream_reader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace ombrix::remote::objstore {
namespace {

class StreamReader final : public ByteReader {
 public:
  StreamReader(Fetch fetch, HeadAttributes attributes)
      : fetch_(std::move(fetch)), head_attributes_(std::move(attributes)) {}
  // Joining here is required: destroying a std::thread that is still joinable terminates the
  // program, and the worker uses this object's fields.
  ~StreamReader() override { (void)Close(); }

  // Starts the download and waits for the answer's head: the object's attributes, or the
  // error.
  RemoteResult<BucketAttributes> Start() {
    worker_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return streaming_ || done_; });
    // A short download may already be finished, with both flags set. The head still counts as
    // success then, and a later failure is reported by Read.
    if (streaming_) return attributes_;
    lock.unlock();
    worker_.join();
    return outcome_;
  }

  IoResult Read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || done_; });
    // Queued chunks are handed out before any error, so the caller gets the bytes that arrived
    // first. Zero bytes without an error mean the end.
    if (chunks_.empty()) {
      if (!outcome_.ok()) return {0, outcome_.error()};
      return {0, {}};
    }
    std::string& front = chunks_.front();
    // A call never crosses a chunk boundary, so short reads are normal: a 10-byte chunk read with
    // a 4-byte buffer gives 4, 4 and 2.
    std::size_t n = std::min(buffer.size(), front.size() - offset_);
    front.copy(buffer.data(), n, offset_);
    offset_ += n;
    if (offset_ == front.size()) {
      // Space is given back only once a chunk is used up, and this is what wakes a worker waiting
      // for room.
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
      // Setting the flag under the lock keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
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
    HeadHandler on_head = [&](long status, const HttpHeaders& headers) {
      // Heads with an error status are ignored, so Start keeps waiting for a later attempt or for
      // done_.
      if (status < 200 || status >= 300) return;
      HttpResponse head;
      head.status = status;
      head.headers = headers;
      auto attributes = head_attributes_(head);
      std::lock_guard lock(mutex_);
      if (!attributes.ok()) {
        bad_head_ = attributes.status();  // the body is not taken
        return;
      }
      attributes_ = attributes.value();
      streaming_ = true;
      changed_.notify_all();
    };
    BodyHandler on_body = [&](std::string_view data) {
      std::unique_lock lock(mutex_);
      // The limit is tested before the chunk is added, so the queue can exceed kReadAhead by up to
      // one chunk less a byte. Cancellation also ends this wait; otherwise Close could block
      // forever in join.
      changed_.wait(lock, [&] { return queued_ < kReadAhead || cancelled_; });
      if (cancelled_ || !bad_head_.ok()) return false;
      chunks_.emplace_back(data);
      queued_ += data.size();
      changed_.notify_all();
      return true;
    };
    RemoteStatus fetched = fetch_(session, on_head, on_body);
    // A bad head comes first because refusing the body may make the fetch fail too, with a less
    // useful message.
    RemoteStatus outcome = bad_head_.ok() ? fetched : bad_head_;
    std::lock_guard lock(mutex_);
    outcome_ = outcome.ok() ? RemoteStatus() : outcome;
    done_ = true;
    changed_.notify_all();
  }

  Fetch fetch_;
  HeadAttributes head_attributes_;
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

}  // namespace

RemoteResult<BucketObject> OpenStreamReader(Fetch fetch, HeadAttributes attributes) {
  auto reader = std::make_unique<StreamReader>(std::move(fetch), std::move(attributes));
  auto opened = reader->Start();
  // Start has already joined the worker on this path, so dropping the reader does not wait for a
  // transfer.
  if (!opened.ok()) return opened.status();
  return BucketObject{std::move(reader), opened.value()};
}

}  // namespace ombrix::remote::objstore
