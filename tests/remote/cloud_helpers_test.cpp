/*
 * Runs the folder-style helpers against an in-memory bucket and checks how they turn flat object
 * keys into files and folders. A key that ends in a slash is a folder marker, and a folder may
 * also exist only because some key lies below it. The tests share one set of starting objects,
 * then switch on the bucket's fail flags to see what a helper returns and what it leaves in
 * job.last_error. Those failing cases come last in a test, or the flag is cleared before the next
 * case.
 */
#include "remote/cloud_helpers.h"

#include <gtest/gtest.h>

#include "memory_bucket.h"
#include "test_job.h"

namespace ombrix::remote {
namespace {

using testing::MemoryBucket;
using testing::TestJob;

// Flattens entries to "TYPE name size" so one comparison covers both content and order; timestamps
// are left out.
std::vector<std::string> Described(const std::vector<DirList>& list) {
  std::vector<std::string> out;
  for (const DirList& e : list) out.push_back(e.Type + " " + e.Name + " " + std::to_string(e.Size));
  return out;
}

// GoogleTest builds a new fixture for each test, so objects changed and flags set in one test do
// not reach the next.
class CloudHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket.Put("data/", "");
    bucket.Put("data/a.txt", "aaa");
    bucket.Put("data/sub/", "");
    bucket.Put("data/sub/b.txt", "bb");
    bucket.Put("data/sub/deeper/c.txt", "c");  // a folder without a marker
    bucket.Put("data/z.txt", "z");
    bucket.Put("other.txt", "o");
  }
  MemoryBucket bucket;
  TestJob job;
};

TEST_F(CloudHelpers, ReadDirListsOneLevelWithoutTheFolderMarker) {
  // Names come back with a leading slash although the keys have none, and data/sub/b.txt shows
  // only as its folder.
  EXPECT_EQ(Described(HelperFuncReadDir(job, bucket, "/data")),
            (std::vector<std::string>{"FILE /data/a.txt 3", "DIR /data/sub 0", "FILE /data/z.txt 1"}));
  EXPECT_EQ(Described(HelperFuncReadDir(job, bucket, "/")),
            (std::vector<std::string>{"DIR /data 0", "FILE /other.txt 1"}));
}

TEST_F(CloudHelpers, ReadDirRDescendsRightAfterEachFolder) {
  // The contents of sub come before z.txt, and deeper is listed although only the key of c.txt
  // implies it.
  EXPECT_EQ(Described(HelperFuncReadDirR(job, bucket, "data/")),
            (std::vector<std::string>{"FILE /data/a.txt 3", "DIR /data/sub 0", "FILE /data/sub/b.txt 2",
                                      "DIR /data/sub/deeper 0", "FILE /data/sub/deeper/c.txt 1",
                                      "FILE /data/z.txt 1"}));
  // A refused listing looks like an empty folder in the result; only last_error tells them apart.
  bucket.fail_list = true;
  EXPECT_TRUE(HelperFuncReadDirR(job, bucket, "data").empty());
  EXPECT_EQ(job.last_error, "listing refused");
}

TEST_F(CloudHelpers, MkdirAllWritesMissingMarkersOnly) {
  bucket.objects["data/"].mtime_ms = 42;
  EXPECT_EQ(HelperFuncMkdirAll(job, bucket, "/data/new/deeper"), "");
  EXPECT_EQ(bucket.objects["data/"].mtime_ms, 42);  // existing marker left alone
  EXPECT_TRUE(bucket.objects.count("data/new/"));
  EXPECT_TRUE(bucket.objects.count("data/new/deeper/"));
  // The leading slash of the path must not become a marker of its own.
  EXPECT_FALSE(bucket.objects.count("/"));
  bucket.fail_writer = true;
  EXPECT_EQ(HelperFuncMkdirAll(job, bucket, "x/y"), "failed to create path");
  EXPECT_EQ(job.last_error, "failed to create path");
}

TEST_F(CloudHelpers, StatFindsObjectsThenFolderMarkers) {
  bucket.Put("data/timed.txt", "tt", 1000, {{"ombrixts", "1700000000123"}});
  // A negative time is not used: the expected result falls back to the object's own 1000.
  bucket.Put("data/badtime.txt", "tt", 1000, {{"ombrixts", "-5"}});
  struct Case {
    std::string path;
    bool metadata, valid, exists;
    std::string type;
    std::int64_t time;
  };
  const Case cases[] = {
      {"/data/a.txt", false, true, true, "FILE", 1000},
      {"/data/sub", false, true, true, "DIR", 1000},  // the marker
      {"/data/timed.txt", true, true, true, "FILE", 1700000000123},
      {"/data/timed.txt", false, true, true, "FILE", 1000},
      {"/data/badtime.txt", true, true, true, "FILE", 1000},
      {"/data/none", false, true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StatObj found = HelperFuncStat(job, bucket, c.path, c.metadata);
    EXPECT_EQ(found.Valid, c.valid);
    EXPECT_EQ(found.Exists, c.exists);
    EXPECT_EQ(found.Stat.Type, c.type);
    EXPECT_EQ(found.Stat.TimeStamp, c.time);
    if (c.exists) {
      EXPECT_EQ(found.Stat.Name, c.path);
    }
  }
  // Valid false means the answer is unknown, unlike a missing path, which is Valid with Exists
  // false.
  bucket.fail_attributes = true;
  StatObj unknown = HelperFuncStat(job, bucket, "/data/a.txt", false);
  EXPECT_FALSE(unknown.Valid);
  EXPECT_EQ(job.last_error, "attributes refused");
}

TEST_F(CloudHelpers, RenameCopiesAndDeletesButNeverOverwrites) {
  EXPECT_TRUE(HelperFuncRename(job, bucket, "/data/a.txt", "/data/moved.txt"));
  EXPECT_FALSE(bucket.objects.count("data/a.txt"));
  EXPECT_EQ(bucket.objects["data/moved.txt"].content, "aaa");

  // Without its leading slash the path still names the same key, so the existing "aaa" has to
  // survive.
  EXPECT_FALSE(HelperFuncRename(job, bucket, "/data/z.txt", "data/moved.txt"));
  EXPECT_EQ(job.last_error, "cannot rename: destination path already exists");
  EXPECT_EQ(bucket.objects["data/moved.txt"].content, "aaa");

  // When the existence check itself fails, the destination is treated as taken, so nothing can be
  // overwritten by mistake.
  bucket.fail_exists = true;
  EXPECT_FALSE(HelperFuncRename(job, bucket, "/data/z.txt", "/data/y.txt"));
  EXPECT_EQ(job.last_error, "cannot rename: destination path already exists");
  bucket.fail_exists = false;

  EXPECT_FALSE(HelperFuncRename(job, bucket, "/data/none.txt", "/data/y.txt"));
  EXPECT_EQ(job.last_error, "source not found");
  // The copy is made before the delete, so a refused delete reports false with the new object
  // already in place.
  bucket.fail_delete = true;
  EXPECT_FALSE(HelperFuncRename(job, bucket, "/data/z.txt", "/data/y.txt"));
  EXPECT_EQ(job.last_error, "delete refused");
  EXPECT_TRUE(bucket.objects.count("data/y.txt"));  // the copy stays
}

}  // namespace
}  // namespace ombrix::remote
