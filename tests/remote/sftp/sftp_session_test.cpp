// Every folder and file request of the SFTP session against the real OpenSSH server on
// loopback. The server does not chroot, so the test checks results on the server's disk
// directly, independently of the code under test.
#include "remote/sftp/sftp_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "remote/sftp/sftp_tree.h"
#include "sftp_test_support.h"
#include "support/peers.h"

namespace ombrix::remote::sftp {
namespace {

namespace fs = std::filesystem;
using ::ombrix::testing::FindSshdPeer;
using ::ombrix::testing::OpenSftp;
using ::ombrix::testing::PasswordOptions;
using ::ombrix::testing::ReadFile;
using ::ombrix::testing::RemoteScratch;
using ::ombrix::testing::SftpClientPair;
using ::ombrix::testing::SshdPeer;

// Gives each test a scratch folder of its own and a newly logged-in session. A test usually lays
// out files through scratch_, makes its requests through sftp(), and then looks at the same paths
// on disk, which works because At() gives absolute paths that mean the same to the server and to
// the test. SetUp checks for the peer before it makes the folder or connects.
class SftpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(peer_);
    scratch_ = std::make_unique<RemoteScratch>(peer_);
    Status opened = OpenSftp(client_, PasswordOptions(peer_));
    ASSERT_TRUE(opened.ok()) << opened.message();
  }
  // Valid only after SetUp has succeeded; until then the pointer behind it is null.
  SftpSession& sftp() { return *client_.sftp; }
  std::string At(const std::string& name) { return *scratch_ / name; }

  SshdPeer peer_ = FindSshdPeer();
  // A pointer, because the folder can be made only once SetUp knows that the peer is there.
  std::unique_ptr<RemoteScratch> scratch_;
  // Declared last and so destroyed first: the client is gone before the scratch folder is removed.
  SftpClientPair client_;
};

TEST_F(SftpSessionTest, RealPathResolvesTheHomeFolder) {
  EXPECT_EQ(sftp().server_version(), 3u);
  Result<std::string> home = sftp().RealPath(".");
  ASSERT_TRUE(home.ok()) << home.error();
  EXPECT_EQ(*home, peer_.home(peer_.password_user).string());
  scratch_->MakeFolder("sub");
  // The path goes down, up and down again and ends in a slash; the answer must be the plain path
  // without any of that.
  Result<std::string> up = sftp().RealPath(At("sub/../sub/"));
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(*up, At("sub"));
}

TEST_F(SftpSessionTest, StatFollowsLinksAndLstatDoesNot) {
  scratch_->Put("file.txt", "12345");
  fs::create_symlink(scratch_->path() / "file.txt", scratch_->path() / "link");
  Result<FileAttributes> stat = sftp().Stat(At("link"));
  ASSERT_TRUE(stat.ok()) << stat.error();
  EXPECT_TRUE(stat->IsFile());
  // Five is the length of the target's content; the link's own size would be the length of the
  // path stored in it.
  EXPECT_EQ(stat->size, 5u);
  Result<FileAttributes> lstat = sftp().Lstat(At("link"));
  ASSERT_TRUE(lstat.ok()) << lstat.error();
  EXPECT_TRUE(lstat->IsSymlink());
  Result<FileAttributes> folder = sftp().Stat(scratch_->path().string());
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->IsDirectory());
  // The result variable named stat hides both the struct and the function, hence the struct
  // keyword here and the :: on the call below.
  struct stat local {};
  ASSERT_EQ(::stat((scratch_->path() / "file.txt").c_str(), &local), 0);
  // Protocol version 3 carries times as unsigned 32-bit seconds, so the local time is narrowed to
  // match.
  EXPECT_EQ(stat->mtime, static_cast<std::uint32_t>(local.st_mtime));
}

// Callers tell a missing path from other failures by its code, so different kinds of request must
// all give the same one. The script job test expects the same text in LastError.
TEST_F(SftpSessionTest, MissingPathIsRecognisable) {
  for (auto result : {sftp().Stat(At("nothing")), sftp().Lstat(At("nothing"))}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), Errc::kNoSuchFile);
    EXPECT_EQ(result.error(), "file does not exist");
  }
  EXPECT_EQ(sftp().Remove(At("nothing")).code(), Errc::kNoSuchFile);
  EXPECT_EQ(sftp().ListDir(At("nothing")).status().code(), Errc::kNoSuchFile);
  EXPECT_EQ(sftp().OpenRead(At("nothing")).status().code(), Errc::kNoSuchFile);
}

TEST_F(SftpSessionTest, ListDirGivesEntriesWithoutDotsAndLinksAsLinks) {
  scratch_->Put("a.txt", "abc");
  scratch_->Put("sub/inner.txt", "x");
  // The link points to a folder, so a listing that followed it would report a directory.
  fs::create_symlink(scratch_->path() / "sub", scratch_->path() / "link-to-sub");
  Result<std::vector<DirEntry>> entries = sftp().ListDir(scratch_->path().string());
  ASSERT_TRUE(entries.ok()) << entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The server may list names in any order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link-to-sub", "sub"}));
  for (const auto& e : *entries) {
    if (e.name == "a.txt") {
      EXPECT_TRUE(e.attrs.IsFile());
      EXPECT_EQ(e.attrs.size, 3u);
    } else if (e.name == "sub") {
      EXPECT_TRUE(e.attrs.IsDirectory());
    } else {
      EXPECT_TRUE(e.attrs.IsSymlink()) << "listed with the link's own attributes";
    }
    EXPECT_NE(e.long_name.find(e.name), std::string::npos);
  }
}

TEST_F(SftpSessionTest, LongListingsArriveWhole) {
  // OpenSSH answers READDIR with at most 100 names, so this takes several requests.
  for (int i = 0; i < 250; ++i) scratch_->Put("f" + std::to_string(i), "");
  Result<std::vector<DirEntry>> entries = sftp().ListDir(scratch_->path().string());
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(entries->size(), 250u);
}

TEST_F(SftpSessionTest, FoldersAreMadeAndRemoved) {
  ASSERT_TRUE(sftp().MakeDir(At("new")).ok());
  EXPECT_TRUE(fs::is_directory(scratch_->path() / "new"));
  EXPECT_FALSE(sftp().MakeDir(At("new")).ok()) << "exists already";
  // MakeDir makes one level only; creating parents is left to MakeDirs.
  EXPECT_FALSE(sftp().MakeDir(At("missing/parent")).ok());
  scratch_->Put("new/file", "x");
  Status not_empty = sftp().RemoveDir(At("new"));
  EXPECT_FALSE(not_empty.ok());
  // Version 3 has no status of its own for a folder that is not empty, so only some message is
  // asked for, not a certain code.
  EXPECT_FALSE(not_empty.message().empty());
  ASSERT_TRUE(sftp().Remove(At("new/file")).ok());
  ASSERT_TRUE(sftp().RemoveDir(At("new")).ok());
  EXPECT_FALSE(fs::exists(scratch_->path() / "new"));
}

TEST_F(SftpSessionTest, MakeDirsCreatesMissingParentsOneByOne) {
  ASSERT_TRUE(MakeDirs(sftp(), At("a/b/c")).ok());
  EXPECT_TRUE(fs::is_directory(scratch_->path() / "a/b/c"));
  EXPECT_TRUE(MakeDirs(sftp(), At("a/b/c")).ok()) << "an existing folder is no error";
  EXPECT_TRUE(MakeDirs(sftp(), At("a/b/c/")).ok());
  scratch_->Put("a/file", "x");
  // Here a plain file stands where the path needs a folder, which must not pass as an existing
  // folder does.
  Status blocked = MakeDirs(sftp(), At("a/file/d"));
  EXPECT_FALSE(blocked.ok());
  EXPECT_NE(blocked.message().find("a file is in the way"), std::string::npos) << blocked.message();
}

TEST_F(SftpSessionTest, RenameMovesButDoesNotReplace) {
  scratch_->Put("from", "content");
  scratch_->Put("taken", "other");
  ASSERT_TRUE(sftp().Rename(At("from"), At("to")).ok());
  EXPECT_EQ(ReadFile(scratch_->path() / "to"), "content");
  EXPECT_FALSE(fs::exists(scratch_->path() / "from"));
  // The target exists, so the rename must fail and leave its content alone.
  EXPECT_FALSE(sftp().Rename(At("to"), At("taken")).ok());
  EXPECT_EQ(ReadFile(scratch_->path() / "taken"), "other");
  scratch_->MakeFolder("dir");
  ASSERT_TRUE(sftp().Rename(At("dir"), At("dir2")).ok());
  EXPECT_TRUE(fs::is_directory(scratch_->path() / "dir2"));
}

TEST_F(SftpSessionTest, SetTimesSetsAccessAndModificationTime) {
  scratch_->Put("f", "x");
  // Access time comes first, then modification time. The two values differ, so swapped arguments
  // would show up in the checks below.
  ASSERT_TRUE(sftp().SetTimes(At("f"), 1'000'000'000, 1'234'567'890).ok());
  struct stat local {};
  ASSERT_EQ(::stat((scratch_->path() / "f").c_str(), &local), 0);
  EXPECT_EQ(local.st_mtime, 1'234'567'890);
  EXPECT_EQ(local.st_atime, 1'000'000'000);
  EXPECT_EQ(sftp().Stat(At("f"))->mtime, 1'234'567'890u);
  // A negative time does not fit the protocol's unsigned field. Zero does, so the next call fails
  // on the missing path alone.
  EXPECT_EQ(sftp().SetTimes(At("f"), 0, -1).code(), Errc::kInvalidArgument);
  EXPECT_EQ(sftp().SetTimes(At("missing"), 0, 0).code(), Errc::kNoSuchFile);
}

TEST_F(SftpSessionTest, ForeignFolderIsPermissionDenied) {
  // The session is logged in as the password user, who may not create anything in the key user's
  // home.
  std::string foreign = (peer_.home(peer_.key_user) / "not-yours").string();
  Result<std::unique_ptr<SftpFileWriter>> writer = sftp().OpenWrite(foreign);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.status().code(), Errc::kPermissionDenied);
  EXPECT_EQ(writer.error(), "permission denied");
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_EQ(sftp().MakeDir(foreign).code(), Errc::kPermissionDenied);
}

TEST_F(SftpSessionTest, RemoveTreeRemovesFilesOnTheWayAndFoldersDeepestFirst) {
  scratch_->Put("tree/top.txt", "1");
  scratch_->Put("tree/a/one.txt", "2");
  scratch_->Put("tree/a/b/two.txt", "3");
  scratch_->MakeFolder("tree/a/b/empty");
  scratch_->Put("tree/c/three.txt", "4");
  // The link must be removed as a link. Following it would visit the files under tree/a twice.
  fs::create_symlink(scratch_->path() / "tree/a", scratch_->path() / "tree/link-to-a");
  std::vector<std::string> removed;
  TreeRemoval result = RemoveTree(sftp(), At("tree"), [&](const std::string& path, const Status& outcome) {
    EXPECT_TRUE(outcome.ok()) << path << ": " << outcome.message();
    removed.push_back(path);
  });
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_FALSE(fs::exists(scratch_->path() / "tree"));
  // Four files, one link and five folders: tree, a, a/b, a/b/empty and c.
  ASSERT_EQ(removed.size(), 10u);
  // Files and the link first (as visited), then the folders, each after everything below it.
  auto position = [&](const std::string& name) {
    // A path that was never reported gives removed.size(), here 10, and so fails the checks for a
    // position below 5.
    return std::find(removed.begin(), removed.end(), At(name)) - removed.begin();
  };
  for (const char* file :
       {"tree/top.txt", "tree/a/one.txt", "tree/a/b/two.txt", "tree/c/three.txt", "tree/link-to-a"}) {
    // The four files and the link fill positions 0 to 4, so every folder comes at 5 or later.
    EXPECT_LT(position(file), 5) << file;
  }
  EXPECT_LT(position("tree/a/b/empty"), position("tree/a/b"));
  EXPECT_LT(position("tree/a/b"), position("tree/a"));
  EXPECT_EQ(position("tree"), 9);
}

// A folder that cannot be removed ends the removal there, after the files of the tree
// are already gone.
TEST_F(SftpSessionTest, RemoveTreeStopsAtAFolderThatCannotGo) {
  scratch_->Put("tree/first.txt", "1");
  scratch_->Put("tree/c/second.txt", "2");
  // "locked" belongs to root: the user may look inside but not remove "locked/deepest".
  fs::create_directories(scratch_->path() / "tree/locked/deepest");
  std::vector<std::pair<std::string, bool>> removed;
  TreeRemoval result = RemoveTree(sftp(), At("tree"), [&](const std::string& path, const Status& outcome) {
    removed.emplace_back(path, outcome.ok());
  });
  ASSERT_FALSE(result.status.ok());
  // The walk itself went through; it was a removal that failed.
  EXPECT_FALSE(result.walk_failed);
  // Removing "deepest" needs write access to its parent "locked", which the user does not have.
  EXPECT_EQ(result.status.code(), Errc::kPermissionDenied);
  ASSERT_FALSE(removed.empty());
  // The failed folder is reported to the callback too, and as the last entry it shows that nothing
  // was tried after it.
  EXPECT_EQ(removed.back(), std::pair(At("tree/locked/deepest"), false));
  EXPECT_FALSE(fs::exists(scratch_->path() / "tree/first.txt"));
  EXPECT_FALSE(fs::exists(scratch_->path() / "tree/c/second.txt"));
  EXPECT_TRUE(fs::exists(scratch_->path() / "tree/locked/deepest"));
}

TEST_F(SftpSessionTest, RemoveTreeOfAMissingPathIsAWalkError) {
  int calls = 0;
  // With nothing to walk there is nothing to remove, so the callback must stay silent and the
  // error comes back in the result alone.
  TreeRemoval result = RemoveTree(sftp(), At("nothing"), [&](const std::string&, const Status&) { ++calls; });
  EXPECT_TRUE(result.walk_failed);
  EXPECT_EQ(result.status.message(), "file does not exist");
  EXPECT_EQ(calls, 0);
}

TEST_F(SftpSessionTest, ClosedSessionFailsEveryCall) {
  ASSERT_TRUE(sftp().Close().ok());
  // Closing twice is no error.
  EXPECT_TRUE(sftp().Close().ok());
  // At("") is the scratch folder itself, which exists, so the failure can come only from the
  // closed session.
  EXPECT_EQ(sftp().Stat(At("")).status().code(), Errc::kClosed);
  EXPECT_EQ(sftp().MakeDir(At("x")).code(), Errc::kClosed);
  EXPECT_EQ(sftp().OpenRead(At("x")).status().code(), Errc::kClosed);
}

}  // namespace
}  // namespace ombrix::remote::sftp
