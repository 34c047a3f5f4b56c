// AmqpClient091 in real script jobs against the RabbitMQ peer: connecting (URL handling,
// the masked display URL, refusals), monitoring queues, the buffer, Close, and what a job
// leaves behind when it ends.
#include <set>

#include "amqp_test_support.h"
#include "core/config_dir.h"
#include "core/crypto.h"
#include "remote/amqp/amqp_messages.h"
#include "store/record_store.h"
#include "store/records.h"
#include "support/temp_dir.h"

namespace ombrix::testing {
namespace {

class Amqp091 : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindRabbitPeer();
    OMBRIX_REQUIRE_PEER(peer_);
    broker_ = std::make_unique<BrokerSide>(peer_);
  }
  RabbitPeer peer_;
  std::unique_ptr<BrokerSide> broker_;
};

TEST_F(Amqp091, ConnectDropsTheQueryMasksThePasswordAndReportsRefusals) {
  struct Case {
    std::string url, pass, result, line;
  };
  const std::string port = std::to_string(peer_.port);
  const std::vector<Case> cases = {
      {"amqp://someone:other@127.0.0.1:" + port + "/?heartbeat=1&channel_max=1#top", peer_.password,
       "true|null", "Connecting to amqp://mft:xxxxx@127.0.0.1:" + port + "/"},
      {"AMQP://127.0.0.1:" + port + "/%2f", peer_.password, "true|null",
       "Connecting to amqp://mft:xxxxx@127.0.0.1:" + port + "/%2f"},
      {"amqp://127.0.0.1:56x3/", peer_.password,
       "false|parse \"amqp://127.0.0.1:56x3/\": invalid port \":56x3\" after host",
       "ERROR: Could not parse URL (parse \"amqp://127.0.0.1:56x3/\": invalid port \":56x3\" after host)"},
      {"http://127.0.0.1:" + port + "/", peer_.password,
       "false|AMQP scheme must be either 'amqp://' or 'amqps://'",
       "ERROR: Could not connect to http://mft:xxxxx@127.0.0.1:" + port +
           "/ (AMQP scheme must be either 'amqp://' or 'amqps://')"},
      {"amqp://127.0.0.1:" + port + "/", "wrong", "false|ACCESS_REFUSED", ""},
      {"amqp://127.0.0.1:" + port + "/no-such-vhost", peer_.password, "false|NOT_ALLOWED", ""},
      {"amqp://127.0.0.1:1/", peer_.password, "false|dial 127.0.0.1:1: ", ""},
  };
  std::string body = "ConsoleFeedback = true;\n";
  for (const Case& c : cases) {
    body +=
        "(function() { var c = peer(); c.URL = '" + c.url + "'; c.Pass = '" + c.pass +
        "'; LastError = null; var ok = c.Connect(); seen(ok + '|' + LastError); if (ok) c.Close(); })();\n";
  }
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, body);
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  ASSERT_EQ(r.seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    if (cases[i].result.starts_with("true") || cases[i].result.find("parse") != std::string::npos ||
        cases[i].result.find("scheme") != std::string::npos) {
      EXPECT_EQ(r.seen[i], cases[i].result);
    } else {
      EXPECT_TRUE(r.seen[i].starts_with("false|")) << r.seen[i];
      EXPECT_NE(r.seen[i].find(cases[i].result.substr(6)), std::string::npos) << r.seen[i];
    }
    if (!cases[i].line.empty()) {
      EXPECT_TRUE(HasLine(r, cases[i].line)) << cases[i].line;
    }
  }
  EXPECT_EQ(r.stdout_text.find(peer_.password), std::string::npos) << "the password must never be shown";
  EXPECT_NE(r.stdout_text.find(":: Connected to AMQP service"), std::string::npos);
  EXPECT_NE(r.stdout_text.find(":: AMQP connection closed"), std::string::npos);

  std::vector<OrderedJson> connects = Records(r, "AMQP091-CONNECT");
  ASSERT_EQ(connects.size(), cases.size());
  EXPECT_EQ(connects[0].dump(), OrderedJson({{"jobID", "TESTJOB"},
                                             {"method", "AMQP091-CONNECT"},
                                             {"url", "amqp://mft:xxxxx@127.0.0.1:" + port + "/"},
                                             {"user", "mft"},
                                             {"status", 200},
                                             {"message", "Connected to AMQP service"}})
                                    .dump());
  EXPECT_EQ(connects[2]["status"], 412);
  EXPECT_FALSE(connects[2].contains("url"));  // nothing to show before the URL is understood
  for (std::size_t i = 3; i < cases.size(); ++i) {
    EXPECT_EQ(connects[i]["status"], 412);
    EXPECT_EQ(connects[i]["user"], "mft");
  }
  for (const OrderedJson& record : r.log) EXPECT_EQ(record.dump().find(peer_.password), std::string::npos);
}

// amqps verifies the broker's certificate: the peer's self-signed one is refused until
// the trust store (here SSL_CERT_FILE) holds it.
TEST_F(Amqp091, AmqpsVerifiesTheBrokersCertificate) {
  const std::string url = "amqps://localhost:" + std::to_string(peer_.tls_port) + "/";
  const std::string body = "var c = peer(); c.URL = '" + url +
                           "'; var ok = c.Connect(); seen(ok + '|' + LastError); if (ok) c.Close();";
  ScriptJobResult refused = RunAmqpJob(peer_, *broker_, body);
  ASSERT_EQ(refused.seen.size(), 1u);
  EXPECT_TRUE(refused.seen[0].starts_with("false|")) << refused.seen[0];
  EXPECT_TRUE(HasLine(refused, "ERROR: Could not connect to amqps://mft:xxxxx@localhost:" +
                                   std::to_string(peer_.tls_port) + "/ (" + refused.seen[0].substr(6) + ")"));
  ::setenv("SSL_CERT_FILE", (peer_.dir / "cert.pem").c_str(), 1);
  ScriptJobResult trusted = RunAmqpJob(peer_, *broker_, body);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(trusted.seen, std::vector<std::string>{"true|null"});
}

TEST_F(Amqp091, PassFromSecretReplacesPassAndAMissingSecretGivesAnEmptyPassword) {
  TempDir dir;
  RecordStore records(ConfigDir{dir.path()}, Sha256("key"));
  ASSERT_TRUE(records.Save(SecretObj{"rabbit", peer_.password}).ok());
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, R"(
    var c = peer(); c.Pass = 'wrong'; c.PassFromSecret = 'rabbit';
    seen(String(c.Connect())); c.Close();
    var d = peer(); d.PassFromSecret = 'missing';
    seen(String(d.Connect()));
  )",
                                 {}, &records);
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"true", "false"}));
  EXPECT_NE(r.last_error.find("ACCESS_REFUSED"), std::string::npos) << r.last_error;
}

TEST_F(Amqp091, TwoQueuesAreMonitoredAndEachMessageIsReturnedOnceUnderItsQueue) {
  const std::string a = FreshQueue("a"), b = FreshQueue("b");
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, ("var A = '" + a + "', B = '" + b + "';\n") + R"(
    var c = peer();
    c.Connect();
    seen('first:' + c.GetMessages().length + ':' + queued(A));
    c.MonitorQueue(A); c.MonitorQueue(B);
    seen('consumers:' + waitConsumers(A, 1) + waitConsumers(B, 1));
    publish(A, 'a1'); publish(B, 'b1'); publish(A, 'a2'); publish(B, 'b2');
    var got = collect(c, 4);
    got.sort(function(x, y) { return x.Message < y.Message ? -1 : 1; });
    for (var j = 0; j < got.length; j++) seen(got[j].Queue + '=' + got[j].Message + ':' + (got[j].ReceivedAt > 1.6e12));
    Sleep(300);
    seen('again:' + c.GetMessages().length + ':' + queued(A) + queued(B));
    c.Close();
    seen('after close:' + consumers(A) + consumers(B));
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"first:0:-1", "consumers:11", a + "=a1:true", a + "=a2:true",
                                      b + "=b1:true", b + "=b2:true", "again:0:00", "after close:00"}));
  EXPECT_EQ(r.last_error, "null");
  EXPECT_TRUE(Records(r, "AMQP091-MONITORQUEUE").empty());  // nothing is written on success
  // Declared by MonitorQueue, not durable: a durable declaration of it is refused.
  EXPECT_TRUE(broker_->State(a).exists);
  EXPECT_THROW(broker_->DeclareDurable(a), std::runtime_error);
  broker_ = std::make_unique<BrokerSide>(peer_);  // the refusal closed the helper's channel
  broker_->Delete(a);
  broker_->Delete(b);
}

TEST_F(Amqp091, ADurableQueueIsRefusedWithTheBrokersTextAndOtherQueuesGoOn) {
  const std::string durable = FreshQueue("durable"), plain = FreshQueue("plain");
  broker_->DeclareDurable(durable);
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, ("var D = '" + durable + "', P = '" + plain + "';\n") + R"(
    var c = peer();
    c.Connect();
    c.MonitorQueue(P);
    c.MonitorQueue(D);
    seen(LastError);
    LastError = null;
    publish(P, 'still here');
    var got = collect(c, 1);
    seen(got.length + ':' + (got.length ? got[0].Queue : ''));
    c.MonitorQueue(D + '-other');
    publish(D + '-other', 'other');
    got = collect(c, 1);
    seen(String(LastError) + ':' + got.length + ':' + (got.length ? got[0].Queue : ''));
    c.Close();
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[0],
            "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable' for queue '" +
                durable + "' in vhost '/': received 'false' but current is 'true'\"");
  EXPECT_EQ(r.seen[1], "1:" + plain);
  EXPECT_EQ(r.seen[2], "null:1:" + durable + "-other");
  EXPECT_TRUE(HasLine(r, "ERROR: Clould not declare queue"));
  std::vector<OrderedJson> monitor = Records(r, "AMQP091-MONITORQUEUE");
  ASSERT_EQ(monitor.size(), 1u);
  EXPECT_EQ(monitor[0]["status"], 500);
  EXPECT_EQ(monitor[0]["message"], r.seen[0]);
  broker_->Delete(durable);
  broker_->Delete(plain);
  broker_->Delete(durable + "-other");
}

TEST_F(Amqp091, AfterCloseBufferedMessagesStayReadableAndNoNewOnesArrive) {
  const std::string q = FreshQueue("close");
  ScriptJobResult r = RunAmqpJob(peer_, *broker_, ("var Q = '" + q + "';\n") + R"(
    ConsoleFeedback = true;
    var c = peer();
    seen('before connect:' + c.Close() + ':' + LastError);
    LastError = null;
    c.MonitorQueue(Q);
    seen('monitor before connect:' + LastError);
    LastError = null;
    c.Connect();
    c.MonitorQueue(Q);
    waitConsumers(Q, 1);
    publish(Q, 'before close');
    while (queued(Q) > 0) Sleep(20);
    Sleep(300);
    seen('closed:' + c.Close() + ':' + consumers(Q));
    publish(Q, 'after close');
    Sleep(300);
    var got = c.GetMessages();
    seen(got.length + ':' + got[0].Message + ':' + queued(Q));
    seen('later:' + c.GetMessages().length);
    seen('again:' + c.Close() + ':' + LastError);
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "before connect:false:not connected to an AMQP service",
                        "monitor before connect:not connected to an AMQP service", "closed:true:0",
                        "1:before close:1", "later:0",
                        "again:false:Exception (504) Reason: \"channel/connection is not open\""}));
  for (const char* line : {"~~ Closing AMQP connection", ":: AMQP connection closed",
                           "!! ERROR: Clould not close AMQP connection"}) {
    EXPECT_NE(r.stdout_text.find(line), std::string::npos) << line;
  }
  std::vector<OrderedJson> closes = Records(r, "AMQP091-CLOSE");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0]["status"], 400);
  EXPECT_EQ(closes[1]["status"], 200);
  EXPECT_EQ(closes[1]["message"], "AMQP connection closed");
  EXPECT_EQ(closes[2]["status"], 400);
  broker_->Delete(q);
}

// A job that ends without Close, normally or by a crash, leaves no thread, no connection
// and no consumer behind.
TEST_F(Amqp091, TheEndOfAJobClosesEveryConnectionAndEndsEveryThread) {
  const std::string q = FreshQueue("end");
  const int connections_before = OwnConnectionsTo(peer_.port);
  for (const char* ending : {"", "throw new Error('crash');", "undefinedFunction();"}) {
    SCOPED_TRACE(ending);
    ScriptJobResult r = RunAmqpJob(peer_, *broker_, ("var Q = '" + q + "';\n") + R"(
      var c = peer(), d = peer();
      c.Connect(); d.Connect();
      c.MonitorQueue(Q); d.MonitorQueue(Q); d.MonitorQueue(Q + '-2');
      seen('consumers:' + waitConsumers(Q, 2));
      publish(Q, 'left in the buffer');
    )" + ending);
    EXPECT_EQ(r.seen, std::vector<std::string>{"consumers:2"});
    EXPECT_EQ(ThreadsNamed("amqp091"), 0);
    EXPECT_EQ(OwnConnectionsTo(peer_.port), connections_before);
    EXPECT_EQ(broker_->State(q).consumers, 0u);
    EXPECT_EQ(broker_->State(q + "-2").consumers, 0u);
  }
  broker_->Delete(q);
  broker_->Delete(q + "-2");
}

// 10,000 messages published while the script polls: each arrives exactly once.
TEST_F(Amqp091, TenThousandMessagesPublishedWhileTheScriptPollsArriveExactlyOnce) {
  const std::string q = FreshQueue("many");
  constexpr int kCount = 10'000;
  std::atomic<bool> stop{false};
  ScriptJobResult r =
      RunAmqpJob(peer_, *broker_, ("var Q = '" + q + "', N = " + std::to_string(kCount) + ";\n") + R"(
    var c = peer();
    c.Connect();
    c.MonitorQueue(Q);
    var seenIds = {}, total = 0, dup = 0, polls = 0;
    var until = Date.now() + 60000;
    while (total < N && Date.now() < until) {
      var got = c.GetMessages();
      polls++;
      for (var i = 0; i < got.length; i++) {
        if (got[i].Queue !== Q) dup++;
        if (seenIds[got[i].Message]) dup++;
        seenIds[got[i].Message] = true;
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
                   for (int i = 0; i < kCount && !stop; ++i) {
                     publisher.Publish(q, "m" + std::to_string(i));
                     if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   }
                 });
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, std::vector<std::string>{"10000 0 true"});
  broker_->Delete(q);
}

// A script that does not poll: the buffer stops at its bound, the broker keeps the rest,
// and nothing is lost or doubled when the script catches up.
TEST_F(Amqp091, AFullBufferLeavesTheRestOnTheBrokerUntilTheScriptPolls) {
  const std::string q = FreshQueue("full");
  const std::size_t bound = remote::amqp::kMaxBufferedMessages, total = bound + 2'000;
  broker_->Declare(q, false, false);
  for (std::size_t i = 0; i < total; ++i) broker_->Publish(q, "m" + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return broker_->State(q).messages == total; }));
  ScriptJobResult r =
      RunAmqpJob(peer_, *broker_, ("var Q = '" + q + "', TOTAL = " + std::to_string(total) + ";\n") + R"(
    var c = peer();
    c.Connect();
    c.MonitorQueue(Q);
    var last = -1;
    for (var i = 0; i < 100 && queued(Q) != last; i++) { last = queued(Q); Sleep(200); }
    var first = c.GetMessages();
    seen('first:' + first.length + ':' + (queued(Q) > 0));
    var ids = {}, dup = 0;
    var all = first.concat(collect(c, TOTAL - first.length));
    for (var j = 0; j < all.length; j++) { if (ids[all[j].Message]) dup++; ids[all[j].Message] = 1; }
    seen('all:' + all.length + ':' + dup + ':' + queued(Q));
    c.Close();
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"first:" + std::to_string(bound) + ":true",
                                              "all:" + std::to_string(total) + ":0:0"}));
  broker_->Delete(q);
}

}  // namespace
}  // namespace ombrix::testing
