// SendMailViaSMTP against the real SMTP servers of tests/peers (smtp-server and aiosmtpd),
// with the stored messages read back by Python's own mail parser (read_mail.py);
// SendToSlackWebHook and SendSMSViaTwilio against a loopback stand-in of both services
// (notify_stand_in.py), which checks what the services document.
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time_text.h"
#include "library/notifications/mail.h"
#include "library/notifications/slack.h"
#include "library/notifications/twilio.h"
#include "support/background_process.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/script_job.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::FindAiosmtpdPeer;
using testing::FindSmtpServerPeer;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunScriptJob;
using testing::ScriptJobResult;
using testing::SmtpPeer;
using testing::TempDir;
using Kind = script::ScriptOutcome::Kind;

// A JSON string literal is also a valid JavaScript one, so quotes, backslashes and line breaks in
// a value cannot end the literal early when it is pasted into a script source.
std::string Js(const std::string& text) { return Json(text).dump(); }

// The keys come out in the order the record holds them, so comparing the result with a list checks
// the field order of a log record as well as its set of fields.
std::vector<std::string> Keys(const OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// No trace of `secret` in anything the job reported.
void ExpectNoSecret(const ScriptJobResult& r, const std::string& secret) {
  // `secret` must not be empty: `find("")` returns 0 on any string, so each of these checks would
  // fail. The delivery test therefore calls this only for routes that log in.
  EXPECT_EQ(r.stdout_text.find(secret), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.last_error.find(secret), std::string::npos) << r.last_error;
  for (const auto& line : r.record.LogTail) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  for (const auto& record : r.log) EXPECT_EQ(record.dump().find(secret), std::string::npos) << record.dump();
}

// ---- pure parts ------------------------------------------------------------------------

TEST(MailParts, RecipientsSplitAtEverySemicolonUnchanged) {
  // The split keeps blanks and empty pieces and leaves judging them to the address parser. The
  // blank in " b@y" does no harm there, since surrounding spaces are accepted, but the empty piece
  // after a trailing semicolon later fails the whole send with "no address".
  EXPECT_EQ(SplitRecipients("a@x"), (std::vector<std::string>{"a@x"}));
  EXPECT_EQ(SplitRecipients("a@x;b@y"), (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(SplitRecipients("a@x; b@y;"), (std::vector<std::string>{"a@x", " b@y", ""}));
  EXPECT_EQ(SplitRecipients(";"), (std::vector<std::string>{"", ""}));
}

// An empty `why` marks a text that must parse; otherwise it holds the exact reason expected, and
// `display` and `address` stay unused.
TEST(MailParts, AddressesParseOrSayWhy) {
  struct Case {
    std::string text, display, address, why;
  };
  // Quotes around a display name are removed and protect its comma, and non-ASCII letters are
  // accepted on both sides of the @. The last case matters most: a line break let through inside
  // an address could add a Bcc header to the message.
  const std::vector<Case> cases = {
      {"a@x.test", "", "a@x.test", ""},
      {" <a@x.test> ", "", "a@x.test", ""},
      {"Ann Lee <a@x.test>", "Ann Lee", "a@x.test", ""},
      {"\"Lee, Ann\" <a@x.test>", "Lee, Ann", "a@x.test", ""},
      {"Jörg <jörg@bücher.test>", "Jörg", "jörg@bücher.test", ""},
      {"", "", "", "no address"},
      {"  ", "", "", "no address"},
      {"ann", "", "", "missing @ in address"},
      {"@x.test", "", "", "no local part before @"},
      {"a@", "", "", "no domain after @"},
      {"a b@x.test", "", "", "invalid character in address"},
      {"a@x.test\r\nBcc: c@y.test", "", "", "control character in address"},
  };
  for (const auto& c : cases) {
    // A fresh `why` for each case also proves that the parser leaves it empty on success, because
    // it is compared below even when parsing worked.
    std::string why;
    auto parsed = ParseMailAddress(c.text, why);
    EXPECT_EQ(parsed.has_value(), c.why.empty()) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->display, c.display) << c.text;
      EXPECT_EQ(parsed->address, c.address) << c.text;
    }
  }
}

TEST(MailParts, HeaderTextBecomesEncodedWordsOnlyWhenNeeded) {
  EXPECT_EQ(EncodeHeaderText("Transfer done"), "Transfer done");
  // The UTF-8 form is 7 bytes (G, r, two for ö, two for ß, e), which base64 turns into 12
  // characters with two of padding.
  EXPECT_EQ(EncodeHeaderText("Größe"), "=?UTF-8?B?R3LDtsOfZQ==?=");
  // A line break cannot start a header of its own.
  EXPECT_EQ(EncodeHeaderText("a\r\nBcc: x@y"), "=?UTF-8?B?YQ0KQmNjOiB4QHk=?=");
  // Long text folds into words of at most 39 bytes, never cutting a character.
  const std::string encoded = EncodeHeaderText(std::string(30, 'a') + "ééééé" + std::string(40, 'b'));
  // The input is 30 + 10 + 40 = 80 bytes. The first word takes 30 a's and four é, 38 bytes,
  // because a fifth é would make 40. The second takes that é and 37 b's, exactly 39, and the last
  // 3 b's go into the third. A full word is 52 base64 characters plus 12 of wrapping. Each
  // continuation line begins with a space, which marks it as part of the same header.
  EXPECT_EQ(encoded,
            "=?UTF-8?B?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhw6nDqcOpw6k=?=\r\n"
            " =?UTF-8?B?w6liYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi?=\r\n"
            " =?UTF-8?B?YmJi?=");
  // Pure ASCII this long is encoded too, unlike the short subject above. `rfind(prefix, 0)` can
  // match only at position 0, so a result of 0 means "starts with"; the later tests use the same
  // idiom.
  EXPECT_EQ(EncodeHeaderText(std::string(901, 'a')).rfind("=?UTF-8?B?", 0), 0u);
}

TEST(WebNotificationParts, SlackPayloadKeepsItsKeyOrderAndLeavesOutEmptyValues) {
  EXPECT_EQ(SlackPayload("hi <b>", "bot", ":ghost:"),
            R"({"username":"bot","icon_emoji":":ghost:","text":"hi \u003cb\u003e"})");
  EXPECT_EQ(SlackPayload("hi", "", ""), R"({"text":"hi"})");
  // An empty text is left out like the other values, so the service and not this function decides
  // whether a message without text is acceptable.
  EXPECT_EQ(SlackPayload("", "", ":ghost:"), R"({"icon_emoji":":ghost:"})");
}

TEST(WebNotificationParts, TwilioBaseAddressIsSchemeHostAndPort) {
  // A single trailing slash is dropped, because the request path with its own leading slash is
  // appended later. A missing scheme or host, another scheme, a path, a query or user credentials
  // give no value at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://api.twilio.com", "https://api.twilio.com"},
      {"https://api.twilio.com/", "https://api.twilio.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://[::1]:9443", "https://[::1]:9443"},
      {"https://api.dublin.ie1.twilio.com", "https://api.dublin.ie1.twilio.com"},
      {"api.twilio.com", std::nullopt},
      {"ftp://api.twilio.com", std::nullopt},
      {"https://api.twilio.com/2010-04-01", std::nullopt},
      {"https://api.twilio.com?x=1", std::nullopt},
      {"https://user:pw@api.twilio.com", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalTwilioBaseUrl(in), out) << in;
}

// ---- argument checks ---------------------------------------------------------------------

TEST(SendMailViaSMTP, ArgumentChecksComeFirstAndLeaveNoRecordOrLine) {
  // Each entry pairs an argument list, pasted as it stands into the call, with the text expected
  // in LastError. The first entries lack several arguments at once and still name the host, so the
  // checks run in the order host, port, recipient. A port that is left out or not a number gets
  // the same message as one out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "SMTP server host name or IP address is missing"},
      {"undefined", "SMTP server host name or IP address is missing"},
      {"null, 25, '', '', 'a@x.test', 'b@y.test'", "SMTP server host name or IP address is missing"},
      {"'', 25, '', '', 'a@x.test', 'b@y.test'", "SMTP server host name or IP address is missing"},
      {"'localhost'", "SMTP server port out of range (1-65535)"},
      {"'localhost', 0", "SMTP server port out of range (1-65535)"},
      {"'localhost', 65536", "SMTP server port out of range (1-65535)"},
      {"'localhost', 'smtp'", "SMTP server port out of range (1-65535)"},
      {"'localhost', 25, 'u', 'p', 'a@x.test'", "SMTP \"To:\" header cannot be left empty"},
      {"'localhost', 25, 'u', 'p', 'a@x.test', null", "SMTP \"To:\" header cannot be left empty"},
      {"'localhost', 25, 'u', 'p', 'a@x.test', ''", "SMTP \"To:\" header cannot be left empty"},
  };
  // All calls run in one job with console feedback on, so the empty output checked at the end
  // shows that a rejected call stays silent even then. Each call adds one "false <error>" string
  // to `seen`, in the order of `cases`.
  std::string source = "ConsoleFeedback = true;\n";
  for (const auto& [args, error] : cases) {
    source += "seen(String(SendMailViaSMTP(" + args + ")) + ' ' + LastError);\n";
  }
  auto r = RunScriptJob(source);
  ASSERT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
  ASSERT_EQ(r.seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(r.seen[i], "false " + cases[i].second) << cases[i].first;
  EXPECT_TRUE(r.log.empty());
  EXPECT_TRUE(r.record.LogTail.empty());
  EXPECT_EQ(r.stdout_text, "");
}

// ---- mail against the SMTP peers ----------------------------------------------------------

struct MailCall {
  // The defaults describe a message that can be delivered once `port` is set. The sender and the
  // first recipient have display names, so tests can tell the bare envelope addresses from the
  // header text. An empty `user` means no login. Whatever is put in `body` is overwritten by Send.
  std::string host = "localhost";
  int port = 0;
  std::string user, password;
  std::string from = "Ombrix Jobs <jobs@ombrix.test>";
  std::string to = "First <a@x.test>;b@y.test";
  std::string subject = "Transfer done";
  std::string body;
  std::string attachment;
};

class MailTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to restore the trust setting: opening the bundle truncates
  // it and the variable is set again, so repeating it is harmless.
  void SetUp() override {
    smtp_ = FindSmtpServerPeer();
    aio_ = FindAiosmtpdPeer();
    // Both peers' self-signed certificates become trusted anchors, so that only the
    // host name decides.
    std::ofstream bundle(dir_.path() / "peers.pem");
    // A peer that is not running contributes no certificate, so the bundle may be empty.
    for (const SmtpPeer* peer : {&smtp_, &aio_}) {
      if (peer->running) bundle << ReadFile(peer->cert);
    }
    // Closing flushes the file. The stream would otherwise stay open until the end of SetUp, after
    // the variable already points at the bundle.
    bundle.close();
    ::setenv("SSL_CERT_FILE", (dir_.path() / "peers.pem").c_str(), 1);
  }
  // The environment belongs to the whole process, so without this later tests would inherit a path
  // into this test's own folder.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Sends `call` with console feedback on; the body carries a fresh token so that the
  // stored message can be found again.
  ScriptJobResult Send(MailCall& call, std::string& token) {
    // Find searches the raw stored file for this token, so the body must travel in an encoding
    // that keeps plain letters readable. A base64 body would hide the token, and the delivery
    // tests would then fail at `stored.found`.
    token = ShortUID();
    call.body = "token " + token + "\nLine two, with ümlauts.\n";
    // `String()` turns the returned boolean into "true" or "false", the only value `seen` gets.
    // The arguments follow the order of the script function; the text ones go through Js, and the
    // port is pasted as a number.
    return RunScriptJob("ConsoleFeedback = true;\nseen(String(SendMailViaSMTP(" + Js(call.host) + ", " +
                        std::to_string(call.port) + ", " + Js(call.user) + ", " + Js(call.password) + ", " +
                        Js(call.from) + ", " + Js(call.to) + ", " + Js(call.subject) + ", " + Js(call.body) +
                        ", " + Js(call.attachment) + ")));");
  }

  // The stored message that carries `token`: its envelope and its parsed content.
  struct Stored {
    // When nothing matched, `found` is false and both documents stay null, so callers check
    // `found` before they read the others.
    bool found = false;
    Json envelope;
    Json message;
  };
  // The servers store a message before they accept it, so it is there once the call returns.
  static Stored Find(const SmtpPeer& peer, const std::string& token) {
    // Scans the peer's whole mail folder, which may hold messages of other cases and tests; only
    // the token tells them apart. The folder must exist, since the iterator throws on a missing
    // one.
    Stored stored;
    for (const auto& entry : fs::directory_iterator(peer.dir / "mail")) {
      if (entry.path().extension() != ".eml" || ReadFile(entry.path()).find(token) == std::string::npos)
        continue;
      // The envelope lies beside the message under the same name with the extension .json. It
      // shows what the SMTP dialogue said, whereas the .eml holds only the headers and the body.
      fs::path envelope = entry.path();
      envelope.replace_extension(".json");
      stored.found = true;
      stored.envelope = Json::parse(ReadFile(envelope));
      auto parsed = RunProcess({"/usr/bin/python3", OMBRIX_READ_MAIL, entry.path().string()}, peer.dir);
      // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this
      // function has to return one.
      EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
      stored.message = Json::parse(parsed.out);
    }
    return stored;
  }

  // gtest builds a new fixture for each test, so the bundle and the attachments written here are
  // not shared between tests.
  TempDir dir_;
  SmtpPeer smtp_, aio_;
};

TEST_F(MailTest, DeliversToEveryRecipientOverEachRoute) {
  OMBRIX_REQUIRE_PEER(smtp_);
  OMBRIX_REQUIRE_PEER(aio_);
  // The explicit length is needed because the text contains a zero byte, at which a plain C string
  // would end: 6 letters, 3 raw bytes, a line feed and 3 letters make 13. The zero and 0xff bytes
  // would not survive a transfer that treats the attachment as text.
  const std::string payload("report\0\x01\xff\nend", 13);
  // The temporary stream is destroyed at the end of the statement, so the file is complete on disk
  // before the first send opens it.
  std::ofstream(dir_.path() / "Bericht-März.bin", std::ios::binary) << payload;
  struct Route {
    std::string what;
    const SmtpPeer* peer;
    int port;
    bool login;
    bool secure;
  };
  // The script call has no TLS argument, so each route has to follow from the port and from what
  // the server offers. `secure` is what the server must have recorded about the connection.
  const std::vector<Route> routes = {
      {"STARTTLS with login", &smtp_, smtp_.starttls_port, true, true},
      {"implicit TLS on 465 with login", &smtp_, smtp_.smtps_port, true, true},
      {"plain text without STARTTLS or login", &smtp_, smtp_.open_port, false, false},
      {"STARTTLS without login", &aio_, aio_.starttls_port, false, true},
      {"STARTTLS with login", &aio_, aio_.starttls_port, true, true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.peer->name + ": " + route.what);
    MailCall call;
    call.port = route.port;
    if (route.login) {
      call.user = route.peer->user;
      call.password = route.peer->password;
    }
    // Umlauts, a dash, Chinese characters and a check mark need encoded words in the header; the
    // comparison below is made on the text that Python's parser decoded from them.
    call.subject = "Übertragung fertig – 完了 ✓";
    call.attachment = (dir_.path() / "Bericht-März.bin").string();
    std::string token;
    auto r = Send(call, token);
    ASSERT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
    ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.last_error;
    Stored stored = Find(*route.peer, token);
    ASSERT_TRUE(stored.found);
    // The envelope carries bare addresses, while the From and To headers checked further down keep
    // the display names. Both recipients are in one envelope, so one stored message serves them
    // both.
    EXPECT_EQ(stored.envelope["mailFrom"], "jobs@ombrix.test");
    EXPECT_EQ(stored.envelope["rcptTo"], Json::array({"a@x.test", "b@y.test"}));
    EXPECT_EQ(stored.envelope["secure"], route.secure);
    // Without a login the server records null, which shows that no credentials were presented.
    EXPECT_EQ(stored.envelope["user"], route.login ? Json(route.peer->user) : Json(nullptr));
    EXPECT_EQ(stored.message["from"], "Ombrix Jobs <jobs@ombrix.test>");
    EXPECT_EQ(stored.message["to"], Json::array({"First <a@x.test>", "b@y.test"}));
    EXPECT_EQ(stored.message["subject"], call.subject);
    EXPECT_NE(stored.message["date"], "");
    EXPECT_NE(stored.message["text"].get<std::string>().find("Line two, with ümlauts."), std::string::npos);
    ASSERT_EQ(stored.message["attachments"].size(), 1u);
    EXPECT_EQ(stored.message["attachments"][0]["name"], "Bericht-März.bin");
    // The 13 payload bytes in hex: "report", then 00 01 ff, then 0a for the line feed, then "end".
    EXPECT_EQ(stored.message["attachments"][0]["hex"], "7265706f72740001ff0a656e64");
    // A success prints only the announcement and writes one record.
    const std::string line =
        "SENDMAILVIASMTP [From: " + call.from + "] [To: " + call.to + "] [Subject: " + call.subject + "]";
    // The line repeats the recipient list exactly as the script gave it, semicolon included, not
    // the addresses parsed from it.
    EXPECT_EQ(r.record.LogTail, std::vector<std::string>{line});
    // Console lines start with "~~ " for an announcement, "!! " for an error and ":: " for the
    // success line that the Slack call prints but mail does not.
    EXPECT_EQ(r.stdout_text, "~~ " + line + "\n");
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(Keys(r.log[0]), (std::vector<std::string>{"jobID", "method", "from", "to", "subject", "latency",
                                                        "latency_human", "status", "message"}));
    EXPECT_EQ(r.log[0]["jobID"], "TESTJOB");
    EXPECT_EQ(r.log[0]["method"], "SENDMAILVIASMTP");
    EXPECT_EQ(r.log[0]["to"], call.to);
    EXPECT_EQ(r.log[0]["subject"], call.subject);
    EXPECT_EQ(r.log[0]["status"], 200);
    EXPECT_EQ(r.log[0]["message"], "Message sent");
    if (route.login) ExpectNoSecret(r, call.password);
  }
}

TEST_F(MailTest, AMessageWithoutAttachmentHasOnlyItsTextPart) {
  OMBRIX_REQUIRE_PEER(aio_);
  MailCall call;
  call.port = aio_.starttls_port;
  // A single recipient must give an envelope list of one entry; the default value of `to` would
  // give two.
  call.to = "solo@z.test";
  std::string token;
  auto r = Send(call, token);
  ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.last_error;
  Stored stored = Find(aio_, token);
  ASSERT_TRUE(stored.found);
  EXPECT_EQ(stored.envelope["rcptTo"], Json::array({"solo@z.test"}));
  EXPECT_EQ(stored.message["subject"], "Transfer done");
  EXPECT_TRUE(stored.message["attachments"].empty());
}

TEST_F(MailTest, FailuresAreReportedWithTheReasonAndSendNothing) {
  OMBRIX_REQUIRE_PEER(smtp_);
  struct Case {
    std::string what;
    MailCall call;
    std::string error;  // the start of LastError
  };
  // These are the settings of the first delivery route, which succeeds. Each case copies them and
  // then changes one field through `cases.back()`, so the expected error can come only from that
  // field and `base` itself stays intact.
  MailCall base;
  base.port = smtp_.starttls_port;
  base.user = smtp_.user;
  base.password = smtp_.password;
  std::vector<Case> cases;
  cases.push_back(
      {"a trailing semicolon adds an empty recipient", base, "invalid To address \"\": no address"});
  cases.back().call.to = "a@x.test;";
  cases.push_back({"a missing attachment", base, "open /nonexistent/report.csv: No such file or directory"});
  cases.back().call.attachment = "/nonexistent/report.csv";
  cases.push_back({"a folder as attachment", base, "attachment / is not a regular file"});
  cases.back().call.attachment = "/";
  cases.push_back({"an unparsable sender", base, "invalid From address \"jobs\": missing @ in address"});
  cases.back().call.from = "jobs";
  cases.push_back({"a wrong password", base, "Login denied"});
  cases.back().call.password = "Wr0ng-Secret-Pw";
  // Only `user` is cleared and the password stays set. The refusal comes at the MAIL command and
  // not as a denied login, so an empty user name alone is enough to skip the login.
  cases.push_back({"no login where the server requires one", base, "MAIL failed: 530"});
  cases.back().call.user = "";
  cases.push_back({"nothing listens", base, "Failed to connect to localhost port 1"});
  cases.back().call.port = 1;
  cases.push_back({"a host name that cannot stand in an address", base, "invalid SMTP server host name"});
  cases.back().call.host = "localhost/x";
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string token;
    auto r = Send(c.call, token);
    ASSERT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
    // Only the start is compared, because what follows may be text from the server or the
    // transport. The full LastError is then used to check the log tail, the console and the
    // record, which must all agree with it.
    EXPECT_EQ(r.last_error.rfind(c.error, 0), 0u) << r.last_error;
    const std::string line = "SENDMAILVIASMTP [From: " + c.call.from + "] [To: " + c.call.to +
                             "] [Subject: " + c.call.subject + "]";
    EXPECT_EQ(r.record.LogTail, (std::vector<std::string>{line, "ERROR: " + r.last_error}));
    EXPECT_EQ(r.stdout_text, "~~ " + line + "\n!! ERROR: " + r.last_error + "\n");
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], r.last_error);
    EXPECT_EQ(r.log[0]["to"], c.call.to);
    // Each send has its own token, so mail stored by earlier cases or tests cannot be mistaken for
    // this one.
    EXPECT_FALSE(Find(smtp_, token).found);
    ExpectNoSecret(r, c.call.password);
  }
}

// A server that takes the connection but never greets keeps the send waiting for its
// reply; a halt of the job ends the wait.
TEST(SendMailViaSMTP, AHaltEndsAWaitingSend) {
  int port = 0;
  // Nothing ever accepts on this socket, but the system completes the TCP handshake for a
  // listening one. The client therefore connects and then waits for a greeting that never comes.
  const int listener = testing::ListenOnLoopback(4, port);
  const auto started = std::chrono::steady_clock::now();
  // The pause gives the send time to connect and start waiting. The halt has to be stored under
  // the same ID the job runs with, here "HALTME".
  auto r = RunScriptJob("seen(String(SendMailViaSMTP('127.0.0.1', " + std::to_string(port) +
                            ", '', '', 'a@x.test', 'b@y.test', 's', 'b', '')));",
                        "HALTME", [](ProcessState& process) {
                          std::this_thread::sleep_for(300ms);
                          process.halts.Store("HALTME");
                        });
  ::close(listener);
  // The limit includes the 300 ms pause, so the send has well under three seconds to notice the
  // halt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
  // The halt text must take the place of any transport error that the broken-off connection would
  // otherwise leave.
  EXPECT_EQ(r.last_error, kHaltSignalText);
}

// A name other than those in the peers' certificate (localhost, 127.0.0.1) that still
// reaches the loopback servers; empty when this machine has none.
std::string OtherLoopbackName() {
  // Which of these names resolve depends on the machine. A name that fails to resolve is passed
  // over, and `found` is used and freed only after a successful lookup.
  for (const char* name : {"vm", "runsc", "localhost.localdomain"}) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
    // The cast is valid because the hints ask for IPv4 only. Just the first result is looked at.
    auto* addr = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    const bool loopback = ntohl(addr->sin_addr.s_addr) == INADDR_LOOPBACK;
    ::freeaddrinfo(found);
    if (loopback) return name;
  }
  return {};
}

TEST_F(MailTest, CertificatesAreVerifiedAgainstTheHostName) {
  OMBRIX_REQUIRE_PEER(smtp_);
  OMBRIX_REQUIRE_PEER(aio_);
  const std::string other = OtherLoopbackName();
  struct Case {
    std::string what;
    std::string host;
    int port;
    bool trusted;
    std::string error;  // part of LastError; empty: delivered
  };
  // The cases separate the two parts of verification: an unknown issuer fails even with the right
  // name, and a known certificate fails under a name it does not contain.
  std::vector<Case> cases = {
      {"STARTTLS, trusted, right name", "localhost", aio_.starttls_port, true, ""},
      {"STARTTLS, untrusted", "localhost", aio_.starttls_port, false, "SSL certificate problem"},
      {"implicit TLS, untrusted", "localhost", smtp_.smtps_port, false, "SSL certificate problem"},
  };
  if (!other.empty()) {
    cases.push_back({"STARTTLS, trusted, another name", other, aio_.starttls_port, true, "subject name"});
    cases.push_back({"implicit TLS, trusted, another name", other, smtp_.smtps_port, true, "subject name"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the bundle the self-signed certificates are unknown to the TLS library. The variable
    // has to be gone before Send, which is when the connection is made.
    if (!c.trusted) ::unsetenv("SSL_CERT_FILE");
    MailCall call;
    call.host = c.host;
    call.port = c.port;
    // The login is filled in only for this port; the aiosmtpd peer takes mail without one, as the
    // delivery test shows.
    if (c.port == smtp_.smtps_port) {
      call.user = smtp_.user;
      call.password = smtp_.password;
    }
    std::string token;
    auto r = Send(call, token);
    // Puts the bundle back for the next case, which may need trust again after an untrusted one.
    SetUp();
    EXPECT_EQ(r.seen, std::vector<std::string>{c.error.empty() ? "true" : "false"}) << r.last_error;
    // For a delivered case `error` is empty and is found in any text, so the line above is the
    // check that counts there.
    EXPECT_NE(r.last_error.find(c.error), std::string::npos) << r.last_error;
  }
  // The skip comes last so that the cases under "localhost" have already run; it shows in the
  // report that the two name checks did not.
  if (other.empty()) GTEST_SKIP() << "no second name for the loopback address";
}

// ---- Slack and Twilio against the stand-in ------------------------------------------------

class WebNotificationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ =
        new BackgroundProcess({"/usr/bin/python3", OMBRIX_NOTIFY_STAND_IN, (dir_->path() / "port").string(),
                               (dir_->path() / "requests.jsonl").string()},
                              dir_->path());
    // The port file is the sign that the server is up. The wait ends as soon as it appears, and
    // after 200 rounds of 25 ms, 5 seconds, at the latest.
    for (int i = 0; i < 200 && !fs::exists(dir_->path() / "port"); ++i) std::this_thread::sleep_for(25ms);
    base_ = "http://127.0.0.1:" + ReadFile(dir_->path() / "port");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder, since it writes its files there.
    delete server_;
    delete dir_;
  }
  void SetUp() override { fs::remove(dir_->path() / "requests.jsonl"); }

  // The requests the stand-in received since the test began.
  static std::vector<Json> Requests() {
    // The log has one JSON document per line. If no request arrived since the file was removed, it
    // does not exist, the stream fails to open and the result is empty.
    std::vector<Json> out;
    std::ifstream in(dir_->path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  static std::string Header(const Json& request, const std::string& name) {
    // Headers are stored as name and value pairs and the name is compared exactly, case included.
    // The fixed text for a missing header keeps it apart from one sent with an empty value.
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "(absent)";
  }

  static TempDir* dir_;
  static BackgroundProcess* server_;
  static std::string base_;
};
TempDir* WebNotificationTest::dir_ = nullptr;
BackgroundProcess* WebNotificationTest::server_ = nullptr;
std::string WebNotificationTest::base_;

TEST_F(WebNotificationTest, SlackPostsTheDocumentedJsonAndAcceptsOnlyOk) {
  struct Case {
    std::string args;     // after the URL
    std::string hook;     // path below /services/
    std::string payload;  // as sent; empty: not checked
    std::string error;    // LastError; empty: success
  };
  const std::vector<Case> cases = {
      {"'done <3 & ok', 'ombrix', ':ghost:'", "T0/B0/xyz",
       R"({"username":"ombrix","icon_emoji":":ghost:","text":"done \u003c3 \u0026 ok"})", ""},
      {"'only text'", "T0/B0/xyz", R"({"text":"only text"})", ""},
      {"'icon only', undefined, ':ok:'", "T0/B0/xyz", R"({"icon_emoji":":ok:","text":"icon only"})", ""},
      {"''", "T0/B0/xyz", "{}", "no_text"},
      {"'x'", "gone", "", "no_service"},
      {"'x'", "archived", "", "channel_is_archived"},
      {"'x'", "ok-newline", "", "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + " " + c.args);
    SetUp();
    auto r = RunScriptJob("ConsoleFeedback = true;\nseen(String(SendToSlackWebHook(" +
                          Js(base_ + "/services/" + c.hook) + ", " + c.args + ")));");
    ASSERT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, std::vector<std::string>{c.error.empty() ? "true" : "false"});
    auto requests = Requests();
    // Exactly one request, also in the failing cases: a refused post is not repeated.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(Header(requests[0], "Content-Type"), "application/json; charset=utf-8");
    if (!c.payload.empty()) {
      EXPECT_EQ(requests[0]["body"], c.payload);
    }
    ASSERT_EQ(r.log.size(), 1u);
    // The order differs from the mail record: here status comes before the latency fields.
    EXPECT_EQ(Keys(r.log[0]),
              (std::vector<std::string>{"jobID", "method", "status", "latency", "latency_human", "message"}));
    EXPECT_EQ(r.log[0]["method"], "SENDTOSLACKWEBHOOK");
    if (c.error.empty()) {
      EXPECT_EQ(r.last_error, "null");
      EXPECT_EQ(r.log[0]["status"], 200);
      EXPECT_EQ(r.log[0]["message"], "OK");
      EXPECT_EQ(r.stdout_text, "~~ SENDTOSLACKWEBHOOK\n:: SENDTOSLACKWEBHOOK OK\n");
    } else {
      EXPECT_EQ(r.last_error, c.error);
      EXPECT_EQ(r.log[0]["status"], 500);
      EXPECT_EQ(r.log[0]["message"], c.error);
      EXPECT_EQ(r.stdout_text, "~~ SENDTOSLACKWEBHOOK\n!! ERROR: " + c.error + "\n");
    }
  }
}

TEST_F(WebNotificationTest, SlackTransportErrorsAreReported) {
  // A port that nothing listens on, so the connection is refused.
  const int closed = testing::FreeLoopbackPort();
  // Text without a scheme is reported with an empty scheme name. The file address must be refused
  // as well, since the call may only post over the web and must not read local files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/services/x", "Failed to connect to 127.0.0.1 port"},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"not a url", "unsupported protocol scheme \"\""},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    auto r = RunScriptJob("seen(String(SendToSlackWebHook(" + Js(url) + ", 'x')));");
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
    EXPECT_EQ(r.last_error.rfind(error, 0), 0u) << r.last_error;
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], r.last_error);
    // These jobs do not turn console feedback on, yet the log tail still receives both lines, so
    // it does not depend on that setting.
    EXPECT_EQ(r.record.LogTail, (std::vector<std::string>{"SENDTOSLACKWEBHOOK", "ERROR: " + r.last_error}));
  }
}

TEST_F(WebNotificationTest, AHaltEndsAWaitingSlackPost) {
  const auto started = std::chrono::steady_clock::now();
  auto r = RunScriptJob("seen(String(SendToSlackWebHook(" + Js(base_ + "/services/slow") + ", 'x')));",
                        "HALTME", [](ProcessState& process) {
                          std::this_thread::sleep_for(300ms);
                          process.halts.Store("HALTME");
                        });
  // As in the mail test, the limit includes the 300 ms before the halt is stored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(r.last_error, kHaltSignalText);
}

TEST_F(WebNotificationTest, TwilioPostsTheFormWithBasicCredentialsToTheAccountsMessages) {
  const std::string sid = "AC0123456789abcdef0123456789abcdef", token = "tw-Secret-Token-42";
  const LibrarySettings settings{.twilio_url = base_};
  struct Case {
    std::string what, sid, token, to;
    bool sent;
  };
  // The three failures differ in cause but must give the same fixed LastError, so a script cannot
  // tell them apart.
  const std::vector<Case> cases = {
      {"right credentials", sid, token, "+15005550006", true},
      {"wrong token", sid, "wrong-Token-77", "+15005550006", false},
      {"unknown account", "AC999", token, "+15005550006", false},
      {"no destination", sid, token, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto r = RunScriptJob("ConsoleFeedback = true;\nseen(String(SendSMSViaTwilio(" + Js(c.sid) + ", " +
                              Js(c.token) + ", '+15005550001', " + Js(c.to) +
                              ", 'Transfer done: 3 files & 1 ü')));",
                          "TESTJOB", {}, settings);
    ASSERT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, std::vector<std::string>{c.sent ? "true" : "false"});
    EXPECT_EQ(r.last_error, c.sent ? "null" : "failed to send SMS via Twilio");
    // SMS reports only through LastError.
    EXPECT_TRUE(r.log.empty());
    EXPECT_TRUE(r.record.LogTail.empty());
    EXPECT_EQ(r.stdout_text, "");
    ExpectNoSecret(r, c.token);
    auto requests = Requests();
    // The case with no destination also makes a request: the empty number is not caught locally
    // but refused by the service.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/2010-04-01/Accounts/" + c.sid + "/Messages.json");
    EXPECT_EQ(Header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(Header(requests[0], "Authorization"), "Basic " + Base64Encode(c.sid + ":" + c.token));
    const std::string body = requests[0]["body"];
    // The plus sign has to be sent as %2B, because a bare + in a form body is read as a space.
    EXPECT_NE(body.find("From=%2B15005550001"), std::string::npos) << body;
    // With an empty number this looks only for the field name, showing that the field is sent and
    // not left out.
    EXPECT_NE(body.find("To=" + std::string(c.to.empty() ? "" : "%2B15005550006")), std::string::npos)
        << body;
    // Blanks become +, the colon %3A and ü its two UTF-8 bytes, %C3%BC. The ampersand must become
    // %26, or it would end the Body field and cut the message short.
    EXPECT_NE(body.find("Body=Transfer+done%3A+3+files+%26+1+%C3%BC"), std::string::npos) << body;
  }
}

TEST_F(WebNotificationTest, TwilioUnreachableGivesTheFixedText) {
  const LibrarySettings settings{.twilio_url =
                                     "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())};
  auto r = RunScriptJob("seen(String(SendSMSViaTwilio('AC1', 'tok-Secret-1', '+1', '+2', 'x')));", "TESTJOB",
                        {}, settings);
  EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
  // A refused connection gives the same text as a refusal by the service, so no transport detail
  // reaches the script.
  EXPECT_EQ(r.last_error, "failed to send SMS via Twilio");
  EXPECT_TRUE(r.log.empty());
}

}  // namespace
}  // namespace ombrix::library
