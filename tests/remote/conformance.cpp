/*
 * Wraps a working member so that opens, reads and writes can fail on request, and implements the
 * fixture the conformance cases run in. SetUp opens a site and makes two connections to it: probe_
 * stays plain and serves to arrange and inspect remote state, while the client's own connection
 * passes through the fault wrapper. The wrapper and its readers and writers share one Faults
 * object and consult it as calls arrive, so a test can switch a fault on after SetUp has
 * connected. The other helpers turn remote and local state into plain values for comparison.
 */
#include "conformance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "remote/client_report.h"
#include "support/peers.h"
#include "remote/paths.h"

namespace ombrix::testing {
namespace {

using remote::ByteReader;
using remote::ByteWriter;
using remote::IoResult;
using remote::IoStatus;
using remote::RemoteResult;
using remote::RemoteStatus;

// Counts the bytes delivered by this one reader, so each newly opened source starts again from
// zero against the same limit.
class FaultyReader final : public ByteReader {
 public:
  FaultyReader(std::unique_ptr<ByteReader> inner, std::shared_ptr<const Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  IoResult Read(std::span<char> buffer) override {
    if (faults_->read_fails_at) {
      std::int64_t left = *faults_->read_fails_at - total_;
      if (left <= 0) return {0, "injected read failure"};
      // Shortening the buffer makes the failure land on the exact byte. With read_fails_at 10 and
      // 8-byte reads, the calls give 8 bytes, then 2, then the failure. Content of exactly 10
      // bytes fails too, on the read that would have found its end.
      buffer = buffer.first(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
    }
    IoResult result = inner_->Read(buffer);
    total_ += static_cast<std::int64_t>(result.bytes);
    // Runs for whatever the inner read returned, including end of content, but not for an injected
    // failure, which returns earlier.
    if (faults_->after_read) faults_->after_read(total_);
    return result;
  }
  std::optional<std::int64_t> Length() const override { return inner_->Length(); }
  IoStatus Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::shared_ptr<const Faults> faults_;
  std::int64_t total_ = 0;
};

class FaultyWriter final : public ByteWriter {
 public:
  FaultyWriter(std::unique_ptr<ByteWriter> inner, std::shared_ptr<const Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  IoStatus Write(std::span<const char> data) override {
    if (faults_->write_fails_at) {
      std::int64_t left = *faults_->write_fails_at - total_;
      // A write that fits the limit exactly still succeeds. With write_fails_at 10 and two 8-byte
      // writes, the second has 2 bytes left, passes those on and fails, so the server is left with
      // partial content as after a broken transfer.
      if (left < static_cast<std::int64_t>(data.size())) {
        if (left > 0) (void)inner_->Write(data.first(static_cast<std::size_t>(left)));
        total_ += std::max<std::int64_t>(left, 0);
        return {"injected write failure"};
      }
    }
    // Counts the bytes offered before the inner status is known, so the total given to after_write
    // includes a write that the inner writer refused.
    total_ += static_cast<std::int64_t>(data.size());
    IoStatus status = inner_->Write(data);
    if (faults_->after_write) faults_->after_write(total_);
    return status;
  }
  IoStatus Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ByteWriter> inner_;
  std::shared_ptr<const Faults> faults_;
  std::int64_t total_ = 0;
};

class FaultyMember final : public remote::Member {
 public:
  FaultyMember(std::unique_ptr<remote::Member> inner, std::shared_ptr<const Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  const remote::Capabilities& Caps() const override { return inner_->Caps(); }
  RemoteResult<std::vector<remote::RemoteEntry>> List(const std::string& folder) override {
    return inner_->List(folder);
  }
  RemoteResult<remote::RemoteEntry> Stat(const std::string& path) override { return inner_->Stat(path); }
  RemoteResult<remote::RemoteSource> OpenRead(const std::string& path) override {
    // An empty path in the faults means no fault. The comparison is exact, so tests must give the
    // full remote path as the client will pass it.
    if (!faults_->fail_open_read.empty() && path == faults_->fail_open_read) {
      return RemoteStatus::Failed("injected open failure");
    }
    auto opened = inner_->OpenRead(path);
    // Only a successful open has a reader to wrap; the rest of the source is handed on as the
    // inner member filled it.
    if (opened.ok()) opened->reader = std::make_unique<FaultyReader>(std::move(opened->reader), faults_);
    return opened;
  }
  RemoteResult<std::unique_ptr<ByteWriter>> OpenWrite(const std::string& path,
                                                      const remote::WriteOptions& options) override {
    // Fails before the inner member is asked, so an injected create failure leaves the server
    // untouched.
    if (!faults_->fail_open_write.empty() && path == faults_->fail_open_write) {
      return RemoteStatus::Failed("injected create failure");
    }
    auto opened = inner_->OpenWrite(path, options);
    if (!opened.ok()) return opened;
    return std::unique_ptr<ByteWriter>(std::make_unique<FaultyWriter>(std::move(opened.value()), faults_));
  }
  RemoteStatus MakeDirAll(const std::string& path) override { return inner_->MakeDirAll(path); }
  RemoteStatus RemoveDir(const std::string& path) override { return inner_->RemoveDir(path); }
  RemoteStatus RemoveFile(const std::string& path) override { return inner_->RemoveFile(path); }
  RemoteStatus Rename(const std::string& from, const std::string& to) override {
    return inner_->Rename(from, to);
  }
  RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) override {
    return inner_->SetTimes(path, mtime_ms);
  }

 private:
  std::unique_ptr<remote::Member> inner_;
  std::shared_ptr<const Faults> faults_;
};

void SetLocalTime(const std::string& path, std::int64_t mtime_ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'600'000'000'123 becomes 1'600'000'000 s
  // and 123'000'000 ns.
  timespec at{static_cast<time_t>(mtime_ms / 1000), static_cast<long>(mtime_ms % 1000) * 1000000};
  timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

std::string MemberFactoryName(const ::testing::TestParamInfo<MemberFactory>& info) { return info.param.name; }

std::unique_ptr<remote::Member> NewFaultyMember(std::unique_ptr<remote::Member> inner,
                                                std::shared_ptr<const Faults> faults) {
  return std::make_unique<FaultyMember>(std::move(inner), std::move(faults));
}

bool SiteClient::Connect(script::JobContext& job) {
  // An empty factory and one that returns null end the same way, with the error set on the job and
  // no member attached.
  std::unique_ptr<remote::Member> member = connect_ ? connect_() : nullptr;
  if (!member) {
    job.SetLastError("test site cannot be reached");
    return false;
  }
  Attach(std::move(member));
  return true;
}

bool SiteClient::Close(script::JobContext&) {
  Detach();
  return true;
}

bool SiteClient::DelTree(script::JobContext& job, const std::string& path) {
  remote::ClientReport report(job, job_id(), "DELTREE");
  report.Params(path);
  report.Console(">> DELTREE " + path + " [RECURSIVE]");
  return report.Fail(500, "DelTree is not available on the test client");
}

void RemoteConformance::SetUp() {
  site_ = GetParam().open();
  if (!site_) {
    // The member's server is not running: a failure where the peers are required.
    if (PeersRequired()) FAIL() << GetParam().name << ": its server is not running";
    GTEST_SKIP() << GetParam().name << ": its server is not running";
  }
  root_ = site_->Root();
  probe_ = site_->Connect();
  ASSERT_NE(probe_, nullptr);
  // The factory runs again on each Connect, so a reconnected client gets a new connection but
  // keeps the same faults_. It captures the fixture, which owns the client and so outlives it.
  client_ = std::make_unique<SiteClient>(job_, [this]() -> std::unique_ptr<remote::Member> {
    std::unique_ptr<remote::Member> member = site_->Connect();
    if (!member) return nullptr;
    return NewFaultyMember(std::move(member), faults_);
  });
  ASSERT_TRUE(client_->Connect(job_));
}

void RemoteConformance::PutRemote(const std::string& relative, const std::string& content,
                                  std::optional<std::int64_t> mtime_ms) {
  std::string path = Remote(relative);
  ASSERT_TRUE(probe_->MakeDirAll(remote::FolderWithSlash(path)).ok());
  remote::WriteOptions options;
  // Members differ in when they accept a time: some take it with the write, others need SetTimes
  // afterwards. A member with neither capability drops the time silently, so cases must check
  // caps() before comparing it.
  if (caps().times_with_write) options.mtime_ms = mtime_ms;
  auto writer = probe_->OpenWrite(path, options);
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer.value()->Write(content).ok());
  ASSERT_TRUE(writer.value()->Close().ok());
  // Runs after Close, because writing content later would move the modification time again.
  if (mtime_ms && caps().set_times && !caps().times_with_write) {
    ASSERT_TRUE(probe_->SetTimes(path, *mtime_ms).ok());
  }
}

std::optional<std::string> RemoteConformance::RemoteContent(const std::string& relative) {
  auto opened = probe_->OpenRead(Remote(relative));
  if (!opened.ok()) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    IoResult read = opened->reader->Read(buffer);
    // A failure part way gives nullopt rather than the bytes read so far, so a truncated read
    // cannot pass for short content.
    if (!read.ok()) return std::nullopt;
    if (read.bytes == 0) break;
    content.append(buffer, read.bytes);
  }
  (void)opened->reader->Close();
  return content;
}

std::optional<remote::RemoteEntry> RemoteConformance::RemoteStat(const std::string& relative) {
  auto found = probe_->Stat(Remote(relative));
  if (!found.ok()) return std::nullopt;
  return found.value();
}

std::vector<std::string> RemoteConformance::RemoteNames(const std::string& relative) {
  auto listed = probe_->List(Remote(relative));
  std::vector<std::string> names;
  if (!listed.ok()) return names;
  for (const auto& entry : listed.value()) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoteConformance::PutLocal(const std::string& relative, const std::string& content,
                                 std::optional<std::int64_t> mtime_ms) {
  std::filesystem::path file = local_.Write(relative, content);
  if (mtime_ms) SetLocalTime(file.string(), *mtime_ms);
}

std::optional<std::string> RemoteConformance::LocalContent(const std::string& relative) const {
  std::filesystem::path file = local_.path() / relative;
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  return ReadFile(file);
}

std::int64_t RemoteConformance::LocalTime(const std::string& relative) const {
  struct stat st {};
  if (::stat(Local(relative).c_str(), &st) != 0) return -1;
  // Drops anything below a millisecond; a file that cannot be examined gives -1 instead.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::vector<std::string> RemoteConformance::LocalNames(const std::string& relative) const {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing; it simply yields no names.
  for (std::filesystem::directory_iterator it(local_.path() / relative, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void RemoteConformance::UseSteppingClock() {
  // Held by shared pointer so that copies of the clock function advance one common time. The first
  // reading is kNewer plus one second, and no two readings are equal.
  auto next = std::make_shared<Clock::time_point>(FromJSTime(kNewer));
  client_->SetClock([next] {
    *next += std::chrono::seconds(1);
    return *next;
  });
}

}  // namespace ombrix::testing
