// The parts of one upload sent in parallel, shared by the object stores' writers (S3
// multipart uploads, Azure blocks): up to kUploadConnections worker threads, each with its
// own kept-alive HTTP session, send the parts queued to them, and a part waits for room
// while the parts in flight hold more than kUploadMemoryBudget bytes (one part always
// fits). After the first failure the remaining parts are dropped and every later call
// reports that failure.
//
// Thread-safety: Add, Finish and Cancel are called by the writer's thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "remote/io/streams.h"
#include "remote/member.h"

namespace ombrix::remote::objstore {

inline constexpr int kUploadConnections = 4;
inline constexpr std::int64_t kUploadMemoryBudget = std::int64_t{64} << 20;

class PartUploads {
 public:
  // Sends part `number` (1-based) on `session`: the tag that the completion names (an
  // ETag, a block ID), or the error.
  using SendPart =
      std::function<RemoteResult<std::string>(HttpSession&, int number, const std::string& bytes)>;

  explicit PartUploads(SendPart send) : send_(std::move(send)) {}
  ~PartUploads() { Cancel(); }
  PartUploads(const PartUploads&) = delete;
  PartUploads& operator=(const PartUploads&) = delete;

  // Queues part `number` (numbers are consecutive from 1); the first failure so far.
  RemoteStatus Add(int number, std::string bytes);
  // Waits for the parts in flight: the tags of parts 1..n in order, or the first failure.
  RemoteResult<std::vector<std::string>> Finish();
  // Drops the queued parts and waits for those being sent.
  void Cancel();
  // The first failure so far (empty text when none).
  std::string Failure();

 private:
  struct Part {
    int number = 0;
    std::string bytes;
  };
  void Work();
  void StopWorkers();

  SendPart send_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Part> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::string> tags_;
  std::int64_t in_flight_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::string error_;
};

// Feeds `data` into `buffer`, which holds the part being filled (`part_size()` bytes once
// full), and hands each full part to `queue`. The buffer grows geometrically up to one
// part: small objects stay small, and a part is not copied over and over while it fills.
// Stops at the first failure of the parts already sent or of `queue`.
IoStatus FillParts(std::string& buffer, std::span<const char> data, PartUploads& uploads,
                   const std::function<std::size_t()>& part_size, const std::function<IoStatus()>& queue);

}  // namespace ombrix::remote::objstore
