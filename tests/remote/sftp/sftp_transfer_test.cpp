// Pipelined file transfers: contents of every awkward size both ways, replies out of
// order and cut short, a server error in the middle of an upload, and a connection that
// dies in the middle of a transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "remote/bounds.h"
#include "remote/sftp/sftp_file_streams.h"
#include "remote/sftp/sftp_session.h"
#include "reordering_sftp_server.h"
#include "sftp_test_support.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix::remote::sftp {
namespace {

namespace fs = std::filesystem;
using ::ombrix::testing::FindSshdPeer;
using ::ombrix::testing::OpenSftp;
using ::ombrix::testing::PasswordOptions;
using ::ombrix::testing::RandomBytes;
using ::ombrix::testing::ReadFile;
using ::ombrix::testing::RemoteScratch;
using ::ombrix::testing::SftpClientPair;
using ::ombrix::testing::SshdPeer;

constexpr std::size_t kBlock = 32 * 1024;
const std::size_t kSizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 5 * 1024 * 1024 + 123};

// Writes `content` in pieces of `piece` bytes; the error of the first failed call.
std::string Upload(SftpSession& sftp, const std::string& path, const std::string& content,
                   std::size_t piece) {
  auto writer = sftp.OpenWrite(path);
  if (!writer.ok()) return writer.error();
  for (std::size_t at = 0; at < content.size(); at += piece) {
    IoStatus written = (*writer)->Write(std::span(content).subspan(at, std::min(piece, content.size() - at)));
    if (!written.ok()) return written.error;
  }
  return (*writer)->Close().error;
}

struct Downloaded {
  std::string content;
  std::string error;
  std::optional<std::int64_t> length;
};

Downloaded Download(SftpSession& sftp, const std::string& path, std::size_t buffer_size) {
  Downloaded out;
  auto reader = sftp.OpenRead(path);
  if (!reader.ok()) return {"", reader.error(), std::nullopt};
  out.length = (*reader)->Length();
  std::vector<char> buffer(buffer_size);
  for (;;) {
    IoResult got = (*reader)->Read(buffer);
    if (!got.ok()) {
      out.error = got.error;
      return out;
    }
    if (got.bytes == 0) break;
    out.content.append(buffer.data(), got.bytes);
  }
  // The end stays the end.
  if (IoResult again = (*reader)->Read(buffer); again.bytes != 0 || !again.ok())
    out.error = "read past the end";
  if (IoStatus closed = (*reader)->Close(); !closed.ok()) out.error = closed.error;
  return out;
}

class SftpTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(peer_);
    scratch_ = std::make_unique<RemoteScratch>(peer_);
    Status opened = OpenSftp(client_, PasswordOptions(peer_));
    ASSERT_TRUE(opened.ok()) << opened.message();
  }
  SftpSession& sftp() { return *client_.sftp; }
  std::string At(const std::string& name) { return *scratch_ / name; }

  // Kills the server side of this test's connection.
  void CutConnection() {
    int killed = ::ombrix::testing::KillServerSideOf(client_.ssh.local_port().value(), peer_.port);
    ASSERT_GT(killed, 0) << "found no server process for this connection";
  }

  SshdPeer peer_ = FindSshdPeer();
  std::unique_ptr<RemoteScratch> scratch_;
  SftpClientPair client_;
};

TEST_F(SftpTransferTest, EverySizeRoundTripsUnchanged) {
  for (std::size_t size : kSizes) {
    std::string content = RandomBytes(size, static_cast<unsigned>(size));
    std::string path = At("file-" + std::to_string(size));
    // Odd piece sizes so that blocks never line up with the caller's calls.
    ASSERT_EQ(Upload(sftp(), path, content, 7001), "") << size;
    EXPECT_TRUE(ReadFile(path) == content) << "uploaded content differs at size " << size;
    Downloaded back = Download(sftp(), path, 10007);
    ASSERT_EQ(back.error, "") << size;
    EXPECT_EQ(back.length, static_cast<std::int64_t>(size));
    EXPECT_TRUE(back.content == content) << "downloaded content differs at size " << size;
  }
}

TEST_F(SftpTransferTest, ReaderReportsTheOpenFilesAttributes) {
  scratch_->Put("f", "abc");
  ASSERT_TRUE(sftp().SetTimes(At("f"), 1'500'000'000, 1'600'000'000).ok());
  auto reader = sftp().OpenRead(At("f"));
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ((*reader)->attributes().size, 3u);
  EXPECT_EQ((*reader)->attributes().mtime, 1'600'000'000u);
  EXPECT_TRUE((*reader)->attributes().IsFile());
  // Reading one byte at a time still works and ends cleanly.
  std::string got;
  char byte;
  for (IoResult r; (r = (*reader)->Read(std::span(&byte, 1))).bytes == 1;) got += byte;
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE((*reader)->Close().ok());
  EXPECT_FALSE((*reader)->Read(std::span(&byte, 1)).ok()) << "a closed reader fails";
}

// A file that grows after it was opened is read to its real end, not to the size seen
// at opening.
TEST_F(SftpTransferTest, ReaderReadsPastTheSizeSeenAtOpening) {
  std::string first = RandomBytes(100'000, 1), more = RandomBytes(300'000, 2);
  fs::path file = scratch_->Put("growing", first);
  auto reader = sftp().OpenRead(At("growing"));
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::ofstream(file, std::ios::binary | std::ios::app) << more;
  std::string got;
  std::vector<char> buffer(50'000);
  for (IoResult r; (r = (*reader)->Read(buffer)).bytes > 0;) got.append(buffer.data(), r.bytes);
  EXPECT_EQ(got.size(), first.size() + more.size());
  EXPECT_TRUE(got == first + more);
}

// A reader and a writer open at once share the connection; replies meant for one must
// not be taken by the other.
TEST_F(SftpTransferTest, ReaderAndWriterInterleaveOnOneSession) {
  std::string content = RandomBytes(3 * 1024 * 1024 + 5, 7);
  scratch_->Put("source", content);
  auto reader = sftp().OpenRead(At("source"));
  auto writer = sftp().OpenWrite(At("copy"));
  ASSERT_TRUE(reader.ok() && writer.ok());
  std::vector<char> buffer(20'000);
  for (IoResult r; (r = (*reader)->Read(buffer)).bytes > 0;) {
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE((*writer)->Write(std::span(buffer.data(), r.bytes)).ok());
    // A plain request in between, while both streams have requests in flight.
    ASSERT_TRUE(sftp().Stat(At("source")).ok());
  }
  EXPECT_TRUE((*writer)->Close().ok());
  EXPECT_TRUE((*reader)->Close().ok());
  EXPECT_TRUE(ReadFile(scratch_->path() / "copy") == content);
}

TEST_F(SftpTransferTest, ReadOnlyTargetIsRefusedAtOpening) {
  fs::path file = scratch_->Put("read-only", "keep");
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Upload(sftp(), At("read-only"), "new", 100), "permission denied");
  EXPECT_EQ(ReadFile(file), "keep");
}

// /dev/full accepts the open and fails every write: the server's error status arrives
// while later writes are still in flight, and must surface at a Write call.
TEST_F(SftpTransferTest, ErrorStatusInTheMiddleOfAnUploadSurfaces) {
  auto writer = sftp().OpenWrite("/dev/full");
  ASSERT_TRUE(writer.ok()) << writer.error();
  std::string piece(64 * 1024, 'x');
  std::size_t written = 0;
  std::string error;
  while (written < 16 * 1024 * 1024) {
    IoStatus status = (*writer)->Write(piece);
    if (!status.ok()) {
      error = status.error;
      break;
    }
    written += piece.size();
  }
  EXPECT_LT(written, 16u * 1024 * 1024) << "no Write reported the failure";
  EXPECT_NE(error.find("SSH_FX_FAILURE"), std::string::npos) << error;
  EXPECT_EQ((*writer)->Close().error, error) << "Close repeats the first failure";
  // The session is still in order afterwards.
  EXPECT_TRUE(sftp().Stat(At("")).ok());
}

TEST_F(SftpTransferTest, ConnectionCutDuringDownloadIsAnError) {
  fs::path big = scratch_->path() / "big";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 256 * 1024 * 1024);  // sparse: cheap to make, long to send
  auto reader = sftp().OpenRead(At("big"));
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::vector<char> buffer(1024 * 1024);
  std::size_t total = 0;
  IoResult r;
  while (total < 4 * 1024 * 1024) {
    r = (*reader)->Read(buffer);
    ASSERT_TRUE(r.ok() && r.bytes > 0) << r.error;
    total += r.bytes;
  }
  CutConnection();
  while ((r = (*reader)->Read(buffer)).ok() && r.bytes > 0) total += r.bytes;
  EXPECT_FALSE(r.ok()) << "the reader ended as if the file were complete after " << total << " bytes";
  EXPECT_LT(total, std::size_t{256} * 1024 * 1024);
  EXPECT_FALSE((*reader)->Close().ok());
  EXPECT_EQ(sftp().Stat(At("big")).status().code(), Errc::kConnection);
}

TEST_F(SftpTransferTest, ConnectionCutDuringUploadIsAnError) {
  auto writer = sftp().OpenWrite(At("upload"));
  ASSERT_TRUE(writer.ok()) << writer.error();
  std::string piece(1024 * 1024, 'u');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*writer)->Write(piece).ok());
  CutConnection();
  IoStatus status;
  for (int i = 0; i < 256 && status.ok(); ++i) status = (*writer)->Write(piece);
  EXPECT_FALSE(status.ok()) << "256 MiB more were accepted by a dead connection";
  EXPECT_FALSE((*writer)->Close().ok());
}

// Replies out of order and cut short come from the shim in front of OpenSSH's
// sftp-server (see reordering_sftp_server.h); the content must still come out whole.
TEST(SftpOutOfOrderTest, ReorderedAndShortRepliesKeepContentIntact) {
  if (!fs::exists(::ombrix::testing::kSftpServerProgram)) {
    if (::ombrix::testing::PeersRequired()) FAIL() << "missing " << ::ombrix::testing::kSftpServerProgram;
    GTEST_SKIP() << "missing " << ::ombrix::testing::kSftpServerProgram;
  }
  ::ombrix::testing::TempDir dir;
  auto server = std::make_unique<::ombrix::testing::ReorderingSftpServer>();
  ASSERT_TRUE(server->started());
  auto* shim = server.get();
  auto session = SftpSession::Start(std::move(server));
  ASSERT_TRUE(session.ok()) << session.error();
  for (std::size_t size : kSizes) {
    std::string content = RandomBytes(size, static_cast<unsigned>(size) + 1);
    std::string path = (dir.path() / ("f" + std::to_string(size))).string();
    ASSERT_EQ(Upload(**session, path, content, 50'000), "") << size;
    EXPECT_TRUE(ReadFile(path) == content) << "uploaded content differs at size " << size;
    Downloaded back = Download(**session, path, 70'000);
    ASSERT_EQ(back.error, "") << size;
    EXPECT_TRUE(back.content == content) << "downloaded content differs at size " << size;
  }
  EXPECT_GT(shim->counters().batches_reversed, 10);
  EXPECT_GT(shim->counters().data_cut, 10);
}

TEST(SftpGuardTest, ASilentServerEndsAWaitingReadOrWriteAndSoDoesAHalt) {
  using namespace std::chrono_literals;
  SshdPeer peer = FindSshdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  RemoteScratch scratch(peer);
  scratch.Put("big.bin", RandomBytes(std::size_t{4} << 20, 5));
  struct Case {
    const char* name;
    bool write;
    bool halt;  // else the inactivity time-out
  };
  const Case cases[] = {
      {"read, time-out", false, false},
      {"write, time-out", true, false},
      {"read, halt", false, true},
      {"write, halt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> halted{false};
    ChannelGuard guard;
    if (!c.halt) guard.inactivity_timeout = 1s;
    guard.interrupted = [&halted] {
      return halted ? std::string("interrupted by job-halt signal") : std::string();
    };
    SftpClientPair client;
    Status opened = OpenSftp(client, PasswordOptions(peer), std::move(guard));
    ASSERT_TRUE(opened.ok()) << opened.message();
    Result<std::unique_ptr<SftpFileReader>> reader = client.sftp->OpenRead(scratch / "big.bin");
    Result<std::unique_ptr<SftpFileWriter>> writer = client.sftp->OpenWrite(scratch / "new.bin");
    ASSERT_TRUE(reader.ok() && writer.ok());

    ::ombrix::testing::StoppedServer stopped(client.ssh.local_port().value(), peer.port);
    ASSERT_GT(stopped.stopped(), 0u);
    std::thread halter([&] {
      if (!c.halt) return;
      std::this_thread::sleep_for(300ms);
      halted = true;
    });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    std::vector<char> buffer(std::size_t{64} * 1024, 'x');
    for (int i = 0; i < 1024 && error.empty(); ++i) {  // 64 MiB at most: far beyond any window
      if (c.write) {
        error = (*writer)->Write(buffer).error;
      } else {
        IoResult got = (*reader)->Read(buffer);
        error = got.error;
        if (got.ok() && got.bytes == 0) break;
      }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    halter.join();
    EXPECT_NE(error.find(c.halt ? "interrupted by job-halt signal"
                                : "the server sent nothing for 1 s (inactivity time-out)"),
              std::string::npos)
        << error;
    EXPECT_LT(waited, c.halt ? 3s : 10s);  // hang guards, not speed targets
    if (!c.halt) {
      EXPECT_GE(waited, 1s);
    }
  }
}

// A hostile SFTP server in-process: it answers INIT, OPENDIR and CLOSE like any server
// but answers every READDIR with more names, never with the end of the listing. No
// real server can be made to list without end, so this one stands in for it.
class EndlessListingServer final : public SftpTransport {
 public:
  IoResult ReadSome(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), out_.size() - out_pos_);
    std::copy_n(out_.data() + out_pos_, n, buffer.data());
    out_pos_ += n;
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
    return {n};
  }
  IoStatus WriteAll(std::span<const char> data) override {
    in_.insert(in_.end(), data.begin(), data.end());
    while (in_.size() >= 4) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(in_[i]);
      if (in_.size() < 4 + length) break;
      PacketDecoder request(std::span<const char>(in_.data() + 4, length));
      std::uint8_t type = request.U8();
      std::uint32_t id = request.U32();
      Answer(type, id);
      in_.erase(in_.begin(), in_.begin() + 4 + length);
    }
    return {};
  }
  IoStatus Close() override { return {}; }
  int readdirs = 0;

 private:
  void Answer(std::uint8_t type, std::uint32_t id) {
    std::vector<char> reply;
    if (type == fxp::kInit) {
      reply = std::move(PacketEncoder(fxp::kVersion, std::nullopt).U32(3)).Finish();
    } else if (type == fxp::kOpendir) {
      reply = std::move(PacketEncoder(fxp::kHandle, id).String("h")).Finish();
    } else if (type == fxp::kReaddir) {
      ++readdirs;
      PacketEncoder names(fxp::kName, id);
      names.U32(1000);
      for (int i = 0; i < 1000; ++i) names.String("f" + std::to_string(i)).String("").Attrs({});
      reply = std::move(names).Finish();
    } else {
      reply = std::move(PacketEncoder(fxp::kStatus, id).U32(0).String("").String("")).Finish();
    }
    out_.insert(out_.end(), reply.begin(), reply.end());
  }
  std::vector<char> in_, out_;
  std::size_t out_pos_ = 0;
};

TEST(SftpListingBoundTest, AListingWithoutEndFailsAtTheBound) {
  auto server = std::make_unique<EndlessListingServer>();
  EndlessListingServer* seen = server.get();
  auto session = SftpSession::Start(std::move(server));
  ASSERT_TRUE(session.ok()) << session.error();
  Result<std::vector<DirEntry>> listed = (*session)->ListDir("/data");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), ListingBoundError("/data"));
  EXPECT_EQ(seen->readdirs, static_cast<int>(kMaxListingEntries / 1000) + 1);
}

}  // namespace
}  // namespace ombrix::remote::sftp
