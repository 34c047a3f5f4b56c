// Shared pieces of the AMQP client tests: where the RabbitMQ peer of tests/peers/rabbitmq.sh
// is, a broker-side helper on rabbitmq-c that publishes and inspects queues independently
// of the clients under test, and what a job may leave behind (threads, sockets).
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/amqp/amqp_bindings.h"
#include "script/binding.h"
#include "support/peers.h"
#include "support/script_job.h"

namespace ombrix::testing {

struct RabbitPeer {
  std::filesystem::path dir;  // its state: cert.pem (the TLS listener's self-signed certificate)
  int port = 5673;            // AMQP 0-9-1 and 1.0
  int tls_port = 5674;
  std::string user = "mft";
  std::string password = "Passw0rd";
  bool running = false;

  std::string Url091(const std::string& tail = "/") const {
    return "amqp://127.0.0.1:" + std::to_string(port) + tail;
  }
  std::string Url10() const { return "amqp://127.0.0.1:" + std::to_string(port); }
};

inline RabbitPeer FindRabbitPeer() {
  RabbitPeer peer;
  std::string home = EnvOr("PEERS_HOME", "/tmp/ombrix-peers");
  peer.dir = EnvOr("RMQ_DIR", home + "/run/rabbitmq");
  peer.port = std::atoi(EnvOr("RMQ_PORT", "5673").c_str());
  peer.tls_port = std::atoi(EnvOr("RMQ_TLS_PORT", "5674").c_str());
  peer.running = std::filesystem::exists(peer.dir / "cert.pem") && LoopbackPortOpen(peer.port);
  return peer;
}

// A queue name no other test run uses.
inline std::string FreshQueue(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The broker side of a test: one rabbitmq-c connection of its own.
class BrokerSide {
 public:
  explicit BrokerSide(const RabbitPeer& peer) : conn_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, "127.0.0.1", peer.port) != AMQP_STATUS_OK)
      throw std::runtime_error("no broker");
    Check(amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, peer.user.c_str(),
                     peer.password.c_str()));
    amqp_channel_open(conn_, 1);
    Check(amqp_get_rpc_reply(conn_));
  }
  ~BrokerSide() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  BrokerSide(const BrokerSide&) = delete;
  BrokerSide& operator=(const BrokerSide&) = delete;

  void Publish(const std::string& queue, const std::string& body) {
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                           bytes) != AMQP_STATUS_OK) {
      throw std::runtime_error("publish failed");
    }
  }
  void DeclareDurable(const std::string& queue) { Declare(queue, false, true); }
  void Delete(const std::string& queue) {
    amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    Check(amqp_get_rpc_reply(conn_));
  }
  // Whether the queue exists; its message and consumer counts when it does.
  struct QueueState {
    bool exists = false;
    std::uint32_t messages = 0;
    std::uint32_t consumers = 0;
  };
  QueueState State(const std::string& queue) {
    amqp_channel_open(conn_, 2);
    Check(amqp_get_rpc_reply(conn_));
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, 2, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    QueueState state;
    if (reply.reply_type == AMQP_RESPONSE_NORMAL && ok != nullptr) {
      state = {true, ok->message_count, ok->consumer_count};
      amqp_channel_close(conn_, 2, AMQP_REPLY_SUCCESS);
    } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
               reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t close_ok{};
      amqp_send_method(conn_, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    } else {
      throw std::runtime_error("cannot inspect queue " + queue);
    }
    return state;
  }
  // Durable for a declaration with other properties than the clients use.
  void Declare(const std::string& queue, bool passive, bool durable) {
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), passive, durable, 0, 0, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn_));
  }

 private:
  static void Check(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("broker-side call failed");
  }
  amqp_connection_state_t conn_;
};

// Waits up to `limit` for `done`; true when it happened.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The names of this process's threads.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const std::string& t : ThreadNames()) n += t == name ? 1 : 0;
  return n;
}

// This process's TCP connections to 127.0.0.1:`port` (established or closing).
inline int OwnConnectionsTo(int port) {
  std::vector<std::string> own;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    if (link.starts_with("socket:[")) own.push_back(link.substr(8, link.size() - 9));
  }
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (remote == wanted && std::find(own.begin(), own.end(), node) != own.end()) ++n;
  }
  return n;
}

// Script helpers: peer() makes an AmqpClient091 and peer10() an AmqpClient10 set up for the
// peer (not yet connected); collect(c, n) polls GetMessages until n messages arrived or
// about ten seconds passed; waitConsumers(q, n) waits until the queue has n consumers.
inline const std::string kAmqpPrelude = R"(
  function peer() { var c = new AmqpClient091(); c.URL = URL; c.User = USER; c.Pass = PASS; return c; }
  function peer10() { var c = new AmqpClient10(); c.URL = URL10; c.User = USER; c.Pass = PASS; return c; }
  function collect(c, n) {
    var got = [];
    for (var i = 0; i < 200 && got.length < n; i++) { got = got.concat(c.GetMessages()); if (got.length < n) Sleep(50); }
    return got;
  }
  function waitConsumers(q, n) { for (var i = 0; i < 200 && consumers(q) != n; i++) Sleep(50); return consumers(q); }
)";

// Runs `body` in a job after kAmqpPrelude, knowing the peer.
// The script reaches the broker side too: publish(queue, body), consumers(queue) and
// queued(queue) (-1 when the queue does not exist).
inline ScriptJobResult RunAmqpJob(const RabbitPeer& peer, BrokerSide& broker, const std::string& body,
                                  const std::function<void(ProcessState&)>& during = {},
                                  const RecordStore* store = nullptr,
                                  const std::function<void(script::Binder&)>& extra = {}) {
  std::string prelude = "var URL = '" + peer.Url091() + "', URL10 = '" + peer.Url10() + "', USER = '" +
                        peer.user + "', PASS = '" + peer.password + "';\n" + kAmqpPrelude;
  auto install = [&](script::Binder& bind) {
    remote::amqp::InstallAmqpClients(bind);
    bind.Function("publish",
                  [&](const std::string& queue, const std::string& text) { broker.Publish(queue, text); })
        .Function("consumers",
                  [&](const std::string& queue) {
                    return static_cast<std::int64_t>(broker.State(queue).consumers);
                  })
        .Function("queued", [&](const std::string& queue) {
          BrokerSide::QueueState state = broker.State(queue);
          return state.exists ? static_cast<std::int64_t>(state.messages) : std::int64_t{-1};
        });
    if (extra) extra(bind);
  };
  return RunScriptJob(prelude + body, "TESTJOB", during, store, install);
}

inline bool HasLine(const ScriptJobResult& r, const std::string& line) {
  return std::find(r.record.LogTail.begin(), r.record.LogTail.end(), line) != r.record.LogTail.end();
}

inline std::vector<OrderedJson> Records(const ScriptJobResult& r, const std::string& method) {
  std::vector<OrderedJson> out;
  for (const OrderedJson& record : r.log) {
    if (record.value("method", "") == method) out.push_back(record);
  }
  return out;
}

}  // namespace ombrix::testing
