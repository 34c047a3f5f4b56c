/*
 * Runs one half of a stream chain on a second thread, with a fixed set of buffers circulating
 * between a free and a filled queue. The filling side takes a free buffer and queues it as filled;
 * the draining side empties it and gives it back. A null in the filled queue marks the orderly
 * end, while Stop releases the waiting side at once and abandons what is still queued. A worker
 * stores its error before it signals the end or stops the queue, so the calling side finds it
 * there.
 */
#include "library/openpgp/hand_off.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ombrix::openpgp {

// The queues hold pointers into storage_, which must therefore never be resized after this.
BufferQueue::BufferQueue() : storage_(kHandOffBuffers) {
  for (auto& buffer : storage_) {
    buffer.reserve(kHandOffBufferSize);
    free_.push_back(&buffer);
  }
}

std::vector<std::uint8_t>* BufferQueue::TakeFree() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
  if (stopped_) return nullptr;
  std::vector<std::uint8_t>* buffer = free_.front();
  free_.pop_front();
  buffer->clear();
  return buffer;
}

void BufferQueue::PutFree(std::vector<std::uint8_t>* buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);
  // Both sides wait on this one condition variable for different queues, so everyone is woken and
  // rechecks its own condition.
  changed_.notify_all();
}

void BufferQueue::PutFilled(std::vector<std::uint8_t>* buffer) {
  std::lock_guard lock(mutex_);
  filled_.push_back(buffer);
  changed_.notify_all();
}

std::vector<std::uint8_t>* BufferQueue::TakeFilled(bool& stopped) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !filled_.empty(); });
  // A Stop wins over buffers still queued. Null with `stopped` false is the end marker.
  stopped = stopped_;
  if (stopped_) return nullptr;
  std::vector<std::uint8_t>* buffer = filled_.front();
  filled_.pop_front();
  return buffer;
}

void BufferQueue::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

// ---- sink ----------------------------------------------------------------------------

ThreadedSink::ThreadedSink(Sink& next) : next_(next), worker_([this] { Run(); }) {}

ThreadedSink::~ThreadedSink() {
  // Without a Finish, queued data is dropped and next_ is not finished. After a Finish the thread
  // is already joined, hence the test.
  queue_.Stop();
  if (worker_.joinable()) worker_.join();
}

void ThreadedSink::Run() {
  bool stopped = false;
  while (std::vector<std::uint8_t>* buffer = queue_.TakeFilled(stopped)) {
    std::string error = next_.Write(*buffer);
    queue_.PutFree(buffer);
    if (!error.empty()) {
      {
        std::lock_guard lock(error_mutex_);
        error_ = std::move(error);
      }
      queue_.Stop();  // the writer sees the error at its next call, even while it waits
      return;
    }
  }
  // The loop ends on null for two reasons, and only the end marker may finish next_.
  if (stopped) return;
  std::string error = next_.Finish();
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}

std::string ThreadedSink::Error() {
  std::lock_guard lock(error_mutex_);
  return error_;
}

std::string ThreadedSink::Write(Bytes data) {
  while (!data.empty()) {
    if (std::string error = Error(); !error.empty()) return error;
    // Waiting here holds the caller to the pace of next_. Null comes only after a Stop, and the
    // worker has stored its error by then.
    if (current_ == nullptr && (current_ = queue_.TakeFree()) == nullptr) {
      std::string error = Error();
      return error.empty() ? "the writing thread stopped" : error;
    }
    // With 200 KiB in the buffer and 100 KiB to write, 56 KiB go in, the buffer is queued, and 44
    // KiB start the next one.
    std::size_t take = std::min(data.size(), kHandOffBufferSize - current_->size());
    current_->insert(current_->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (current_->size() == kHandOffBufferSize) queue_.PutFilled(std::exchange(current_, nullptr));
  }
  return Error();
}

std::string ThreadedSink::Finish() {
  // The partly filled buffer must be queued before the end marker, or its bytes would never be
  // written.
  if (current_ != nullptr) queue_.PutFilled(std::exchange(current_, nullptr));
  queue_.PutFilled(nullptr);
  // The result of next_.Finish() is stored as the worker's last act, so the error is final only
  // after the join.
  worker_.join();
  return Error();
}

// ---- source ----------------------------------------------------------------------------

ThreadedSource::ThreadedSource(Source& upstream) : upstream_(upstream), worker_([this] { Run(); }) {}

ThreadedSource::~ThreadedSource() {
  queue_.Stop();
  worker_.join();
}

void ThreadedSource::Run() {
  for (;;) {
    std::vector<std::uint8_t>* buffer = queue_.TakeFree();
    if (buffer == nullptr) return;  // stopped
    buffer->resize(kHandOffBufferSize);
    std::string error;
    std::size_t filled = 0;
    while (filled < buffer->size()) {
      std::size_t n = upstream_.Read(std::span(*buffer).subspan(filled), error);
      if (n == 0) break;
      filled += n;
    }
    buffer->resize(filled);
    // Bytes read before a failure are queued first, so the caller receives them before it sees the
    // error.
    if (filled > 0) queue_.PutFilled(buffer);
    if (filled < kHandOffBufferSize) {  // the end of the upstream, or its failure
      if (filled == 0) queue_.PutFree(buffer);
      {
        std::lock_guard lock(error_mutex_);
        error_ = std::move(error);
      }
      queue_.PutFilled(nullptr);
      return;
    }
  }
}

std::size_t ThreadedSource::Read(std::span<std::uint8_t> buffer, std::string& error) {
  // A used-up buffer goes back to the free queue before the wait for the next one, so the worker
  // can go on reading ahead.
  while (!ended_ && (current_ == nullptr || offset_ == current_->size())) {
    if (current_ != nullptr) queue_.PutFree(std::exchange(current_, nullptr));
    bool stopped = false;
    current_ = queue_.TakeFilled(stopped);
    offset_ = 0;
    if (current_ == nullptr) ended_ = true;
  }
  if (ended_) {
    std::lock_guard lock(error_mutex_);
    error = error_;
    return 0;
  }
  std::size_t n = std::min(buffer.size(), current_->size() - offset_);
  std::memcpy(buffer.data(), current_->data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace ombrix::openpgp
