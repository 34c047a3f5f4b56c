// AmqpClient091 and what both clients share.
#include "remote/amqp/amqp091_connection.h"
#include "remote/amqp/amqp_clients.h"
#include "remote/amqp/amqp_reporting.h"
#include "remote/amqp/amqp_url.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::amqp {

AmqpClientBase::~AmqpClientBase() { reports_.DeliverDetached(job_); }

std::vector<Msg> AmqpClientBase::GetMessages(script::JobContext& job) {
  Deliver(job);
  return buffer_.TakeAll();
}

bool AmqpClientBase::SetMeta(script::JobContext& job) {
  (void)job;  // the client reports to the job that constructed it
  return true;
}

std::string AmqpClientBase::Password(script::JobContext& job) const {
  return PassFromSecret.empty() ? Pass : script::GetSecret(job, PassFromSecret);
}

AmqpClient091::AmqpClient091(script::JobContext& job) : AmqpClientBase(job) {}

AmqpClient091::~AmqpClient091() = default;

bool AmqpClient091::Connect(script::JobContext& job) {
  Deliver(job);
  const std::string password = Password(job);
  script::Operation op = Op(job, "AMQP091-CONNECT");
  std::string error;
  std::optional<BrokerUrl> url = ParseBrokerUrl(URL, error);
  if (!url) {
    op.Fail(412, error, false);
    op.Console("!! ERROR: Could not parse URL (" + error + ")");
    return false;
  }
  const std::string shown = url->Display(User);
  op.Console("~~ Connecting to " + shown);
  op.With("url", shown).With("user", User);
  connection_.reset();  // a second Connect replaces the first connection
  Amqp091Connection::DialFailure failure;
  if (url->scheme != "amqp" && url->scheme != "amqps") {
    failure.error = "AMQP scheme must be either 'amqp://' or 'amqps://'";
  } else {
    connection_ = Amqp091Connection::Dial({url->tls(), url->host, url->port, url->vhost, User, password},
                                          buffer_, reports_, failure);
  }
  if (!connection_) {
    const bool channel = failure.step == Amqp091Connection::Step::Channel;
    op.Fail(412, failure.error, false);
    op.Console(
        std::string(channel ? "!! ERROR: Could not open channel to " : "!! ERROR: Could not connect to ") +
        shown + " (" + failure.error + ")");
    return false;
  }
  return op.Succeed("Connected to AMQP service", ":: Connected to AMQP service");
}

void AmqpClient091::MonitorQueue(script::JobContext& job, const std::string& queue) {
  Deliver(job);
  Amqp091Connection::ConsumeFailure failure{true, kNotConnected};
  if (connection_ && connection_->Consume(queue, failure)) return;
  script::Operation op = Op(job, "AMQP091-MONITORQUEUE");
  op.Fail(500, failure.error, false);
  op.Console(failure.declare ? "!! ERROR: Clould not declare queue"
                             : "!! ERROR: Clould not create queue consumption channel");
}

bool AmqpClient091::Close(script::JobContext& job) {
  Deliver(job);
  script::Operation op = Op(job, "AMQP091-CLOSE");
  op.Console("~~ Closing AMQP connection");
  std::string error = connection_ ? connection_->Close() : kNotConnected;
  Deliver(job);  // what the connection thread said before it ended
  if (!error.empty()) {
    op.Fail(400, error, false);
    op.Console("!! ERROR: Clould not close AMQP connection");
    return false;
  }
  return op.Succeed("AMQP connection closed", ":: AMQP connection closed");
}

}  // namespace ombrix::remote::amqp
