// What the AMQP clients share between their connection threads and the script thread:
// the message buffer that deliveries go into and GetMessages takes out of, and the
// reports a connection thread leaves for the script thread.
//
// Nothing on a connection thread touches the job's interpreter. A connection thread that
// must report (a receive failure, a refused link) queues a MonitorReport; the script
// thread hands the queued reports to the reporting helper at its next call into the
// client, and whatever is still queued when the client goes (the job ends) is written to
// the program log and the job's log tail only.
//
// Thread-safety: both types are safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "script/job_context.h"

namespace ombrix::remote::amqp {

// The buffer takes deliveries until it holds this many messages or this many body bytes;
// then the connection stops taking more from the broker (which keeps them queued) until
// GetMessages makes room. One message is always taken, however large.
inline constexpr std::size_t kMaxBufferedMessages = 10'000;
inline constexpr std::size_t kMaxBufferedBytes = std::size_t{16} << 20;
// Messages the broker may send a consumer ahead of what the buffer has taken: the 0.9.1
// prefetch count and the 1.0 link credit.
inline constexpr int kPrefetch = 64;
// A body above this is not buffered: the 0.9.1 client rejects it (the broker drops or
// dead-letters it), the 1.0 client rejects it too; both report it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// One received message as scripts see it (Msg).
struct Msg {
  std::int64_t ReceivedAt = 0;  // JSTime it entered the buffer
  std::string Queue;            // the name given to MonitorQueue
  std::string Message;          // the body as text
};

class MessageBuffer {
 public:
  // Whether another message fits (always true when the buffer is empty).
  bool HasRoom() const;
  // Stores a message received now.
  void Add(const std::string& queue, std::string body);
  // Takes every buffered message out, oldest first. Then runs the room callback.
  std::vector<Msg> TakeAll();
  // Called (on the taking thread, without the buffer's lock) after TakeAll emptied a
  // buffer that had been full; the connection uses it to ask the broker for more.
  void OnRoom(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  std::vector<Msg> messages_;
  std::size_t bytes_ = 0;
  bool was_full_ = false;
  std::function<void()> on_room_;
};

// One report a connection thread leaves for the script thread.
struct MonitorReport {
  std::string method;  // "AMQP10-MONITORLOOP", ...
  int status = 500;
  std::string message;     // the record's message
  std::string line;        // the console line, with its prefix; empty for none
  std::string last_error;  // what LastError becomes; empty: `message`
};

class MonitorReports {
 public:
  void Add(MonitorReport report);
  // On the script thread: each queued report through the reporting helper, oldest first.
  void Deliver(script::JobContext& job);
  // When the client goes: the queued reports as records and log-tail lines only.
  void DeliverDetached(script::JobContext& job);

 private:
  std::vector<MonitorReport> Take();
  std::mutex mutex_;
  std::vector<MonitorReport> reports_;
};

}  // namespace ombrix::remote::amqp
