// The broker stops while a job monitors a queue: with either client the job hears of it at
// its next call, can end normally, and leaves no thread and no connection behind. The test
// starts a broker of its own (tests/peers/rabbitmq.sh with other ports and folder), so the
// shared peer keeps running.
#include "amqp_test_support.h"
#include "support/process.h"

namespace ombrix::testing {
namespace {

// A RabbitMQ node of this test's own, stopped when the object goes.
class OwnBroker {
 public:
  OwnBroker() {
    std::string home = EnvOr("PEERS_HOME", "/tmp/ombrix-peers");
    env_ = {{"RMQ_DIR", home + "/run/rabbitmq-stop-test"},
            {"RMQ_PORT", "5683"},
            {"RMQ_TLS_PORT", "5684"},
            {"RMQ_DIST_PORT", "25683"},
            {"RMQ_EPMD_PORT", "4380"}};
    peer_.dir = env_["RMQ_DIR"];
    peer_.port = 5683;
    peer_.tls_port = 5684;
    ProcessResult started = Run("start");
    peer_.running = started.exit_code == 0 && LoopbackPortOpen(peer_.port);
    if (!peer_.running) log_ = started.out + started.err;
  }
  ~OwnBroker() { Stop(); }
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  const RabbitPeer& peer() const { return peer_; }
  const std::string& log() const { return log_; }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Run("stop");
  }

 private:
  ProcessResult Run(const std::string& command) {
    return RunProcess({"bash", EnvOr("RABBITMQ_PEER_SCRIPT", "tests/peers/rabbitmq.sh"), command},
                      std::filesystem::temp_directory_path(), env_);
  }
  std::map<std::string, std::string> env_;
  RabbitPeer peer_;
  std::string log_;
  bool stopped_ = false;
};

TEST(AmqpBrokerStop, TheJobReportsTheFailureAndEndsNormallyWithEitherClient) {
  if (!LoopbackPortOpen(FindRabbitPeer().port) && !PeersRequired()) GTEST_SKIP() << "no RabbitMQ peer";
  for (const char* client : {"peer", "peer10"}) {
    SCOPED_TRACE(client);
    OwnBroker broker;
    ASSERT_TRUE(broker.peer().running) << broker.log();
    BrokerSide side(broker.peer());
    const std::string q = FreshQueue("stop");
    side.Declare(q, false, false);
    std::atomic<bool> monitoring{false};
    ScriptJobResult r = RunAmqpJob(
        broker.peer(), side, "var Q = '" + q + "';\n" + "var c = " + client + "();\n" + R"(
      c.Connect();
      c.MonitorQueue(Q);
      waitConsumers(Q, 1);
      publish(Q, 'before the stop');
      seen('got:' + collect(c, 1).length);
      monitoringNow();
      var until = Date.now() + 60000;
      while (LastError === null && Date.now() < until) { c.GetMessages(); Sleep(100); }
      seen('failure:' + (LastError !== null));
      seen('close:' + c.Close());
    )",
        [&](ProcessState&) {
          ASSERT_TRUE(WaitFor([&] { return monitoring.load(); }, std::chrono::seconds(30)));
          broker.Stop();
        },
        nullptr, [&](script::Binder& bind) { bind.Function("monitoringNow", [&] { monitoring = true; }); });
    ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, (std::vector<std::string>{"got:1", "failure:true", "close:false"}));
    EXPECT_TRUE(HasLine(r, "ERROR: Could not receive from AMQP queue"));
    EXPECT_EQ(ThreadsNamed("amqp091") + ThreadsNamed("amqp10"), 0);
    EXPECT_EQ(OwnConnectionsTo(broker.peer().port), 0);
  }
}

}  // namespace
}  // namespace ombrix::testing
