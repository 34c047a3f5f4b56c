// AmqpClient10: the AMQP 1.0 listener of scripts.
#include "remote/amqp/amqp10_connection.h"
#include "remote/amqp/amqp_clients.h"
#include "remote/amqp/amqp_reporting.h"
#include "script/reporting.h"

namespace ombrix::remote::amqp {

AmqpClient10::AmqpClient10(script::JobContext& job) : AmqpClientBase(job) {}

AmqpClient10::~AmqpClient10() = default;

bool AmqpClient10::Connect(script::JobContext& job) {
  Deliver(job);
  // Without a user: SASL ANONYMOUS. With one: PLAIN, with an empty password when neither
  // PassFromSecret nor Pass gives one.
  Amqp10Login login{URL, User, User.empty() ? std::string() : Password(job)};
  script::Operation op = Op(job, "AMQP10-CONNECT");
  op.With("url", URL).With("user", User);
  op.Console("~~ Connecting to " + URL);
  connection_.reset();  // a second Connect replaces the first connection
  Amqp10Connection::DialFailure failure;
  connection_ = Amqp10Connection::Dial(login, buffer_, reports_, failure);
  if (!connection_) {
    op.Fail(412, failure.error, false);
    op.Console(failure.step == Amqp10Connection::Step::Session
                   ? "!! ERROR: Could not create AMQP session (" + failure.error + ")"
                   : "!! ERROR: Could not connect to " + URL + " (" + failure.error + ")");
    return false;
  }
  return op.Succeed("Connected to AMQP service", ":: Connected to AMQP service");
}

void AmqpClient10::MonitorQueue(script::JobContext& job, const std::string& queue) {
  Deliver(job);
  script::Operation op = Op(job, "AMQP10-MONITORQUEUE");
  std::string error = kNotConnected;
  if (connection_ && connection_->Receive(queue, error)) {
    op.Succeed("Adding [" + queue + "] to monitored queues", ":: Adding [" + queue + "] to monitored queues");
    return;
  }
  std::string text = "Error adding [" + queue + "] to monitored queues: " + error;
  job.SetLastError(error);
  op.Record(500, text);
  op.Console("!! " + text);
}

bool AmqpClient10::Close(script::JobContext& job) {
  Deliver(job);
  script::Operation op = Op(job, "AMQP10-CLOSE");
  op.Console("~~ Closing AMQP connection");
  std::string error = connection_ ? connection_->Close() : kNotConnected;
  Deliver(job);
  if (!error.empty()) {
    op.Fail(400, error, false);
    op.Console("!! ERROR: Clould not close AMQP connection");
    return false;
  }
  return op.Succeed("AMQP connection closed", ":: AMQP connection closed");
}

}  // namespace ombrix::remote::amqp
