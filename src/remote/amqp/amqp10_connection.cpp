/*
 * Runs one AMQP 1.0 connection through a Proton container on its own thread and feeds received
 * messages into a shared buffer. Start launches the container and waits for a promise that the
 * connection events settle; afterwards Receive, Close and Refill reach that thread as work items
 * through Post. Link state, closing_ and lost_ are handled by the container's callbacks and work
 * items, while work_ and the dial promise have a mutex each. Stop has to join the thread before
 * the handler is destroyed.
 */
#include "remote/amqp/amqp10_connection.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/duration.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <thread>

#include "remote/amqp/amqp091_connection.h"  // kAmqpWaitSeconds

namespace ombrix::remote::amqp {
namespace {

constexpr std::chrono::seconds kLinkCloseWait{5};
constexpr std::chrono::seconds kCloseWait{5};
constexpr const char* kConnectionClosed = "amqp: connection closed";
// A broker silent for this long (no frame, no heartbeat) counts as gone.
constexpr int kIdleTimeoutMs = 60'000;

// The first data section of a message as text; empty when its body is anything else.
std::string FirstDataSection(const proton::message& message) {
  const proton::value& body = message.body();
  // A data section decodes to a binary body with the inferred flag set. A string body, or a binary
  // inside a value section, gives an empty text, and on_message still accepts and buffers that.
  if (!message.inferred() || body.type() != proton::BINARY) return {};
  proton::binary bytes = proton::get<proton::binary>(body);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Serves both sides of the connection: the upper methods are called by the script thread, the on_
// callbacks by Proton. The two meet in Post, in the dial promise and in the future that tells when
// run has ended.
class Amqp10Connection::Handler final : public proton::messaging_handler {
 public:
  Handler(Amqp10Login login, MessageBuffer& buffer, MonitorReports& reports)
      : login_(std::move(login)), buffer_(buffer), reports_(reports) {}

  // ---- the script thread ----------------------------------------------------------
  ~Handler() override { buffer_.OnRoom({}); }

  std::optional<DialFailure> Start() {
    container_ = std::make_unique<proton::container>(*this);
    // Room in the buffer is announced through this callback. It only posts, because Refill touches
    // links, which belong to the container's thread.
    buffer_.OnRoom([this] { Post([this] { Refill(); }); });
    std::future<std::optional<DialFailure>> dialled = dial_.get_future();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "amqp10");
      try {
        container_->run();
      } catch (const std::exception& e) {
        // Settle ignores all but the first outcome, so this and the call after run have no effect
        // once the session has opened or another error has been recorded.
        Settle(DialFailure{Step::Connect, e.what()});
      }
      Settle(DialFailure{Step::Connect, kConnectionClosed});  // run ended before the session opened
      ran_.set_value();
    });
    ran_future_ = ran_.get_future();
    if (dialled.wait_for(std::chrono::seconds(kAmqpWaitSeconds)) != std::future_status::ready) {
      // The thread must be joined before the handler goes, since destroying a joinable std::thread
      // terminates the process. If no connection ever opened, Stop waits its 5 seconds too, so a
      // silent broker costs about 35 s.
      Stop();
      return DialFailure{Step::Connect,
                         "no answer from the broker within " + std::to_string(kAmqpWaitSeconds) + " s"};
    }
    std::optional<DialFailure> failure = dialled.get();
    if (failure) Stop();
    return failure;
  }

  bool Receive(const std::string& queue, std::string& error) {
    error = kConnectionClosed;
    // True only means that the request was queued. The queue name is captured by value because
    // OpenLink runs after this call may have returned.
    return thread_.joinable() && Post([this, queue] { OpenLink(queue); });
  }

  std::string Close() {
    if (!thread_.joinable()) return kConnectionClosed;
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = result->get_future();
    bool posted = Post([this, result] {
      // Set before the close so that the events it causes are not reported as a lost connection.
      closing_ = true;
      if (lost_) {
        result->set_value(lost_text_);
        return;
      }
      connection_.close();
      // Answers as soon as the close has been requested; waiting for the container to finish is
      // left to Stop.
      result->set_value({});
    });
    std::string error = posted ? answer.get() : lost_text_;
    Stop();
    return error;
  }

  // Ends the container: a clean close first, then, after kCloseWait, an abort.
  void Stop() {
    // Makes a repeated call harmless, as when the destructor follows Close. It must run outside
    // the container's thread, which cannot join itself.
    if (!thread_.joinable()) return;
    Post([this] {
      closing_ = true;
      if (connection_.active()) connection_.close();
    });
    if (ran_future_.wait_for(kCloseWait) != std::future_status::ready) container_->stop();
    thread_.join();
  }

  // ---- the container's thread -------------------------------------------------------
  void on_container_start(proton::container& container) override {
    proton::connection_options options;
    options.sasl_enabled(true).idle_timeout(proton::duration(kIdleTimeoutMs));
    if (login_.user.empty()) {
      options.sasl_allowed_mechs("ANONYMOUS");
    } else {
      options.user(login_.user)
          .password(login_.password)
          .sasl_allowed_mechs("PLAIN")
          .sasl_allow_insecure_mechs(true);
    }
    container.connect(login_.url, options);
  }

  void on_connection_open(proton::connection& connection) override {
    connection_ = connection;
    {
      std::lock_guard lock(work_mutex_);
      // Until this point Post returns false, as there is no work queue to add to.
      work_ = &connection.work_queue();
    }
    connection.open_session();
  }

  void on_session_open(proton::session& session) override {
    session_ = session;
    // Dial succeeds here and not at connection open, because receiving links need the session.
    Settle(std::nullopt);
  }

  void on_session_error(proton::session& session) override {
    // Before Dial has its answer the error becomes the dial failure; later it goes to the monitor
    // reports. Failed makes the same choice.
    if (!Settle(DialFailure{Step::Session, session.error().what()})) Lost(session.error().what());
  }

  void on_transport_error(proton::transport& transport) override { Failed(transport.error().what()); }
  void on_connection_error(proton::connection& connection) override { Failed(connection.error().what()); }

  void on_transport_close(proton::transport&) override {
    {
      std::lock_guard lock(work_mutex_);
      work_ = nullptr;  // the connection and its work queue go after this event
    }
    // A close asked for by this side also ends here and is no failure. If an error event came
    // first, Lost has kept its text and ignores this one.
    if (!closing_) Failed("connection closed by the broker");
  }

  void on_receiver_open(proton::receiver& receiver) override {
    Link* link = Find(receiver);
    // Leaving opened false makes End report the error that follows as a refused queue instead of a
    // receive failure.
    if (link == nullptr || receiver.source().address().empty()) return;  // a refusal follows
    link->opened = true;
    // The link starts with no credit, so the broker can send nothing before this grant.
    receiver.add_credit(kPrefetch);
  }

  void on_receiver_error(proton::receiver& receiver) override {
    if (Link* link = Find(receiver)) End(*link, receiver.error().what());
  }

  void on_receiver_close(proton::receiver& receiver) override {
    Link* link = Find(receiver);
    if (link == nullptr) return;
    // A close that follows an error finds ended already set, which prevents a second report for
    // the same link.
    if (!link->ended && !closing_) End(*link, "link closed by the broker");
    links_.erase(receiver.name());
  }

  void on_message(proton::delivery& delivery, proton::message& message) override {
    proton::receiver receiver = delivery.receiver();
    Link* link = Find(receiver);
    if (link == nullptr) return;
    std::string body = FirstDataSection(message);
    if (body.size() > kMaxMessageBytes) {
      delivery.reject();
      reports_.Add({"AMQP10-MONITORLOOP", 500,
                    "message of " + std::to_string(body.size()) + " bytes from queue [" + link->queue +
                        "] is larger than " + std::to_string(kMaxMessageBytes) + " bytes: rejected",
                    "!! ERROR: Could not buffer message from AMQP queue"});
    } else {
      // A delivery the sender has already settled needs no answer.
      if (!delivery.settled()) delivery.accept();
      buffer_.Add(link->queue, std::move(body));
    }
    if (buffer_.HasRoom()) {
      // Each message used up one credit, so returning one keeps the total level. With the buffer
      // full the credit runs down instead, and starved marks the link for Refill. A rejected
      // message takes this path too, or its credit would be lost.
      receiver.add_credit(1);
    } else {
      link->starved = true;
    }
  }

  void on_error(const proton::error_condition& error) override { Failed(error.what()); }

 private:
  // opened separates a refused queue from a later failure, ended ensures one report per link, and
  // starved records that credit was withheld.
  struct Link {
    std::string queue;
    proton::receiver receiver;
    bool opened = false;
    bool ended = false;
    bool starved = false;
  };

  // Runs `work` on the container's thread, serialised with the connection's events; false
  // when the connection is gone.
  bool Post(proton::work work) {
    // The lock is held across add, so on_transport_close cannot clear work_ between the test and
    // the use.
    std::lock_guard lock(work_mutex_);
    return work_ != nullptr && work_->add(std::move(work));
  }

  // Resolves Dial once; false when it was resolved before.
  bool Settle(std::optional<DialFailure> failure) {
    std::lock_guard lock(dial_mutex_);
    // A promise accepts one value and throws on a second, while several events may try to settle
    // the dial.
    if (dialled_) return false;
    dialled_ = true;
    dial_.set_value(std::move(failure));
    return true;
  }

  void Failed(const std::string& error) {
    if (!Settle(DialFailure{Step::Connect, error})) Lost(error);
  }

  // The connection is gone: every running monitor task reports and ends.
  void Lost(const std::string& error) {
    // One failure can raise several events; the first text is kept, and Close returns it later.
    if (lost_) return;
    lost_ = true;
    lost_text_ = error;
    if (closing_) return;
    for (auto& [name, link] : links_) {
      if (link.ended) continue;
      link.ended = true;
      if (link.opened) {
        ReportReceiveFailure(error);
      } else {
        ReportRefused(link.queue, error);
      }
    }
  }

  void OpenLink(const std::string& queue) {
    if (lost_ || closing_ || !session_) {
      // Receive has already returned true by now, so the failure can reach the script only as a
      // report.
      ReportRefused(queue, lost_ ? lost_text_ : kConnectionClosed);
      return;
    }
    proton::receiver receiver =
        session_.open_receiver(queue, proton::receiver_options().credit_window(0).auto_accept(false));
    // Keyed by link name and not by queue, so monitoring one queue twice gives two independent
    // links.
    links_[receiver.name()] = Link{queue, receiver};
  }

  // The monitor task of `link` ends with `error`: refused when its link never opened.
  void End(Link& link, const std::string& error) {
    if (link.ended) return;
    link.ended = true;
    if (!link.opened) {
      ReportRefused(link.queue, error);
    } else {
      ReportReceiveFailure(error);
    }
    if (!link.receiver.closed()) {
      link.receiver.close();
      // The broker has kLinkCloseWait to confirm; after that the link is forgotten.
      std::string name = link.receiver.name();
      connection_.work_queue().schedule(proton::duration(std::chrono::milliseconds(kLinkCloseWait).count()),
                                        [this, name] { links_.erase(name); });
    }
  }

  void Refill() {
    for (auto& [name, link] : links_) {
      if (!link.starved || link.ended || !link.receiver.active()) continue;
      link.starved = false;
      // Tops up to kPrefetch without exceeding it: a link with kPrefetch - 3 credits left gets 3.
      int missing = kPrefetch - link.receiver.credit();
      if (missing > 0) link.receiver.add_credit(missing);
    }
  }

  Link* Find(const proton::receiver& receiver) {
    auto found = links_.find(receiver.name());
    return found == links_.end() ? nullptr : &found->second;
  }

  void ReportRefused(const std::string& queue, const std::string& error) {
    std::string text = "Error adding [" + queue + "] to monitored queues: " + error;
    reports_.Add({"AMQP10-MONITORQUEUE", 500, text, "!! " + text, error});
  }

  void ReportReceiveFailure(const std::string& error) {
    reports_.Add({"AMQP10-MONITORLOOP", 500, error, "!! ERROR: Could not receive from AMQP queue"});
  }

  Amqp10Login login_;
  MessageBuffer& buffer_;
  MonitorReports& reports_;
  std::unique_ptr<proton::container> container_;
  std::mutex work_mutex_;
  proton::work_queue* work_ = nullptr;  // the connection's, while it exists
  std::thread thread_;
  std::promise<void> ran_;
  std::future<void> ran_future_;
  std::mutex dial_mutex_;
  std::promise<std::optional<DialFailure>> dial_;
  bool dialled_ = false;

  // The container thread's own state.
  proton::connection connection_;
  proton::session session_;
  std::map<std::string, Link> links_;  // by link name
  bool closing_ = false;
  bool lost_ = false;
  std::string lost_text_;
};

std::unique_ptr<Amqp10Connection> Amqp10Connection::Dial(const Amqp10Login& login, MessageBuffer& buffer,
                                                         MonitorReports& reports, DialFailure& failure) {
  auto handler = std::make_unique<Handler>(login, buffer, reports);
  // On failure Start has already stopped the thread, so the handler can be destroyed on return.
  if (std::optional<DialFailure> failed = handler->Start()) {
    failure = *failed;
    return nullptr;
  }
  return std::unique_ptr<Amqp10Connection>(new Amqp10Connection(std::move(handler)));
}

Amqp10Connection::Amqp10Connection(std::unique_ptr<Handler> handler) : handler_(std::move(handler)) {}

Amqp10Connection::~Amqp10Connection() { handler_->Stop(); }

bool Amqp10Connection::Receive(const std::string& queue, std::string& error) {
  return handler_->Receive(queue, error);
}

std::string Amqp10Connection::Close() { return handler_->Close(); }

}  // namespace ombrix::remote::amqp
