// The FTP client against real servers on loopback (tests/peers/ftp-*.sh): vsftpd,
// pure-ftpd and pyftpdlib, each in plain FTP, explicit FTPS and (where the server has
// it) implicit FTPS. Every test works in its own scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "ftp_test_support.h"
#include "remote/ftp/server_conn.h"
#include "remote/ftp/walker.h"

namespace ombrix::remote::ftp {
namespace {

using ::ombrix::testing::FtpPeer;
using testing::ReadAll;
using testing::Security;
using testing::StringReader;
using testing::StringWriter;

// Runs the same set of tests against eight pairs of server and security mode, each a row that
// names a peer finder and says which optional commands to expect. SetUp dials, logs in and makes
// the scratch folder; the small helpers then store, fetch and list through that one control
// connection, and TearDown removes the folder and quits. The debug writer collects the control
// dialogue, so tests can check the commands sent as well as the results. A download has to be read
// and finished before the connection takes another command, which is why the fetching helper does
// both before it returns.
struct Target {
  const char* label;
  FtpPeer (*find)();
  Security security;
  bool mlsd;  // the server offers MLST
  bool pret;  // the server offers PRET
};

// GoogleTest finds this by argument-dependent lookup and shows the label in its messages; without
// it the parameter would be printed as raw bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.label; }

// The finders are stored as function pointers and called in SetUp, so building the table looks for
// no server. The vsftpd rows expect neither extension, which makes them the cases that exercise
// the LIST and plain STOR/RETR paths; the pure-ftpd rows are the ones that expect PRET.
const Target kTargets[] = {
    {"vsftpd_plain", ::ombrix::testing::FindVsftpdPeer, Security::kPlain, false, false},
    {"vsftpd_explicit", ::ombrix::testing::FindVsftpdPeer, Security::kExplicit, false, false},
    {"vsftpd_implicit", ::ombrix::testing::FindVsftpdPeer, Security::kImplicit, false, false},
    {"pureftpd_plain", ::ombrix::testing::FindPureFtpdPeer, Security::kPlain, true, true},
    {"pureftpd_explicit", ::ombrix::testing::FindPureFtpdPeer, Security::kExplicit, true, true},
    {"pyftpdlib_plain", ::ombrix::testing::FindPyftpdlibPeer, Security::kPlain, true, false},
    {"pyftpdlib_explicit", ::ombrix::testing::FindPyftpdlibPeer, Security::kExplicit, true, false},
    {"pyftpdlib_implicit", ::ombrix::testing::FindPyftpdlibPeer, Security::kImplicit, true, false},
};

// The generator is seeded with the size, so a given size yields the same bytes on every run and a
// failed comparison can be repeated. The cast keeps the low eight bits of each 32-bit value, so
// NULs, line ends and high bytes turn up in the data.
std::string RandomBytes(std::size_t size) {
  std::mt19937 gen(static_cast<unsigned>(size));
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class FtpServerTest : public ::testing::TestWithParam<Target> {
 protected:
  // An ASSERT that fails here ends SetUp; GoogleTest then leaves out the test body but still calls
  // TearDown, which therefore has to cope with a missing connection.
  void SetUp() override {
    peer_ = GetParam().find();
    OMBRIX_REQUIRE_PEER(peer_);
    debug_ = std::make_shared<StringWriter>();
    DialOptions options = testing::PeerOptions(peer_, GetParam().security);
    // The fixture keeps its own reference to the writer, so the log can still be read after the
    // connection has gone. It must be set before the options are moved into Connect.
    options.debug_output = debug_;
    conn_ = Connect(std::move(options));
    ASSERT_NE(conn_, nullptr);
    dir_ = JoinPath(peer_.remote_home, testing::UniqueName("ftp"));
    ASSERT_TRUE(conn_->MakeDir(dir_).ok());
  }

  void TearDown() override {
    if (HasFailure() && debug_) {
      // The length is tested first because the subtraction is unsigned and would wrap for a short
      // log. A log of 5000 bytes is printed from offset 2000, one of 800 bytes from offset 0.
      std::string log = debug_->str();
      std::cerr << "control connection (last 3000 bytes):\n"
                << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // Null when the dial or the login failed in SetUp; there is then no session to clean up with.
    if (conn_ == nullptr) return;
    // The removal goes over the control connection, so it has to come before Quit. It is recursive
    // because tests leave their files behind.
    Status removed = conn_->RemoveDirRecur(dir_);
    EXPECT_TRUE(removed.ok()) << removed.message();
    EXPECT_TRUE(conn_->Quit().ok());
  }

  // Reports a failed dial or login as a test failure and returns null, so callers have to check
  // the pointer. It uses EXPECT with explicit returns because the ASSERT macros work only in
  // functions that return void.
  std::unique_ptr<ServerConn> Connect(DialOptions options) {
    auto dialled = ServerConn::Dial(testing::PeerAddress(peer_, GetParam().security), std::move(options));
    EXPECT_TRUE(dialled.ok()) << dialled.error();
    if (!dialled.ok()) return nullptr;
    Status login = (*dialled)->Login(peer_.user, peer_.password);
    EXPECT_TRUE(login.ok()) << login.message();
    if (!login.ok()) return nullptr;
    return std::move(*dialled);
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // A failing ASSERT returns from Put alone: the test that called it is marked as failed but
  // carries on with its next line.
  void Put(const std::string& name, const std::string& content) {
    StringReader source(content);
    Status s = conn_->Stor(P(name), source);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  std::string Get(const std::string& name, std::uint64_t offset = 0) {
    auto response = conn_->RetrFrom(P(name), offset);
    EXPECT_TRUE(response.ok()) << response.error();
    if (!response.ok()) return "<failed>";
    std::string error;
    std::string data = ReadAll(**response, &error);
    EXPECT_EQ(error, "");
    Status closed = (*response)->Finish();
    EXPECT_TRUE(closed.ok()) << closed.message();
    return data;
  }

  // Keys the entries by name because servers are free to order a listing as they like, and drops
  // the dot entries that some of them include, so tests can compare exact counts.
  std::map<std::string, Entry> ListByName(const std::string& path) {
    auto entries = conn_->List(path);
    EXPECT_TRUE(entries.ok()) << entries.error();
    std::map<std::string, Entry> byName;
    if (!entries.ok()) return byName;
    for (Entry& e : *entries) {
      if (e.name != "." && e.name != "..") byName[e.name] = e;
    }
    return byName;
  }

  FtpPeer peer_;
  std::shared_ptr<StringWriter> debug_;
  std::unique_ptr<ServerConn> conn_;
  // WorkingFolderCommands compares this with the folder the server reports, so it must be written
  // just as the server writes it.
  std::string dir_;
};

TEST_P(FtpServerTest, LoginNegotiatesFeatures) {
  EXPECT_EQ(conn_->uses_mlsd(), GetParam().mlsd);
  EXPECT_EQ(conn_->uses_pret(), GetParam().pret);
  EXPECT_TRUE(conn_->features().contains("EPSV"));
  EXPECT_EQ(conn_->host(), "127.0.0.1");
  std::string log = debug_->str();
  EXPECT_NE(log.find("USER " + peer_.user + "\r\n"), std::string::npos);
  // The search text spans a command and the start of its reply, so it matches only if the log
  // holds both directions in the order they happened.
  EXPECT_NE(log.find("TYPE I\r\n200"), std::string::npos);
  if (GetParam().security != Security::kPlain) {
    // The debug copy shows the protocol in clear text, also after the TLS handshake.
    EXPECT_NE(log.find("PBSZ 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("PROT P\r\n"), std::string::npos);
  }
  // Comparing two booleans checks both ways: the AUTH exchange must be there in explicit mode and
  // must be missing in plain and implicit mode. The leading line break means that another line,
  // such as the greeting, came before it.
  EXPECT_EQ(log.find("\nAUTH TLS\r\n234") != std::string::npos, GetParam().security == Security::kExplicit);
}

TEST_P(FtpServerTest, StoresAndRetrievesLargeFilesByStreaming) {
  std::string content = RandomBytes(700 * 1024 + 17);  // several copy blocks, an odd tail
  Put("big.bin", content);
  EXPECT_EQ(Get("big.bin"), content);
  Result<std::int64_t> size = conn_->FileSize(P("big.bin"));
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(*size, static_cast<std::int64_t>(content.size()));
  // PRET announces the coming transfer, so for servers that offer it the log must name the same
  // path once for the upload and once for the download.
  if (GetParam().pret) {
    EXPECT_NE(debug_->str().find("PRET STOR " + P("big.bin") + "\r\n"), std::string::npos);
    EXPECT_NE(debug_->str().find("PRET RETR " + P("big.bin") + "\r\n"), std::string::npos);
  }
}

TEST_P(FtpServerTest, EmptyFilesTravelToo) {
  Put("empty", "");
  EXPECT_EQ(Get("empty"), "");
  EXPECT_EQ(*conn_->FileSize(P("empty")), 0);
}

// Writing "ABC" at offset 5 of "0123456789" replaces bytes 5 to 7. The file then reads
// "01234ABC89", or "01234ABC" on a server that cuts it there.
TEST_P(FtpServerTest, RestartOffsetsForStoreAndRetrieve) {
  Put("r.txt", "0123456789");
  StringReader tail("ABC");
  Status s = conn_->StorFrom(P("r.txt"), tail, 5);
  ASSERT_TRUE(s.ok()) << s.message();
  // Servers differ on what follows the written range (pure-ftpd truncates there).
  std::string whole = Get("r.txt");
  // Only the first eight bytes are the same on every server. The later read from offset 3 is
  // compared with the tail of what this server really holds.
  EXPECT_EQ(whole.substr(0, 8), "01234ABC");
  EXPECT_EQ(Get("r.txt", 3), whole.substr(3));
  EXPECT_NE(debug_->str().find("REST 5\r\n350"), std::string::npos);
  EXPECT_NE(debug_->str().find("REST 3\r\n350"), std::string::npos);
}

TEST_P(FtpServerTest, AppendAddsToTheEnd) {
  Put("log.txt", "first\n");
  StringReader more("second\n");
  Status s = conn_->Append(P("log.txt"), more);
  ASSERT_TRUE(s.ok()) << s.message();
  // The second target does not exist yet, so this append has to create the file.
  StringReader created("new\n");
  ASSERT_TRUE(conn_->Append(P("fresh.txt"), created).ok());
  EXPECT_EQ(Get("log.txt"), "first\nsecond\n");
  EXPECT_EQ(Get("fresh.txt"), "new\n");
}

TEST_P(FtpServerTest, UploadWriterStreamsWhatTheCallerWrites) {
  auto upload = conn_->OpenStor(P("written.txt"));
  ASSERT_TRUE(upload.ok()) << upload.error();
  ASSERT_TRUE((*upload)->Write(std::string_view("part one, ")).ok());
  ASSERT_TRUE((*upload)->Write(std::string_view("part two")).ok());
  // Finish closes the upload and reports its outcome; the file is fetched only afterwards, because
  // the control connection is taken up until then.
  Status finished = (*upload)->Finish();
  ASSERT_TRUE(finished.ok()) << finished.message();
  EXPECT_TRUE((*upload)->Finish().ok());  // closing twice does nothing
  EXPECT_EQ(Get("written.txt"), "part one, part two");
}

TEST_P(FtpServerTest, ListingShowsFilesFoldersAndSizes) {
  Put("a b.txt", "hello");
  Put("Zürich.txt", "z");
  ASSERT_TRUE(conn_->MakeDir(P("sub dir")).ok());
  // Ten minutes either way leaves room for listings whose times carry no seconds, yet still
  // catches a time read in the wrong zone, which would usually be off by an hour or more.
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(10);
  auto entries = ListByName(dir_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["a b.txt"].type, EntryType::kFile);
  EXPECT_EQ(entries["a b.txt"].size, 5u);
  EXPECT_EQ(entries["Zürich.txt"].size, 1u);
  EXPECT_EQ(entries["sub dir"].type, EntryType::kFolder);
  for (auto& [name, entry] : entries) {
    EXPECT_GT(entry.time, before) << name;
    EXPECT_LT(entry.time, std::chrono::system_clock::now() + std::chrono::minutes(10)) << name;
  }
  // Shows that the listing went through the command the server's features call for, and not
  // through a fallback that happens to give the same entries.
  EXPECT_NE(debug_->str().find(std::string(GetParam().mlsd ? "MLSD " : "LIST ") + dir_), std::string::npos);
}

TEST_P(FtpServerTest, NameListNamesEveryEntry) {
  Put("one.txt", "1");
  Put("two.txt", "2");
  auto names = conn_->NameList(dir_);
  ASSERT_TRUE(names.ok()) << names.error();
  // Servers name the entries bare, with the folder, and some add "." and "..".
  std::set<std::string> found;
  // For a bare name rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "/home/x/one.txt" becomes "one.txt".
  for (const std::string& n : *names) found.insert(n.substr(n.rfind('/') + 1));
  found.erase(".");
  found.erase("..");
  EXPECT_EQ(found, (std::set<std::string>{"one.txt", "two.txt"}));
}

TEST_P(FtpServerTest, StatDescribesAFile) {
  Put("data.csv", std::string(123, 'x'));
  Result<Entry> entry = conn_->Stat(P("data.csv"));
  ASSERT_TRUE(entry.ok()) << entry.error();
  // Servers may answer with the bare name or with the whole path, so only the ending is compared.
  EXPECT_TRUE(entry->name.ends_with("data.csv")) << entry->name;
  EXPECT_EQ(entry->type, EntryType::kFile);
  EXPECT_EQ(entry->size, 123u);
  auto age = std::chrono::system_clock::now() - entry->time;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));
  Result<Entry> missing = conn_->Stat(P("missing.csv"));
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(conn_->NoOp().ok());  // still in step
}

TEST_P(FtpServerTest, WorkingFolderCommands) {
  Result<std::string> home = conn_->CurrentDir();
  ASSERT_TRUE(home.ok()) << home.error();
  ASSERT_TRUE(conn_->ChangeDir(dir_).ok());
  EXPECT_EQ(*conn_->CurrentDir(), dir_);
  Put("here.txt", "x");
  EXPECT_EQ(*conn_->FileSize("here.txt"), 1);  // relative to the working folder
  ASSERT_TRUE(conn_->ChangeDirToParent().ok());
  EXPECT_EQ(*conn_->CurrentDir(), JoinPath(dir_, ".."));
  // RFC 959 doubles quotes inside the reported name (vsftpd, pyftpdlib); pure-ftpd does
  // not. Either way the name comes back as it is.
  ASSERT_TRUE(conn_->MakeDir(P("q\"uote")).ok());
  ASSERT_TRUE(conn_->ChangeDir(P("q\"uote")).ok());
  EXPECT_EQ(*conn_->CurrentDir(), P("q\"uote"));
  // Goes back to the login folder, so the session no longer stands inside the scratch folder when
  // TearDown removes it.
  ASSERT_TRUE(conn_->ChangeDir(*home).ok());
  Status missing = conn_->ChangeDir(P("nowhere"));
  EXPECT_EQ(missing.reply_code(), 550) << missing.message();
}

TEST_P(FtpServerTest, RenameDeleteAndErrorsWithReplyCodes) {
  Put("a.txt", "abc");
  ASSERT_TRUE(conn_->Rename(P("a.txt"), P("b.txt")).ok());
  EXPECT_EQ(*conn_->FileSize(P("b.txt")), 3);
  Result<std::int64_t> gone = conn_->FileSize(P("a.txt"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().reply_code(), 550);
  // The error text keeps the server's code in front, so a message shown to a user carries it as
  // well as reply_code().
  EXPECT_TRUE(gone.error().starts_with("550 ")) << gone.error();
  ASSERT_TRUE(conn_->Delete(P("b.txt")).ok());
  EXPECT_EQ(conn_->Delete(P("b.txt")).reply_code(), 550);
  Status rename_missing = conn_->Rename(P("none"), P("other"));
  EXPECT_EQ(rename_missing.reply_code(), 550) << rename_missing.message();
}

TEST_P(FtpServerTest, MakeAndRemoveFolders) {
  ASSERT_TRUE(conn_->MakeDir(P("x")).ok());
  EXPECT_FALSE(conn_->MakeDir(P("x")).ok());
  Put("x/f", "1");
  EXPECT_FALSE(conn_->RemoveDir(P("x")).ok());  // not empty
  ASSERT_TRUE(conn_->Delete(P("x/f")).ok());
  ASSERT_TRUE(conn_->RemoveDir(P("x")).ok());
  EXPECT_TRUE(ListByName(dir_).empty());
}

TEST_P(FtpServerTest, MkdirAllCreatesParentsAndRefusesFiles) {
  // The trailing slash must not count as a further, nameless folder: a, b and c are made and
  // nothing else.
  Status made = conn_->MkdirAll(P("a/b/c/"));
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(ListByName(P("a/b")).count("c"), 1u);
  EXPECT_TRUE(conn_->MkdirAll(P("a/b")).ok());  // exists: nothing to do
  Put("a/file.txt", "content");
  // Empties the log so that the count below covers this one call and not the MKD commands sent
  // earlier.
  debug_->clear();
  Status onFile = conn_->MkdirAll(P("a/file.txt"));
  EXPECT_EQ(onFile.message(), "mkdir " + P("a/file.txt") + ": not a directory");
  // The file in the way is noticed before anything is created, so the refusal comes from the
  // client and not from a failed MKD.
  EXPECT_EQ(debug_->Count("MKD "), 0);
}

TEST_P(FtpServerTest, RemoveDirRecurRemovesATree) {
  ASSERT_TRUE(conn_->MkdirAll(P("tree/b/c")).ok());
  Put("tree/f1", "1");
  Put("tree/b/f2", "22");
  Put("tree/b/c/f3", "333");
  Status removed = conn_->RemoveDirRecur(P("tree"));
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_TRUE(ListByName(dir_).empty());
  EXPECT_EQ(*conn_->CurrentDir(), dir_);  // the parent of the removed folder
  EXPECT_FALSE(conn_->RemoveDirRecur(P("tree")).ok());
}

TEST_P(FtpServerTest, WalkerGoesDepthFirstAndSkipsOnRequest) {
  ASSERT_TRUE(conn_->MkdirAll(P("w/a/deep")).ok());
  ASSERT_TRUE(conn_->MkdirAll(P("w/skip")).ok());
  Put("w/top.txt", "t");
  Put("w/a/in_a.txt", "a");
  Put("w/a/deep/in_deep.txt", "d");
  Put("w/skip/hidden.txt", "h");
  Walker walker = conn_->Walk(P("w"));
  std::vector<std::string> seen;
  while (walker.Next()) {
    // Cuts off the root and its slash, so "<root>/w/a/deep" becomes "a/deep".
    std::string rel = walker.Path().substr(P("w").size() + 1);
    seen.push_back(rel);
    // Called while the walker stands on the folder: the folder itself has been reported, but its
    // contents are left out, so skip/hidden.txt must not appear.
    if (rel == "skip") walker.SkipDir();
  }
  EXPECT_TRUE(walker.Err().ok()) << walker.Err().message();
  std::set<std::string> got(seen.begin(), seen.end());
  // Compared as a set because the order among siblings is up to the server; the position checks
  // below cover the order that the walk itself promises.
  EXPECT_EQ(got,
            (std::set<std::string>{"top.txt", "a", "a/in_a.txt", "a/deep", "a/deep/in_deep.txt", "skip"}));
  // Every folder's contents follow the folder directly.
  auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("a"), at("a/deep"));
  // The folder holds a single file, so that file has to be the very next entry.
  EXPECT_EQ(at("a/deep") + 1, at("a/deep/in_deep.txt"));

  Walker broken = conn_->Walk(P("no such folder"));
  while (broken.Next()) {
  }
  // Servers answer a missing folder with an error or an empty listing.
  EXPECT_TRUE(conn_->NoOp().ok());
}

TEST_P(FtpServerTest, SessionCommands) {
  EXPECT_TRUE(conn_->NoOp().ok());
  Result<Reply> syst = conn_->SendCustomCommand("SYST");
  ASSERT_TRUE(syst.ok()) << syst.error();
  EXPECT_EQ(syst->code, 215);
  Result<Reply> unknown = conn_->SendCustomCommand("XYZZY");
  ASSERT_TRUE(unknown.ok()) << unknown.error();  // any code comes back as it is
  EXPECT_EQ(unknown->code, 500);
  // Sent as it stands, this text would reach the server as two commands and draw two replies,
  // leaving the session one reply behind. The client refuses it instead.
  EXPECT_EQ(conn_->SendCustomCommand("NOOP\r\nDELE x").error(),
            "command contains a line break or NUL character");
}

TEST_P(FtpServerTest, LogoutReportsTheServersReply) {
  // A second session, so that logging out does not take away the login TearDown needs on conn_.
  auto second = Connect(testing::PeerOptions(peer_, GetParam().security));
  ASSERT_NE(second, nullptr);
  // None of these servers answers REIN with 220 (vsftpd 502, pure-ftpd 500, pyftpdlib
  // 230 after logging out), so Logout reports their reply.
  Status logout = second->Logout();
  EXPECT_FALSE(logout.ok());
  EXPECT_NE(logout.reply_code(), 0) << logout.message();
  EXPECT_TRUE(second->Quit().ok());
}

TEST_P(FtpServerTest, QuitClosesTheConnection) {
  auto second = Connect(testing::PeerOptions(peer_, GetParam().security));
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Quit().ok());
  // After Quit a command fails with this local error, while a further Quit still succeeds.
  EXPECT_EQ(second->NoOp().message(), "use of closed control connection");
  EXPECT_TRUE(second->Quit().ok());
}

TEST_P(FtpServerTest, OneTransferAtATime) {
  std::string content = RandomBytes(1 << 20);
  Put("big.bin", content);
  auto response = conn_->Retr(P("big.bin"));
  ASSERT_TRUE(response.ok()) << response.error();
  char buffer[1000];
  // Reading 1000 bytes of 1 MiB leaves the transfer open, which is the state the next check needs.
  IoResult first = (*response)->Read(buffer);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_TRUE(conn_->NoOp().message().starts_with("a data transfer is still open"));
  std::string rest = ReadAll(**response);
  // The refused NoOp must not have disturbed the stream: the first piece and the rest together
  // have to give the whole file.
  EXPECT_EQ(std::string(buffer, first.bytes) + rest, content);
  ASSERT_TRUE((*response)->Finish().ok());
  EXPECT_TRUE(conn_->NoOp().ok());
}

TEST_P(FtpServerTest, DownloadClosedEarlyKeepsTheControlConnectionInStep) {
  if (peer_.name == "pure-ftpd" && GetParam().security != Security::kPlain) {
    // pure-ftpd 1.0.50 sends no reply at all for a TLS download that followed PRET and
    // ended early (the same with other clients); only its idle time-out ends the wait.
    GTEST_SKIP() << "pure-ftpd does not answer an aborted TLS download after PRET";
  }
  // With 8 MiB stored and at most 1000 bytes read, the server normally still has data to send when
  // the client closes the data connection.
  Put("big.bin", RandomBytes(8 << 20));
  auto response = conn_->Retr(P("big.bin"));
  ASSERT_TRUE(response.ok()) << response.error();
  char buffer[1000];
  ASSERT_TRUE((*response)->Read(buffer).ok());
  // The server ends the transfer its way: 426, or 226 when it had sent everything.
  Status finished = (*response)->Finish();
  // Either ending is accepted, but a failure must carry a server reply code; a zero would mean
  // that the reply was not read, and the NoOp below would then receive it.
  if (!finished.ok()) {
    EXPECT_NE(finished.reply_code(), 0) << finished.message();
  }
  EXPECT_TRUE(conn_->NoOp().ok());
}

TEST_P(FtpServerTest, RefusedRetrievalKeepsTheConnectionUsable) {
  auto response = conn_->Retr(P("missing.bin"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.status().reply_code(), 550) << response.error();
  Put("ok.txt", "fine");
  EXPECT_EQ(Get("ok.txt"), "fine");
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpServerTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& p) {
                           // The label becomes the last part of the test name, so it has to be
                           // unique and may hold only letters, digits and underscores.
                           return std::string(p.param.label);
                         });

}  // namespace
}  // namespace ombrix::remote::ftp
