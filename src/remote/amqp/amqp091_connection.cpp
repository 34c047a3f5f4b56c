/*
 * Keeps one rabbitmq-c connection alive and turns what its queues deliver into buffer entries.
 * Dial sets the connection up on the calling thread and then starts Run, which owns conn_ until
 * the thread is joined. Requests enter through Post, which queues a Command under mutex_ and waits
 * for its text, where empty means success. Each turn of Run executes the queued commands, retries
 * held messages and then waits briefly for one delivery. A delivery passes through held before it
 * reaches the buffer, and the two tag marks of its consumer decide what gets acknowledged.
 */
#include "remote/amqp/amqp091_connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdio>
#include <future>
#include <utility>

namespace ombrix::remote::amqp {
namespace {

// How long the connection thread waits for a frame before it looks at its commands.
constexpr long kPollMicroseconds = 100'000;
// How long the closing handshake may take when the client goes.
constexpr int kCloseWaitSeconds = 5;

// Copies by length, so zero bytes inside a message body survive and the result outlives the
// library's memory.
std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// Code 404 with the text NOT_FOUND becomes: Exception (404) Reason: "NOT_FOUND".
std::string Exception(int code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + Text(text) + "\"";
}

// Callers treat an empty result as success, so each reply type other than NORMAL has to yield some
// text. A server exception carries the decoded close method, and its id tells whether the
// connection or just the channel was closed, which decides the struct to cast to.
std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "no answer from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    return Exception(m->reply_code, m->reply_text);
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    return Exception(m->reply_code, m->reply_text);
  }
  char id[32];
  // Pads the id to eight hex digits: class 20, method 11 prints as 0x0014000B.
  std::snprintf(id, sizeof id, "0x%08X", reply.reply.id);
  return std::string("unexpected method ") + id + " from the broker";
}

timeval Seconds(int s) { return timeval{s, 0}; }

}  // namespace

// One request to the connection thread: work runs there, and result carries its text back to the
// thread waiting in Post. It is held by shared_ptr because the poster and the queue both refer to
// it.
struct Amqp091Connection::Command {
  std::function<std::string()> work;
  std::promise<std::string> result;
};

std::unique_ptr<Amqp091Connection> Amqp091Connection::Dial(const Amqp091Login& login, MessageBuffer& buffer,
                                                           MonitorReports& reports, DialFailure& failure) {
  amqp_connection_state_t conn = amqp_new_connection();
  // Each failing exit after this point goes through here, so the connection state is released
  // exactly once. The error text is built as an argument, before the destroy, because a reply's
  // decoded data lives in memory that belongs to the connection.
  auto fail = [&](Step step, std::string error) {
    failure = {step, std::move(error)};
    amqp_destroy_connection(conn);
    return nullptr;
  };
  if (conn == nullptr) return fail(Step::Connect, "out of memory");
  amqp_socket_t* socket = nullptr;
  if (login.tls) {
    socket = amqp_ssl_socket_new(conn);
    if (socket != nullptr) {
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
      // The system's trust store (or SSL_CERT_FILE / SSL_CERT_DIR).
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      // The trust store has to be in place before the socket is opened, since the TLS handshake
      // checks the broker's certificate against it.
      if (ctx != nullptr) SSL_CTX_set_default_verify_paths(ctx);
    }
  } else {
    socket = amqp_tcp_socket_new(conn);
  }
  if (socket == nullptr) return fail(Step::Connect, "cannot create a socket");
  timeval wait = Seconds(kAmqpWaitSeconds);
  // The limits apply separately to the socket open, the login handshake and each later broker
  // answer, so a slow dial can take longer in total than one kAmqpWaitSeconds.
  amqp_set_handshake_timeout(conn, &wait);
  amqp_set_rpc_timeout(conn, &wait);
  if (int status = amqp_socket_open_noblock(socket, login.host.c_str(), login.port, &wait);
      status != AMQP_STATUS_OK) {
    return fail(Step::Connect,
                "dial " + login.host + ":" + std::to_string(login.port) + ": " + amqp_error_string2(status));
  }
  amqp_rpc_reply_t reply =
      amqp_login(conn, login.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, login.user.c_str(), login.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(Step::Connect, ReplyText(reply));
  // Channel 1 matches the initial spare_channel_, so the first queue consumed uses it without
  // opening another one.
  amqp_channel_open(conn, 1);
  reply = amqp_get_rpc_reply(conn);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(Step::Channel, ReplyText(reply));
  std::unique_ptr<Amqp091Connection> out(new Amqp091Connection(conn, buffer, reports));
  // Started last: from here on conn_ belongs to the new thread. The raw pointer stays valid when
  // the unique_ptr is returned, because moving that does not move the object.
  out->thread_ = std::thread([c = out.get()] { c->Run(); });
  return out;
}

Amqp091Connection::Amqp091Connection(amqp_connection_state_t conn, MessageBuffer& buffer,
                                     MonitorReports& reports)
    : conn_(conn), buffer_(buffer), reports_(reports) {}

// Joins the thread before freeing conn_, which Run uses until it ends. After Close the thread is
// already joined and the free is all that remains.
Amqp091Connection::~Amqp091Connection() {
  if (thread_.joinable()) {
    {
      // The lock covers just the queueing. Holding it across the join would deadlock, as Run takes
      // the same mutex before it ends.
      std::lock_guard lock(mutex_);
      if (running_) {
        auto command = std::make_shared<Command>();
        command->work = [this] {
          // Replaces the 30 second answer limit, so a silent broker holds up destruction for a
          // shorter time. Nobody reads the result of this command.
          timeval wait = Seconds(kCloseWaitSeconds);
          amqp_set_rpc_timeout(conn_, &wait);
          amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
          closed_ = true;
          return std::string();
        };
        commands_.push_back(std::move(command));
      }
    }
    thread_.join();
  }
  amqp_destroy_connection(conn_);
}

// Blocks until the connection thread answers, so it must not be called from that thread, which
// would wait for itself. Because it blocks, work may capture the caller's locals by reference.
std::string Amqp091Connection::Post(std::function<std::string()> work) {
  auto command = std::make_shared<Command>();
  command->work = std::move(work);
  std::future<std::string> result = command->result.get_future();
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock with which Run clears running_ and takes the leftover commands. A
    // command is therefore either refused here or queued early enough for Run to answer it, and
    // none is left waiting after the loop has ended.
    if (!running_) return "Exception (504) Reason: \"channel/connection is not open\"";
    commands_.push_back(command);
  }
  return result.get();
}

// The reference to declare_failed is written on the connection thread and read here once Post has
// returned, so the future orders the two accesses.
bool Amqp091Connection::Consume(const std::string& queue, ConsumeFailure& failure) {
  bool declare_failed = true;
  std::string error = Post([&] { return DoConsume(queue, declare_failed); });
  if (error.empty()) return true;
  failure = {declare_failed, error};
  return false;
}

std::string Amqp091Connection::Close() {
  std::string error = Post([this] {
    amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    closed_ = true;  // whatever the answer, the connection is done with
    return ReplyText(reply);
  });
  // The command set closed_, which makes RunCommands return false and Run leave its loop, so this
  // join ends. A second Close gets the 504 text from Post and finds nothing to join.
  if (thread_.joinable()) thread_.join();
  return error;
}

// Runs on the connection thread as a command. It takes the spare channel or opens the next number:
// the first queue gets channel 1, the second channel 2. declare_failed stays true until the broker
// has accepted the declaration, which tells Consume which step went wrong.
std::string Amqp091Connection::DoConsume(const std::string& queue, bool& declare_failed) {
  declare_failed = true;
  int channel = spare_channel_;
  amqp_rpc_reply_t reply;
  if (channel == 0) {
    channel = next_channel_++;
    amqp_channel_open(conn_, static_cast<amqp_channel_t>(channel));
    reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return ReplyText(reply);
  }
  spare_channel_ = channel;
  auto refused = [&](const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      // The broker's channel close has to be confirmed with close-ok before the channel counts as
      // closed on both sides.
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, static_cast<amqp_channel_t>(channel), AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      spare_channel_ = 0;  // the broker closed it
    } else if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      spare_channel_ = 0;
    }
    return ReplyText(r);
  };
  auto ch = static_cast<amqp_channel_t>(channel);
  amqp_queue_declare(conn_, ch, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
  reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return refused(reply);
  declare_failed = false;
  // Must precede the consume: the broker applies a non-global prefetch limit to consumers started
  // afterwards on the channel. The zero size sets no limit in bytes.
  amqp_basic_qos(conn_, ch, 0, kPrefetch, 0);
  reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return refused(reply);
  // The empty tag lets the broker name the consumer, and no_ack is 0, so messages stay the
  // broker's until Ack or a reject settles them.
  amqp_basic_consume(conn_, ch, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return refused(reply);
  // Entered only after the broker's answer; the channel number is the key by which Take finds the
  // queue of a delivery.
  consumers_[channel].queue = queue;
  spare_channel_ = 0;
  return {};
}

bool Amqp091Connection::RunCommands() {
  std::deque<std::shared_ptr<Command>> commands;
  {
    std::lock_guard lock(mutex_);
    // Swapping the queue out lets the work run without the lock. A broker answer may take many
    // seconds, and mutex_ would otherwise be held for all of it.
    commands.swap(commands_);
  }
  for (auto& command : commands) {
    // Checked for each command, because an earlier one in the same batch may have closed the
    // connection.
    if (closed_) {
      command->result.set_value("Exception (504) Reason: \"channel/connection is not open\"");
      continue;
    }
    command->result.set_value(command->work());
  }
  return !closed_;
}

void Amqp091Connection::Run() {
  pthread_setname_np(pthread_self(), "amqp091");
  while (RunCommands()) {
    // Nothing wakes this thread when the script makes room in the buffer, so held messages are
    // retried on every turn, even if no new delivery arrives.
    MoveHeldToBuffer();
    amqp_maybe_release_buffers(conn_);
    // 100,000 microseconds is 0.1 s, roughly the longest a posted command waits on a quiet
    // connection.
    timeval wait{0, kPollMicroseconds};
    amqp_envelope_t envelope;
    amqp_rpc_reply_t reply = amqp_consume_message(conn_, &envelope, &wait, 0);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      Take(envelope);
      amqp_destroy_envelope(&envelope);
      continue;
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
      // A quiet queue may never reach the threshold in MoveHeldToBuffer, so the idle turn
      // acknowledges whatever is buffered by now.
      for (auto& [channel, consumer] : consumers_) Ack(channel, consumer);
      continue;
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // This status means that the next frame is not a delivery. The library keeps the frame, and
      // HandleFrame has to read it before consuming can go on.
      if (HandleFrame()) continue;
      break;
    }
    Broken(ReplyText(reply));
    break;
  }
  std::deque<std::shared_ptr<Command>> left;
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag and taking the leftovers under one lock closes the gap in which Post could
    // add a command that nobody would answer.
    running_ = false;
    left.swap(commands_);
  }
  for (auto& command : left)
    command->result.set_value("Exception (504) Reason: \"channel/connection is not open\"");
}

void Amqp091Connection::Take(amqp_envelope_t& envelope) {
  auto found = consumers_.find(envelope.channel);
  if (found == consumers_.end()) return;  // a consumer this connection no longer keeps
  // Queued behind older held messages instead of going straight to the buffer, which keeps each
  // queue's messages in delivery order.
  found->second.held.emplace_back(envelope.delivery_tag, Text(envelope.message.body));
  MoveHeldToBuffer();
}

// Moves messages in tag order while there is room and keeps the rest held. last_buffered follows
// the newest tag dealt with, last_acked the newest one settled with the broker.
void Amqp091Connection::MoveHeldToBuffer() {
  for (auto& [channel, consumer] : consumers_) {
    while (!consumer.held.empty() && buffer_.HasRoom()) {
      auto& [tag, body] = consumer.held.front();
      if (body.size() > kMaxMessageBytes) {
        Ack(channel, consumer);  // acknowledge up to before it: a later multiple ack would include it
        amqp_basic_reject(conn_, static_cast<amqp_channel_t>(channel), tag, 0);
        // Both marks jump to the rejected tag, as it is settled already. With 7 buffered and 8 too
        // large, Ack settles up to 7, the reject settles 8, and a later ack of 10 covers 9 and 10.
        consumer.last_buffered = consumer.last_acked = tag;
        reports_.Add({"AMQP091-MONITORLOOP", 500,
                      "message of " + std::to_string(body.size()) + " bytes from queue [" + consumer.queue +
                          "] is larger than " + std::to_string(kMaxMessageBytes) + " bytes: rejected",
                      "!! ERROR: Could not buffer message from AMQP queue"});
      } else {
        buffer_.Add(consumer.queue, std::move(body));
        consumer.last_buffered = tag;
      }
      consumer.held.pop_front();
    }
    // Batches acknowledgements: with a kPrefetch of 100, one ack would go out for every 25
    // messages. Staying well below the prefetch limit keeps the broker sending.
    if (consumer.last_buffered - consumer.last_acked >= kPrefetch / 4) Ack(channel, consumer);
  }
}

void Amqp091Connection::Ack(int channel, Consumer& consumer) {
  if (consumer.last_buffered == consumer.last_acked) return;
  // The final 1 means multiple: with last_acked 4 and last_buffered 7, one ack settles 5, 6 and 7.
  // Held messages have higher tags and stay unacknowledged.
  amqp_basic_ack(conn_, static_cast<amqp_channel_t>(channel), consumer.last_buffered, 1);
  consumer.last_acked = consumer.last_buffered;
}

// A frame that is no delivery: the broker closing a channel or the connection, or
// cancelling a consumer (its queue was deleted). False when the connection is over.
bool Amqp091Connection::HandleFrame() {
  amqp_frame_t frame;
  if (int status = amqp_simple_wait_frame(conn_, &frame); status != AMQP_STATUS_OK) {
    Broken(amqp_error_string2(status));
    return false;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;
  const int channel = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string error = Exception(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      // Connection methods travel on channel 0. The error text was copied beforehand, so it does
      // not depend on the frame's memory.
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Broken(error);
      return false;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      std::string error = Exception(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, static_cast<amqp_channel_t>(channel), AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (auto found = consumers_.find(channel); found != consumers_.end()) {
        ReportLost(found->second.queue, error);
        // Only this channel is gone, so its consumer is dropped and the loop goes on serving the
        // other queues.
        consumers_.erase(found);
      }
      if (spare_channel_ == channel) spare_channel_ = 0;
      return true;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      if (auto found = consumers_.find(channel); found != consumers_.end()) {
        // A cancel leaves the channel open, so buffered messages can still be acknowledged. That
        // has to happen before the erase, which discards the tag marks.
        MoveHeldToBuffer();
        ReportLost(found->second.queue,
                   "consumer of queue [" + found->second.queue + "] cancelled by the broker");
        Ack(channel, found->second);
        consumers_.erase(found);
      }
      return true;
    default:
      return true;
  }
}

void Amqp091Connection::ReportLost(const std::string& queue, const std::string& error) {
  (void)queue;
  reports_.Add({"AMQP091-MONITORLOOP", 500, error, "!! ERROR: Could not receive from AMQP queue"});
}

// Each queue still consumed gets its own report, so a failure with three queues leaves three. Run
// leaves its loop right after this call.
void Amqp091Connection::Broken(const std::string& error) {
  closed_ = true;
  // What was delivered but not acknowledged goes back to the queue with the connection;
  // buffering it here would hand a script messages the broker delivers again.
  for (auto& [channel, consumer] : consumers_) {
    consumer.held.clear();
    ReportLost(consumer.queue, error);
  }
  consumers_.clear();
}

}  // namespace ombrix::remote::amqp
