// AmqpClient10 in real script jobs against the RabbitMQ peer (its AMQP 1.0 plugin):
// SASL PLAIN and ANONYMOUS, monitoring queues, data and non-data bodies, refused links,
// Close, and what a job leaves behind when it ends.
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/tracker.hpp>

#include "amqp_test_support.h"

namespace ombrix::testing {
namespace {

// Sends messages to a queue over AMQP 1.0 with Proton, independently of the client under
// test (the 0.9.1 helper can only send data sections).
class Amqp10Sender final : public proton::messaging_handler {
 public:
  Amqp10Sender(const RabbitPeer& peer, std::string address, std::vector<proton::message> messages)
      : peer_(peer), address_(std::move(address)), messages_(std::move(messages)) {}
  void Run() { proton::container(*this).run(); }
  std::size_t accepted() const { return accepted_; }

  void on_container_start(proton::container& c) override {
    proton::connection_options options;
    options.user(peer_.user)
        .password(peer_.password)
        .sasl_allowed_mechs("PLAIN")
        .sasl_allow_insecure_mechs(true);
    c.open_sender(peer_.Url10() + "/" + address_, options);
  }
  void on_sendable(proton::sender& s) override {
    while (s.credit() > 0 && sent_ < messages_.size()) s.send(messages_[sent_++]);
  }
  void on_tracker_accept(proton::tracker& t) override {
    if (++accepted_ == messages_.size()) t.connection().close();
  }
  void on_error(const proton::error_condition& e) override { ADD_FAILURE() << e.what(); }

 private:
  const RabbitPeer& peer_;
  std::string address_;
  std::vector<proton::message> messages_;
  std::size_t sent_ = 0, accepted_ = 0;
};

class Amqp10 : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindRabbitPeer();
    OMBRIX_REQUIRE_PEER(peer_);
    broker_ = std::make_unique<BrokerSide>(peer_);
  }
  RabbitPeer peer_;
  std::unique_ptr<BrokerSide> broker_;
};

TEST_F(Amqp10, ConnectsWithPlainOrAnonymousAndReportsRefusals) {
  const std::string port = std::to_string(peer_.port);
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, R"(
    ConsoleFeedback = true;
    function attempt(url, user, pass) {
      var c = peer10(); c.URL = url; c.User = user; c.Pass = pass;
      LastError = null;
      var ok = c.Connect();
      seen(ok + '|' + LastError);
      if (ok) c.Close();
    }
    attempt(URL10, USER, PASS);
    attempt(URL10, '', '');
    attempt(URL10, USER, 'wrong');
    attempt('amqp://127.0.0.1:1', USER, PASS);
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  ASSERT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(r.seen[0], "true|null");
  EXPECT_EQ(r.seen[1], "true|null");  // SASL ANONYMOUS
  EXPECT_TRUE(r.seen[2].starts_with("false|")) << r.seen[2];
  EXPECT_TRUE(r.seen[3].starts_with("false|")) << r.seen[3];
  EXPECT_TRUE(HasLine(r, "Connecting to amqp://127.0.0.1:" + port));
  EXPECT_TRUE(HasLine(r, "ERROR: Could not connect to amqp://127.0.0.1:1 (" + r.seen[3].substr(6) + ")"));
  EXPECT_EQ(r.stdout_text.find(peer_.password), std::string::npos);
  std::vector<OrderedJson> connects = Records(r, "AMQP10-CONNECT");
  ASSERT_EQ(connects.size(), 4u);
  EXPECT_EQ(connects[0].dump(), OrderedJson({{"jobID", "TESTJOB"},
                                             {"method", "AMQP10-CONNECT"},
                                             {"url", "amqp://127.0.0.1:" + port},
                                             {"user", "mft"},
                                             {"status", 200},
                                             {"message", "Connected to AMQP service"}})
                                    .dump());
  EXPECT_EQ(connects[2]["status"], 412);
  EXPECT_EQ(connects[3]["status"], 412);
}

TEST_F(Amqp10, TwoQueuesAnonymousEachMessageOnceAndNonDataBodiesEmpty) {
  const std::string a = FreshQueue("a10"), b = FreshQueue("b10");
  broker_->Declare(a, false, false);
  broker_->Declare(b, false, false);
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, "var A = '" + a + "', B = '" + b + "';\n" + R"(
    ConsoleFeedback = true;
    var c = peer10(); c.User = '';
    c.Connect();
    seen('first:' + c.GetMessages().length);
    c.MonitorQueue(A); c.MonitorQueue(B);
    seen('consumers:' + waitConsumers(A, 1) + waitConsumers(B, 1));
    publish(A, 'a1'); publish(B, 'b1');
    sendTyped();
    var got = collect(c, 4);
    got.sort(function(x, y) { return x.Queue + x.Message < y.Queue + y.Message ? -1 : 1; });
    for (var j = 0; j < got.length; j++) seen(got[j].Queue + '=' + got[j].Message + ':' + (got[j].ReceivedAt > 1.6e12));
    Sleep(300);
    seen('again:' + c.GetMessages().length + ':' + queued(A) + queued(B));
    seen('closed:' + c.Close());
    seen('after close:' + waitConsumers(A, 0) + waitConsumers(B, 0));
  )",
                                 {}, nullptr, [&](script::Binder& bind) {
                                   bind.Function("sendTyped", [&] {
                                     proton::message text("a value, no data section");
                                     proton::message data;
                                     data.body(proton::binary(std::string("raw bytes")));
                                     data.inferred(true);  // a data section, not a value
                                     Amqp10Sender sender(peer_, a, {text, data});
                                     sender.Run();
                                     EXPECT_EQ(sender.accepted(), 2u);
                                   });
                                 });
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"first:0", "consumers:11", a + "=:true", a + "=a1:true",
                                              a + "=raw bytes:true", b + "=b1:true", "again:0:00",
                                              "closed:true", "after close:00"}));
  EXPECT_EQ(r.last_error, "null");
  EXPECT_TRUE(HasLine(r, "Adding [" + a + "] to monitored queues"));
  std::vector<OrderedJson> monitor = Records(r, "AMQP10-MONITORQUEUE");
  ASSERT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor[0]["status"], 200);
  EXPECT_EQ(monitor[0]["message"], "Adding [" + a + "] to monitored queues");
  EXPECT_NE(r.stdout_text.find(":: AMQP connection closed"), std::string::npos);
  broker_->Delete(a);
  broker_->Delete(b);
}

// RabbitMQ answers a source it cannot serve by closing the whole connection (its AMQP 1.0
// plugin treats a refused attach as a connection error): the refused task reports that
// it could not be added, the other queue's task that it could not receive, both at the
// script's next call.
TEST_F(Amqp10, ARefusedSourceAndTheLostConnectionAreReportedAtTheNextCall) {
  const std::string q = FreshQueue("ok10");
  broker_->Declare(q, false, false);
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, "var Q = '" + q + "';\n" + R"(
    var c = peer10();
    c.Connect();
    c.MonitorQueue(Q);
    waitConsumers(Q, 1);
    c.MonitorQueue('/exchange/no-such-exchange/key');
    Sleep(500);
    seen(c.GetMessages().length + ':' + LastError);
    seen('close:' + c.Close() + ':' + LastError);
    seen('close again:' + c.Close() + ':' + LastError);
    LastError = null;
    c.MonitorQueue(Q);
    seen('monitor after close:' + LastError);
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  const std::string refusal = "amqp:not-found: NOT_FOUND - no exchange 'no-such-exchange' in vhost '/'";
  EXPECT_EQ(r.seen, (std::vector<std::string>{"0:" + refusal, "close:false:" + refusal,
                                              "close again:false:amqp: connection closed",
                                              "monitor after close:amqp: connection closed"}));
  EXPECT_TRUE(HasLine(r, "Error adding [/exchange/no-such-exchange/key] to monitored queues: " + refusal));
  EXPECT_TRUE(HasLine(r, "ERROR: Could not receive from AMQP queue"));
  EXPECT_TRUE(HasLine(r, "Error adding [" + q + "] to monitored queues: amqp: connection closed"));
  std::vector<OrderedJson> loop = Records(r, "AMQP10-MONITORLOOP");
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0]["status"], 500);
  EXPECT_EQ(loop[0]["message"], refusal);
  std::vector<OrderedJson> monitor = Records(r, "AMQP10-MONITORQUEUE");
  ASSERT_EQ(monitor.size(), 4u);  // added, added, refused (from the task), after close
  EXPECT_EQ(monitor[2]["status"], 500);
  EXPECT_EQ(monitor[2]["message"],
            "Error adding [/exchange/no-such-exchange/key] to monitored queues: " + refusal);
  EXPECT_EQ(ThreadsNamed("amqp10"), 0);
  broker_->Delete(q);
}

TEST_F(Amqp10, AfterCloseBufferedMessagesStayAndTheEndOfAJobLeavesNothing) {
  const std::string q = FreshQueue("end10");
  broker_->Declare(q, false, false);
  const int connections_before = OwnConnectionsTo(peer_.port);
  ScriptJobResult closed = RunAmqpJob(peer_, *broker_, "var Q = '" + q + "';\n" + R"(
    var c = peer10();
    c.Connect();
    c.MonitorQueue(Q);
    waitConsumers(Q, 1);
    publish(Q, 'before close');
    while (queued(Q) > 0) Sleep(20);
    Sleep(300);
    seen('closed:' + c.Close());
    publish(Q, 'after close');
    Sleep(300);
    var got = c.GetMessages();
    seen(got.length + ':' + got[0].Message + ':' + queued(Q));
  )");
  EXPECT_EQ(closed.seen, (std::vector<std::string>{"closed:true", "1:before close:1"}));
  for (const char* ending : {"", "throw new Error('crash');"}) {
    SCOPED_TRACE(ending);
    ScriptJobResult r = RunAmqpJob(peer_, *broker_, "var Q = '" + q + "';\n" + R"(
      var c = peer10(), d = peer10();
      c.Connect(); d.Connect();
      c.MonitorQueue(Q); d.MonitorQueue(Q);
      seen('consumers:' + waitConsumers(Q, 2));
    )" + ending);
    EXPECT_EQ(r.seen, std::vector<std::string>{"consumers:2"});
    EXPECT_EQ(ThreadsNamed("amqp10"), 0);
    EXPECT_EQ(OwnConnectionsTo(peer_.port), connections_before);
    EXPECT_TRUE(WaitFor([&] { return broker_->State(q).consumers == 0; }, std::chrono::seconds(5)));
  }
  broker_->Delete(q);
}

TEST_F(Amqp10, TenThousandMessagesPublishedWhileTheScriptPollsArriveExactlyOnce) {
  const std::string q = FreshQueue("many10");
  broker_->Declare(q, false, false);
  constexpr int kCount = 10'000;
  ScriptJobResult r =
      RunAmqpJob(peer_, *broker_, "var Q = '" + q + "', N = " + std::to_string(kCount) + ";\n" + R"(
    var c = peer10();
    c.Connect();
    c.MonitorQueue(Q);
    var ids = {}, total = 0, dup = 0, polls = 0;
    var until = Date.now() + 60000;
    while (total < N && Date.now() < until) {
      var got = c.GetMessages();
      polls++;
      for (var i = 0; i < got.length; i++) {
        if (ids[got[i].Message] || got[i].Queue !== Q) dup++;
        ids[got[i].Message] = true;
        total++;
      }
      Sleep(20);
    }
    Sleep(500);
    total += c.GetMessages().length;
    seen(total + ' ' + dup + ' ' + (polls > 10));
    c.Close();
  )",
                 [&](ProcessState&) {
                   BrokerSide publisher(peer_);
                   ASSERT_TRUE(WaitFor([&] { return publisher.State(q).consumers == 1; }));
                   for (int i = 0; i < kCount; ++i) {
                     publisher.Publish(q, "m" + std::to_string(i));
                     if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   }
                 });
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, std::vector<std::string>{"10000 0 true"});
  broker_->Delete(q);
}

}  // namespace
}  // namespace ombrix::testing
