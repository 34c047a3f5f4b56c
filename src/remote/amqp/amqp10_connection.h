// One AMQP 1.0 connection on Qpid Proton C++, with one session, run by a Proton container
// on a thread of its own.
//
// Proton objects belong to the container's thread: everything the script thread asks for
// (a receiving link, the close) goes through the container's work queue, and the answers
// come back through promises. Each monitored queue is a receiving link on the session;
// its handler is that queue's monitor task: it accepts what the broker has not settled,
// puts the first data section into the shared MessageBuffer, and keeps the link's credit
// at kPrefetch only while the buffer has room, so a script that does not poll is never
// sent more than that per queue beyond the buffer's bound.
//
// A link the broker refuses, and a link or connection that fails later, leave a
// MonitorReport for the script thread; a failed link is closed with 5 seconds allowed.
//
// Thread-safety: Dial, Receive, Close and the destructor run on the script thread.
#pragma once

#include <memory>
#include <string>

#include "remote/amqp/amqp_messages.h"

namespace ombrix::remote::amqp {

struct Amqp10Login {
  std::string url;
  std::string user;  // empty: SASL ANONYMOUS; else SASL PLAIN
  std::string password;
};

class Amqp10Connection {
 public:
  enum class Step { Connect, Session };
  struct DialFailure {
    Step step = Step::Connect;
    std::string error;
  };
  static std::unique_ptr<Amqp10Connection> Dial(const Amqp10Login& login, MessageBuffer& buffer,
                                                MonitorReports& reports, DialFailure& failure);
  ~Amqp10Connection();
  Amqp10Connection(const Amqp10Connection&) = delete;
  Amqp10Connection& operator=(const Amqp10Connection&) = delete;

  // Starts the monitor task of `queue`: returns at once; the task reports its own failures.
  // False (with `error`) when the connection is already gone.
  bool Receive(const std::string& queue, std::string& error);

  // Closes the connection and ends its thread; the error text, or empty.
  std::string Close();

  class Handler;

 private:
  explicit Amqp10Connection(std::unique_ptr<Handler> handler);
  std::unique_ptr<Handler> handler_;
};

}  // namespace ombrix::remote::amqp
