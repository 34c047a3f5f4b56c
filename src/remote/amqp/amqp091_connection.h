// One AMQP 0.9.1 connection on rabbitmq-c, owned by one thread once it is up.
//
// rabbitmq-c connections are not thread-safe and every frame of a connection arrives on
// one socket, so after Dial the connection belongs to its connection thread: it reads
// every queue's deliveries, keeps the heartbeat, and runs the declarations, consumers and
// the close that the script thread asks for (Consume and Close wait for the answer).
// Each monitored queue has a channel of its own: a declaration the broker refuses closes
// only the channel it was made on, so one refused queue never ends another's consumer.
//
// Deliveries go into the shared MessageBuffer and are acknowledged as soon as they are
// there. The broker sends each consumer at most kPrefetch unacknowledged messages; while
// the buffer is full the thread keeps what arrives without acknowledging it, so the
// broker stops sending until GetMessages makes room and nothing is lost either way.
//
// A connection that fails (the broker went away, closed the connection or a channel)
// leaves a MonitorReport per affected queue; the thread ends with the connection.
//
// Thread-safety: Dial, Consume, Close and the destructor run on the script thread.
#pragma once

#include <amqp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote/amqp/amqp_messages.h"

namespace ombrix::remote::amqp {

struct Amqp091Login {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string vhost;
  std::string user;
  std::string password;
};

// How long a TCP connect, the login and each broker answer may take.
inline constexpr int kAmqpWaitSeconds = 30;
// The heartbeat asked for at login.
inline constexpr int kHeartbeatSeconds = 10;

class Amqp091Connection {
 public:
  enum class Step { Connect, Channel };
  struct DialFailure {
    Step step = Step::Connect;
    std::string error;
  };
  // Opens the socket (TLS with verification of the broker's certificate and name for
  // amqps), logs in and opens one channel, then starts the connection thread. On failure
  // returns null with `failure` set.
  static std::unique_ptr<Amqp091Connection> Dial(const Amqp091Login& login, MessageBuffer& buffer,
                                                 MonitorReports& reports, DialFailure& failure);
  ~Amqp091Connection();
  Amqp091Connection(const Amqp091Connection&) = delete;
  Amqp091Connection& operator=(const Amqp091Connection&) = delete;

  // Declares `queue` (not durable, not auto-deleted, not exclusive) and consumes from it.
  struct ConsumeFailure {
    bool declare = true;  // false: the declaration worked, the consumer did not
    std::string error;
  };
  bool Consume(const std::string& queue, ConsumeFailure& failure);

  // Closes the connection and ends the thread; the error text, or empty.
  std::string Close();

 private:
  struct Command;
  struct Consumer {
    std::string queue;
    std::deque<std::pair<std::uint64_t, std::string>> held;  // delivered, not yet buffered
    std::uint64_t last_buffered = 0;                         // highest tag in the buffer
    std::uint64_t last_acked = 0;
  };

  Amqp091Connection(amqp_connection_state_t conn, MessageBuffer& buffer, MonitorReports& reports);
  std::string Post(std::function<std::string()> work);
  void Run();
  bool RunCommands();
  std::string DoConsume(const std::string& queue, bool& declare_failed);
  void Take(amqp_envelope_t& envelope);
  void MoveHeldToBuffer();
  void Ack(int channel, Consumer& consumer);
  bool HandleFrame();
  void ReportLost(const std::string& queue, const std::string& error);
  void Broken(const std::string& error);

  amqp_connection_state_t conn_;
  MessageBuffer& buffer_;
  MonitorReports& reports_;
  std::thread thread_;

  // Shared with the script thread.
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Command>> commands_;
  bool running_ = true;  // false once the thread has left its loop

  // The connection thread's own state.
  std::map<int, Consumer> consumers_;  // by channel
  int spare_channel_ = 1;              // an open channel without a consumer, or 0
  int next_channel_ = 2;
  bool closed_ = false;
};

}  // namespace ombrix::remote::amqp
