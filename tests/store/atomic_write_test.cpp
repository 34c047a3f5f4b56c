/*
 * Runs AtomicWrite and MakeFolders against a real temporary folder and checks both the returned
 * StoreStatus and what is left on disk. To stop a write at a chosen step, a test passes a
 * FaultyFileSystem, which forwards to the real FileSystem unless the step's name is in its failing
 * set. It also records the path of each temporary file, whose name the tests cannot predict but
 * need for the expected messages. The remaining cases provoke genuine system errors.
 */
#include "store/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "store/file_tree.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TreeOf;
using testing::WriteBytes;
namespace fs = std::filesystem;

// The system's file system with chosen steps failing and the temporary files recorded.
class FaultyFileSystem : public FileSystem {
 public:
  // Step names are matched as plain text: "write", "sync", "chmod", "close", "rename" and
  // "syncdir". A name outside this list injects nothing, and the step then runs normally.
  explicit FaultyFileSystem(std::set<std::string> failing) : failing_(std::move(failing)) {}

  std::error_code CreateNew(const fs::path& path, int& fd) override {
    // Recorded before the real call, so an attempt that fails to create the file is listed too.
    created.push_back(path);
    return FileSystem::CreateNew(path, fd);
  }
  std::error_code Write(int fd, std::string_view data) override {
    return Fails("write") ? Error(std::errc::no_space_on_device) : FileSystem::Write(fd, data);
  }
  std::error_code Sync(int fd) override {
    return Fails("sync") ? Error(std::errc::io_error) : FileSystem::Sync(fd);
  }
  std::error_code SetPermissions(int fd, fs::perms perms) override {
    return Fails("chmod") ? Error(std::errc::operation_not_permitted) : FileSystem::SetPermissions(fd, perms);
  }
  std::error_code Close(int fd) override {
    std::error_code real = FileSystem::Close(fd);  // the descriptor is released either way
    return Fails("close") ? Error(std::errc::io_error) : real;
  }
  std::error_code Rename(const fs::path& from, const fs::path& to) override {
    // An injected failure skips the real rename, so the temporary still exists under its own name
    // and AtomicWrite has to remove it.
    return Fails("rename") ? Error(std::errc::cross_device_link) : FileSystem::Rename(from, to);
  }
  std::error_code SyncFolder(const fs::path& folder) override {
    // Has its own step name, apart from "sync", so a test can let the file flush succeed and fail
    // only the folder flush.
    return Fails("syncdir") ? Error(std::errc::io_error) : FileSystem::SyncFolder(folder);
  }

  std::vector<fs::path> created;

 private:
  bool Fails(const std::string& step) const { return failing_.count(step) > 0; }
  static std::error_code Error(std::errc e) { return std::make_error_code(e); }
  std::set<std::string> failing_;
};

TEST(AtomicWrite, ReplacesTheFileThroughATemporaryBesideItWithExactPermissions) {
  TempDir tmp;
  fs::path target = tmp.path() / "record";
  WriteBytes(target, "old");
  FaultyFileSystem fs_calls({});
  // The explicit length 9 (3 + 1 + 5) keeps the embedded null byte; built from the literal alone,
  // the string would end at "new".
  StoreStatus st = AtomicWrite(target, std::string("new\0bytes", 9), fs::perms(0640), fs_calls);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadFile(target), std::string("new\0bytes", 9));
  EXPECT_EQ(TreeOf(tmp.path()), std::vector<std::string>{"record"});
  // Permissions are set as given, not reduced by the umask.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  ASSERT_EQ(fs_calls.created.size(), 1u);
  std::string tmp_name = fs_calls.created[0].filename().string();
  EXPECT_EQ(fs_calls.created[0].parent_path(), tmp.path());
  // ".record.<digits>.tmp": a name no record can have, so listings skip it.
  EXPECT_TRUE(std::regex_match(tmp_name, std::regex(R"(\.record\.[0-9]+\.tmp)"))) << tmp_name;
}

TEST(AtomicWrite, AFailedStepKeepsTheOldFileRemovesTheTemporaryAndReportsTheFirstError) {
  struct Case {
    std::set<std::string> failing;
    std::string op;       // the reported operation
    std::string message;  // the reported system text
  };
  // The rows with several failing steps pin which error wins: "write" over "close" and "chmod",
  // and "close" over "chmod".
  const Case cases[] = {
      {{"write"}, "write", "No space left on device"},
      {{"sync"}, "sync", "Input/output error"},
      {{"close"}, "close", "Input/output error"},
      {{"chmod"}, "chmod", "Operation not permitted"},
      {{"rename"}, "rename", "Invalid cross-device link"},
      {{"write", "close", "chmod"}, "write", "No space left on device"},
      {{"close", "chmod"}, "close", "Input/output error"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::path target = tmp.path() / "record";
    WriteBytes(target, "old");
    FaultyFileSystem faulty(c.failing);
    StoreStatus st = AtomicWrite(target, "new", fs::perms(0600), faulty);
    // Must stop the test on failure, because created[0] is read below.
    ASSERT_EQ(faulty.created.size(), 1u);
    EXPECT_EQ(st.code(), StoreErrc::kIo);
    // The path in the message is that of the temporary, not the target, even when the rename is
    // what failed.
    EXPECT_EQ(st.message(), c.op + " " + faulty.created[0].string() + ": " + c.message);
    EXPECT_EQ(ReadFile(target), "old") << c.op;
    EXPECT_EQ(TreeOf(tmp.path()), std::vector<std::string>{"record"}) << c.op;
  }
}

TEST(AtomicWrite, AFailedFolderFlushIsReportedAfterTheNewContentIsInPlace) {
  TempDir tmp;
  fs::path target = tmp.path() / "record";
  FaultyFileSystem faulty({"syncdir"});
  StoreStatus st = AtomicWrite(target, "new", fs::perms(0600), faulty);
  // By now the rename has happened, so an error here does not mean the old state was kept. The
  // message names the folder, not a file.
  EXPECT_EQ(st.message(), "sync " + tmp.path().string() + ": Input/output error");
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(TreeOf(tmp.path()), std::vector<std::string>{"record"});
}

TEST(AtomicWrite, ARealRenameFailureLeavesTheTargetAndNoTemporary) {
  TempDir tmp;
  fs::path target = tmp.path() / "record";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  StoreStatus st = AtomicWrite(target, "new", fs::perms(0600));
  EXPECT_EQ(st.code(), StoreErrc::kIo);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because no
  // recording file system is passed here to reveal the temporary's name.
  EXPECT_EQ(st.message().rfind("rename ", 0), 0u) << st.message();
  EXPECT_EQ(TreeOf(tmp.path()), (std::vector<std::string>{"record", "record/inside"}));
}

TEST(AtomicWrite, AMissingFolderFailsBeforeAnythingIsWritten) {
  TempDir tmp;
  StoreStatus st = AtomicWrite(tmp.path() / "none" / "record", "new", fs::perms(0600));
  EXPECT_EQ(st.code(), StoreErrc::kIo);
  EXPECT_NE(st.message().find("No such file or directory"), std::string::npos) << st.message();
  EXPECT_TRUE(TreeOf(tmp.path()).empty());
}

TEST(MakeFolders, CreatesEveryMissingParentAndRefusesAFileInThePath) {
  TempDir tmp;
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeFolders(deep, fs::perms::owner_all).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  // The requested permissions must also reach the intermediate folders, so the topmost created one
  // is checked.
  EXPECT_EQ(fs::status(tmp.path() / "a").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(MakeFolders(deep, fs::perms::owner_all).ok()) << "existing folders are fine";

  WriteBytes(tmp.path() / "file", "x");
  StoreStatus st = MakeFolders(tmp.path() / "file" / "sub", fs::perms::owner_all);
  // The error names the component that blocks the path, "file", rather than the requested
  // "file/sub".
  EXPECT_EQ(st.message(), "mkdir " + (tmp.path() / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace ombrix
