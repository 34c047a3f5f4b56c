/*
 * Uploads numbered parts on a few worker threads while bounding the bytes held in memory.
 * FillParts cuts a byte stream into parts, Add queues one and may start a worker, Work sends it
 * and stores its tag, and Finish or Cancel ends the run. One mutex guards the shared state, and
 * the first error sticks: parts still queued are then not sent.
 */
#include "remote/objstore/part_uploads.h"

#include <algorithm>

namespace ombrix::remote::objstore {

RemoteStatus PartUploads::Add(int number, std::string bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::unique_lock lock(mutex_);
  // in_flight_ counts bytes queued and being sent. A part larger than the whole budget gets in
  // once nothing is in flight; without that case it would wait forever.
  changed_.wait(
      lock, [&] { return in_flight_ == 0 || in_flight_ + size <= kUploadMemoryBudget || !error_.empty(); });
  if (!error_.empty()) return RemoteStatus::Failed(error_);
  in_flight_ += size;
  if (tags_.size() < static_cast<std::size_t>(number)) tags_.resize(static_cast<std::size_t>(number));
  queue_.push_back(Part{number, std::move(bytes)});
  // Two workers, one of them busy, and one queued part give 2 < 2, so no thread is added and the
  // idle worker serves it.
  if (workers_.size() < static_cast<std::size_t>(kUploadConnections) &&
      workers_.size() < queue_.size() + busy_) {
    workers_.emplace_back([this] { Work(); });
  }
  changed_.notify_all();
  return {};
}

void PartUploads::Work() {
  HttpSession session;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Part part = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    const bool skip = !error_.empty();  // after a failure the remaining parts are not sent
    lock.unlock();
    std::string failed, tag;
    if (!skip) {
      auto sent = send_(session, part.number, part.bytes);
      if (sent.ok()) {
        tag = std::move(sent.value());
      } else {
        failed = sent.error();
      }
    }
    // Counts, error and tag change under one lock, so StopWorkers cannot see busy_ at 0 before the
    // result is stored.
    lock.lock();
    --busy_;
    in_flight_ -= static_cast<std::int64_t>(part.bytes.size());
    if (!failed.empty() && error_.empty()) error_ = failed;
    if (failed.empty()) tags_[static_cast<std::size_t>(part.number - 1)] = std::move(tag);
    changed_.notify_all();
  }
}

void PartUploads::StopWorkers() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without the lock, which the workers need to leave their wait.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

RemoteResult<std::vector<std::string>> PartUploads::Finish() {
  StopWorkers();
  std::lock_guard lock(mutex_);
  if (!error_.empty()) return RemoteStatus::Failed(error_);
  return tags_;
}

void PartUploads::Cancel() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    if (error_.empty()) error_ = "upload abandoned";
  }
  StopWorkers();
}

std::string PartUploads::Failure() {
  std::lock_guard lock(mutex_);
  return error_;
}

IoStatus FillParts(std::string& buffer, std::span<const char> data, PartUploads& uploads,
                   const std::function<std::size_t()>& part_size, const std::function<IoStatus()>& queue) {
  while (!data.empty()) {
    if (std::string failed = uploads.Failure(); !failed.empty()) return {failed};
    // Needs a buffer shorter than the part, so queue must empty it; a buffer left full makes take
    // 0 and the loop never advances.
    const std::size_t part = part_size();
    std::size_t take = std::min(data.size(), part - buffer.size());
    if (buffer.capacity() < buffer.size() + take) {
      // Capacity doubles but is capped at one part: for 8 MiB parts, 6 MiB grows to 8, not 12.
      buffer.reserve(std::min(part, std::max(buffer.size() + take, 2 * buffer.capacity())));
    }
    buffer.append(data.data(), take);
    data = data.subspan(take);
    if (buffer.size() == part) {
      if (IoStatus sent = queue(); !sent.ok()) return sent;
    }
  }
  return {};
}

}  // namespace ombrix::remote::objstore
