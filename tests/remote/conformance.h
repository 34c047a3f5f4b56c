// The conformance suite of the remote client contract and the transfer engine: one set
// of cases that every member runs, each against its own server. A member plugs in with
// a factory that opens a fresh, empty remote folder and connects members to it:
//
//   class SftpSite : public remote_testing::RemoteSite { ... };   // e.g. on the loopback sshd
//   INSTANTIATE_TEST_SUITE_P(Sftp, RemoteConformance,
//                            ::testing::Values(MemberFactory{"Sftp", [] { return OpenSftpSite(); }}),
//                            MemberFactoryName);
//
// and links the target ombrix_remote_conformance. Cases that need a capability a member
// lacks are skipped by capability, never by member name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "remote/member.h"
#include "remote/remote_client.h"
#include "support/temp_dir.h"
#include "test_job.h"

namespace ombrix::testing {

// A fresh, empty remote folder for one test, and connections to its server.
class RemoteSite {
 public:
  virtual ~RemoteSite() = default;
  // A new connected member; null (with a test failure) when the server cannot be reached.
  virtual std::unique_ptr<remote::Member> Connect() = 0;
  // The remote path of the test's folder ("/t", "/home/tester/case-17", ...).
  virtual std::string Root() const = 0;
};

struct MemberFactory {
  std::string name;
  std::function<std::unique_ptr<RemoteSite>()> open;
};
std::string MemberFactoryName(const ::testing::TestParamInfo<MemberFactory>& info);
inline void PrintTo(const MemberFactory& factory, std::ostream* os) { *os << factory.name; }

// Faults a FaultyMember injects into an otherwise working member, with hooks that fire
// as content flows (to request a halt mid-transfer, for example).
struct Faults {
  std::string fail_open_read;                     // OpenRead of this path fails
  std::string fail_open_write;                    // OpenWrite of this path fails
  std::optional<std::int64_t> read_fails_at;      // a reader fails once it has given this many bytes
  std::optional<std::int64_t> write_fails_at;     // a writer fails once it has taken this many bytes
  std::function<void(std::int64_t)> after_read;   // total bytes so far, after each read
  std::function<void(std::int64_t)> after_write;  // total bytes so far, after each write
};

// Forwards every primitive to `inner` and injects `faults` (read at each call).
std::unique_ptr<remote::Member> NewFaultyMember(std::unique_ptr<remote::Member> inner,
                                                std::shared_ptr<const Faults> faults);

// The client the suite drives: RemoteClient with a Connect that attaches a member made
// by `connect`. DelTree belongs to real members; this one refuses it.
class SiteClient final : public remote::RemoteClient {
 public:
  SiteClient(script::JobContext& job, std::function<std::unique_ptr<remote::Member>()> connect)
      : RemoteClient(job), connect_(std::move(connect)) {}
  bool Connect(script::JobContext& job) override;
  bool Close(script::JobContext& job) override;
  bool DelTree(script::JobContext& job, const std::string& path) override;

 private:
  std::function<std::unique_ptr<remote::Member>()> connect_;
};

class RemoteConformance : public ::testing::TestWithParam<MemberFactory> {
 protected:
  void SetUp() override;

  // Remote and local paths of a name relative to the test's folders.
  std::string Remote(const std::string& relative) const { return root_ + "/" + relative; }
  std::string Local(const std::string& relative) const { return (local_.path() / relative).string(); }

  // Arranging and checking go through a second connection (`probe_`).
  void PutRemote(const std::string& relative, const std::string& content,
                 std::optional<std::int64_t> mtime_ms = std::nullopt);
  std::optional<std::string> RemoteContent(const std::string& relative);
  std::optional<remote::RemoteEntry> RemoteStat(const std::string& relative);
  // Bare names in a remote folder, sorted; empty when it cannot be listed.
  std::vector<std::string> RemoteNames(const std::string& relative);
  void PutLocal(const std::string& relative, const std::string& content,
                std::optional<std::int64_t> mtime_ms = std::nullopt);
  std::optional<std::string> LocalContent(const std::string& relative) const;
  std::int64_t LocalTime(const std::string& relative) const;
  std::vector<std::string> LocalNames(const std::string& relative) const;

  const remote::Capabilities& caps() const { return probe_->Caps(); }
  // A clock for version stamps that moves one second per reading.
  void UseSteppingClock();

  std::unique_ptr<RemoteSite> site_;
  std::unique_ptr<remote::Member> probe_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  TestJob job_;
  TempDir local_;
  std::unique_ptr<SiteClient> client_;
  std::string root_;
};

// Whole-second times in the past, safe for members that keep seconds only.
inline constexpr std::int64_t kOlder = 1'600'000'000'000;  // 2020-09-13
inline constexpr std::int64_t kNewer = 1'700'000'000'000;  // 2023-11-14

}  // namespace ombrix::testing
