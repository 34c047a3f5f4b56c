// AmqpClient091 and AmqpClient10: the scripts' listeners on message-broker queues.
//
// A script sets URL, User and Pass (or PassFromSecret), calls Connect, starts monitoring
// queues with MonitorQueue and takes what arrived with GetMessages as often as it likes.
// Each client's connection has a thread of its own that receives every monitored queue's
// messages into the client's buffer (amqp_messages.h); nothing there touches the
// interpreter, and what that thread has to report reaches the job at the script's next
// call into the client. Close ends the connection and its thread; so does the end of the
// job (the client's destructor), however the job ends.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remote/amqp/amqp_messages.h"
#include "script/job_context.h"

namespace ombrix::remote::amqp {

class Amqp091Connection;
class Amqp10Connection;

// The fields and the buffer both clients have.
class AmqpClientBase {
 public:
  explicit AmqpClientBase(script::JobContext& job) : job_(job) {}
  virtual ~AmqpClientBase();
  AmqpClientBase(const AmqpClientBase&) = delete;
  AmqpClientBase& operator=(const AmqpClientBase&) = delete;

  std::string URL;
  std::string User;
  std::string Pass;
  std::string PassFromSecret;  // a stored secret's name; replaces Pass when set

  // Every buffered message, taken out of the buffer (arrival order).
  std::vector<Msg> GetMessages(script::JobContext& job);
  // Binds the client to the calling job; always true.
  bool SetMeta(script::JobContext& job);

 protected:
  std::string Password(script::JobContext& job) const;
  // Hands the connection thread's queued reports to the job (script thread).
  void Deliver(script::JobContext& job) { reports_.Deliver(job); }

  script::JobContext& job_;
  MessageBuffer buffer_;
  MonitorReports reports_;
};

class AmqpClient091 final : public AmqpClientBase {
 public:
  explicit AmqpClient091(script::JobContext& job);
  ~AmqpClient091() override;

  bool Connect(script::JobContext& job);
  void MonitorQueue(script::JobContext& job, const std::string& queue);
  bool Close(script::JobContext& job);

 private:
  std::unique_ptr<Amqp091Connection> connection_;
};

class AmqpClient10 final : public AmqpClientBase {
 public:
  explicit AmqpClient10(script::JobContext& job);
  ~AmqpClient10() override;

  bool Connect(script::JobContext& job);
  void MonitorQueue(script::JobContext& job, const std::string& queue);
  bool Close(script::JobContext& job);

 private:
  std::unique_ptr<Amqp10Connection> connection_;
};

}  // namespace ombrix::remote::amqp
