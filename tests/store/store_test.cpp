/*
 * Runs the record store on fresh temporary folders and checks it from both sides: through its own
 * calls and by looking at the files they leave behind. Sample records described by specialisations
 * of one traits template go through a shared life cycle of save, refuse, update, list and remove.
 * Separate tests then cover damaged files, odd names, the init marker, folder errors, concurrent
 * reading and entries that are not regular files. Records are compared by their JSON text, and
 * files by opening them with the same key that was given to the store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/file_tree.h"
#include "store/record_crypto.h"
#include "store/record_store.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TreeOf;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Shared by the stores and by the direct calls of AesGcmOpen, so a test can open a file without
// going through Load.
const Sha256Digest kKey = Sha256("configuration key of the tests");

// Serves both as equality between records and as the expected plaintext of a file, since a saved
// named record decrypts to exactly this text.
template <class R>
std::string Text(const R& record) {
  return ToJsonText(RecordToJson(record));
}

// The fraction .123456789 s uses every digit down to the nanosecond, so a coarser time format in
// the file would show up as a different instant after loading.
Instant SomeInstant() { return Clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)); }

// Per kind: a record, the same record changed, another record, where its file lives and
// the name the kind has in error texts.
template <class R>
struct Kind;
template <>
struct Kind<AdminObj> {
  static AdminObj Sample() { return {"admin", "verifier"}; }
  // Changed must keep the name of Sample in each kind, because the shared test expects it to
  // collide with the saved record; Other must have a different name.
  static AdminObj Changed() { return {"admin", "new verifier"}; }
  static AdminObj Other() { return {"operator", "x"}; }
  static constexpr const char* kFolder = "cfg/users";
  static constexpr const char* kLabel = "User";
  static std::string FileName(const std::string& name) { return Sha256str(name); }
};
template <>
struct Kind<APIKey> {
  static APIKey Sample() { return {"0123456789abcdefghijklmnopqrstuvwxyz", {"10.0.0.0/8"}}; }
  // Empties the list, so the update also has to show that old entries do not survive it.
  static APIKey Changed() { return {"0123456789abcdefghijklmnopqrstuvwxyz", {}}; }
  static APIKey Other() { return {"zyxwvutsrqponmlkjihgfedcba9876543210", {"::1"}}; }
  static constexpr const char* kFolder = "cfg/apikeys";
  static constexpr const char* kLabel = "API-Key";
  static std::string FileName(const std::string& name) { return Sha256str(name); }
};
template <>
struct Kind<ScriptObj> {
  // The texts contain angle brackets, an ampersand and quotes, characters that need care when JSON
  // is written and read back.
  static ScriptObj Sample() {
    return {"Script0123456789", 0,  "JavaScript", "copy <files> & go",
            "Log(\"hi\");",     "", {"a"},        SomeInstant()};
  }
  static ScriptObj Changed() {
    ScriptObj s = Sample();
    s.ScriptMetaCode = "<xml/>";
    // Goes from a set time to none, which covers the absent optional as well as a changed value.
    s.LastModified = std::nullopt;
    return s;
  }
  static ScriptObj Other() { return {"Other0123456789X", 1, "Blockly", "", "", "", {}, std::nullopt}; }
  static constexpr const char* kFolder = "cfg/scripts";
  static constexpr const char* kLabel = "Script";
  static std::string FileName(const std::string& name) { return Sha256str(name); }
};
template <>
struct Kind<SecretObj> {
  static SecretObj Sample() { return {"db-password", "s3cr3t"}; }
  static SecretObj Changed() { return {"db-password", "rotated"}; }
  static SecretObj Other() { return {"smtp", "x"}; }
  static constexpr const char* kFolder = "cfg/meta";
  static constexpr const char* kLabel = "Secret";
  static std::string FileName(const std::string& name) { return Sha256str(name); }
};
template <>
struct Kind<CronJob> {
  static CronJob Sample() {
    return {"nightly", "0 2 * * *", "SCRIPT", "", "Script0123456789", {{"p", "v"}}, ""};
  }
  static CronJob Changed() { return {"nightly", "0 3 * * *", "FILE", "job.js", "", {}, "moved"}; }
  static CronJob Other() { return {"hourly", "@hourly", "FILE", "h.js", "", {}, ""}; }
  static constexpr const char* kFolder = "cfg/cron";
  static constexpr const char* kLabel = "CronJob";
  // The ID itself is the file name here, whereas the other kinds hash theirs. That is why cron IDs
  // need the name checks tested further down.
  static std::string FileName(const std::string& name) { return name; }
};

template <class R>
class EveryNamedKind : public ::testing::Test {};
using NamedKinds = ::testing::Types<AdminObj, APIKey, ScriptObj, SecretObj, CronJob>;
TYPED_TEST_SUITE(EveryNamedKind, NamedKinds);

// The steps build on each other: the refused save needs the file of the first one, the list needs
// both records, and the final load needs the removal.
TYPED_TEST(EveryNamedKind, SavesLoadsListsGuardsAndRemovesRecords) {
  using R = TypeParam;
  using K = Kind<R>;
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  R record = K::Sample();
  const std::string name = RecordName(record);
  const fs::path folder = tmp.path() / K::kFolder;
  const fs::path file = folder / K::FileName(name);

  StoreStatus saved = store.Save(record);
  ASSERT_TRUE(saved.ok()) << saved.message();
  // Comparing the whole tree, not just the one file, also proves that no temporary file stays
  // behind after a save.
  EXPECT_EQ(TreeOf(tmp.path()),
            (std::vector<std::string>{"cfg", K::kFolder, fs::path(K::kFolder) / file.filename()}));
  // Exact comparison, 0600 for the file and 0700 for its folder, so an additional group or other
  // bit fails too.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  // The file is exactly the sealed compact JSON of the record.
  EXPECT_EQ(AesGcmOpen(kKey, ReadFile(file)), Text(record));

  StoreResult<R> loaded = store.template Load<R>(name);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(Text(*loaded), Text(record));

  R changed = K::Changed();
  // Raw bytes are kept rather than the decrypted text: saving the same content again gives
  // different bytes, so equality shows that the file was not rewritten at all.
  std::string before = ReadFile(file);
  StoreStatus refused = store.SaveIfNotExists(changed);
  EXPECT_EQ(refused.code(), StoreErrc::kAlreadyExists);
  EXPECT_EQ(refused.message(), std::string(K::kLabel) + " already exists, cannot overwrite");
  EXPECT_EQ(ReadFile(file), before);

  ASSERT_TRUE(store.UpdateIfExists(changed).ok());
  EXPECT_EQ(Text(*store.template Load<R>(name)), Text(changed));

  R other = K::Other();
  std::vector<std::string> tree = TreeOf(tmp.path());
  StoreStatus missing = store.UpdateIfExists(other);
  // A refused update reports kNotExisting, while loading or removing a missing record reports
  // kNotFound; callers have to tell the two codes apart.
  EXPECT_EQ(missing.code(), StoreErrc::kNotExisting);
  EXPECT_EQ(missing.message(), std::string(K::kLabel) + " doesn't exists, cannot update non-existent object");
  EXPECT_EQ(TreeOf(tmp.path()), tree);

  ASSERT_TRUE(store.SaveIfNotExists(other).ok());
  StoreResult<std::vector<R>> all = store.template List<R>();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // A set is used because the test relies on no particular order of the listing.
  std::set<std::string> listed{Text((*all)[0]), Text((*all)[1])};
  EXPECT_EQ(listed, (std::set<std::string>{Text(changed), Text(other)}));

  ASSERT_TRUE(store.template Remove<R>(name).ok());
  EXPECT_FALSE(store.template Exists<R>(name));
  EXPECT_TRUE(store.template Exists<R>(RecordName(other)));
  EXPECT_EQ(store.template Remove<R>(name).code(), StoreErrc::kNotFound);
  StoreResult<R> gone = store.template Load<R>(name);
  EXPECT_EQ(gone.status().code(), StoreErrc::kNotFound);
  EXPECT_EQ(gone.status().message(), "open " + file.string() + ": No such file or directory");
}

TEST(RecordStore, UpdatingANeverSavedSecretFailsAndWritesNothing) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  StoreStatus st = store.UpdateIfExists(SecretObj{"never", "x"});
  EXPECT_EQ(st.message(), "Secret doesn't exists, cannot update non-existent object");
  // Not even the cfg folder may appear, so the refusal has to come before any folder is created.
  EXPECT_TRUE(TreeOf(tmp.path()).empty());
}

TEST(RecordStore, TwoSavesOfOneRecordDifferInBytesButNotInContent) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  SecretObj secret{"name", "value"};
  fs::path file = tmp.path() / "cfg/meta" / Sha256str("name");
  ASSERT_TRUE(store.Save(secret).ok());
  std::string first = ReadFile(file);
  ASSERT_TRUE(store.Save(secret).ok());
  std::string second = ReadFile(file);
  // With one key and one plaintext, GCM output can only differ if the nonce does, so this checks
  // that a nonce is not reused from one save to the next.
  EXPECT_NE(first, second);
  EXPECT_EQ(AesGcmOpen(kKey, first), AesGcmOpen(kKey, second));
}

TEST(RecordStore, DamagedOrForeignFilesDoNotLoadAreSkippedByListsAndMayBeReplaced) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  // Works on the same folder with another key, so its records look intact but cannot be opened by
  // the first store.
  RecordStore foreign(ConfigDir{tmp.path()}, Sha256("another key"));
  fs::path folder = tmp.path() / "cfg/meta";
  ASSERT_TRUE(store.Save(SecretObj{"truncated", "1"}).ok());
  ASSERT_TRUE(store.Save(SecretObj{"tampered", "2"}).ok());
  ASSERT_TRUE(store.Save(SecretObj{"good", "3"}).ok());
  ASSERT_TRUE(foreign.Save(SecretObj{"foreign", "4"}).ok());
  // Ten bytes are fewer than a usual 16-byte GCM tag alone, so this fails on its length, before
  // authentication, and has its own message.
  WriteBytes(folder / Sha256str("truncated"), ReadFile(folder / Sha256str("truncated")).substr(0, 10));
  std::string bytes = ReadFile(folder / Sha256str("tampered"));
  // One flipped bit leaves the length intact, so only the authentication can notice the change.
  bytes[15] ^= 0x01;
  WriteBytes(folder / Sha256str("tampered"), bytes);
  fs::create_directory(folder / "a-folder");
  // A complete temporary file left behind by a crash between write and rename.
  fs::copy_file(folder / Sha256str("good"), folder / (Sha256str("good") + "2769431"));

  const std::pair<std::string, std::string> cases[] = {
      {"truncated", "malformed ciphertext"},
      {"tampered", "cipher: message authentication failed"},
      {"foreign", "cipher: message authentication failed"},
  };
  for (const auto& [name, message] : cases) {
    StoreResult<SecretObj> r = store.Load<SecretObj>(name);
    EXPECT_EQ(r.status().code(), StoreErrc::kUnreadable) << name;
    EXPECT_EQ(r.status().message(), message) << name;
  }
  // The file that the first store rejects is undamaged; only the key decides.
  EXPECT_TRUE(foreign.Load<SecretObj>("foreign").ok());

  StoreResult<std::vector<SecretObj>> listed = store.List<SecretObj>();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "good");
  // The four are truncated, tampered, good and foreign: Files counts record files whether or not
  // they can be opened, while List above returns just the one that can. The copy of "good" would
  // decrypt, so only its name keeps it from being listed twice.
  EXPECT_EQ(store.Files<SecretObj>()->size(), 4u) << "sub-folders and temporaries are not record files";

  // A file that cannot be opened does not count as an existing record, so even the guarded save
  // replaces it.
  ASSERT_TRUE(store.SaveIfNotExists(SecretObj{"tampered", "new"}).ok());
  EXPECT_EQ(store.Load<SecretObj>("tampered")->Secret, "new");
}

TEST(RecordStore, ANewCronEntryIsNamedByAFreshHashAndLoadsItsIdFromTheFileName) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  CronJob job{"", "@daily", "FILE", "a.js", "", {}, ""};
  ASSERT_TRUE(store.Save(job).ok());
  // Save writes the new ID back into its argument. 32 hash bytes make 44 base64 characters: ten
  // groups of 3 bytes give 40, and the last 2 bytes give 3 more and one "=".
  ASSERT_EQ(job.ID.size(), 44u);
  EXPECT_EQ(job.ID.back(), '=');
  fs::path file = tmp.path() / "cfg/cron" / job.ID;
  // Encoded before the ID was given: the file itself holds an empty ID.
  EXPECT_EQ(AesGcmOpen(kKey, ReadFile(file)),
            R"({"ID":"","cronDef":"@daily","jobType":"FILE","fileName":"a.js"})");
  // As the file holds an empty ID, this value can only come from the file name; renaming a cron
  // file therefore renames the job.
  EXPECT_EQ(store.Load<CronJob>(job.ID)->ID, job.ID);
  EXPECT_EQ(store.List<CronJob>()->at(0).ID, job.ID);

  CronJob second{"", "@hourly", "FILE", "b.js", "", {}, ""};
  ASSERT_TRUE(store.SaveIfNotExists(second).ok());
  EXPECT_EQ(second.ID.size(), 44u);
  EXPECT_NE(second.ID, job.ID);
}

TEST(RecordStore, HashedNamesWithPathCharactersStayInsideTheKindsFolder) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  // The last name needs its explicit length of 5: built from the plain literal, it would end at
  // the NUL and become "nul".
  const std::string names[] = {"admin", "../x",  "../../etc/passwd",      "a/b", "/abs", "..", ".",
                               "",      "c:\\x", std::string("nul\0l", 5)};
  for (const std::string& name : names) ASSERT_TRUE(store.Save(AdminObj{name, "v"}).ok());
  std::vector<std::string> tree = TreeOf(tmp.path());
  // Two folders, cfg and cfg/users, plus one file per name: no two of the ten names may share a
  // file, which gives 12 entries.
  ASSERT_EQ(tree.size(), 2 + std::size(names));
  for (std::size_t i = 2; i < tree.size(); ++i) {
    fs::path entry(tree[i]);
    EXPECT_EQ(entry.parent_path(), "cfg/users");
    EXPECT_EQ(entry.filename().string().size(), 44u);
  }
  // A literal name pins the naming scheme: a changed hash or encoding would still pass the loads
  // below, but would no longer find files saved earlier. The underscore belongs to the URL-safe
  // base64 alphabet, which avoids the slash that would split a path.
  EXPECT_TRUE(fs::exists(tmp.path() / "cfg/users/jGl25bVBBBW96Qi9Te4V37Fnqchz_Eu4qB9vKrRIqRg="));
  for (const std::string& name : names) EXPECT_EQ(store.Load<AdminObj>(name)->Username, name);
}

TEST(RecordStore, CronIdsThatAreNotPlainFileNamesAreRefusedByEveryOperation) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  // A readable entry one level up, where "../x" would lead.
  CronJob planted{"x", "@daily", "FILE", "", "", {}, ""};
  ASSERT_TRUE(store.Save(planted).ok());
  // Moving the file leaves cfg/cron in place but empty, so a refusal below cannot be put down to a
  // missing folder.
  fs::rename(tmp.path() / "cfg/cron/x", tmp.path() / "cfg/x");
  std::vector<std::string> tree = TreeOf(tmp.path());

  const std::string ids[] = {"../x", "a/b", "/x", "..", ".", "a\\b", std::string("x\0y", 3)};
  for (const std::string& id : ids) {
    CronJob job{id, "@daily", "FILE", "", "", {}, ""};
    EXPECT_EQ(store.Save(job).code(), StoreErrc::kBadName) << id;
    EXPECT_EQ(store.SaveIfNotExists(job).code(), StoreErrc::kBadName) << id;
    // The update differs from its neighbours: it reports a missing record, in line with Exists
    // being false for such an ID.
    EXPECT_EQ(store.UpdateIfExists(job).code(), StoreErrc::kNotExisting) << id;
    EXPECT_EQ(store.Load<CronJob>(id).status().code(), StoreErrc::kBadName) << id;
    EXPECT_FALSE(store.Exists<CronJob>(id)) << id;
    EXPECT_EQ(store.Remove<CronJob>(id).code(), StoreErrc::kBadName) << id;
  }
  EXPECT_EQ(store.Load<CronJob>("../x").status().message(), "CronJob ID [../x] is not a valid file name");
  // The unchanged tree shows that the planted file was neither removed nor overwritten through
  // "../x".
  EXPECT_EQ(TreeOf(tmp.path()), tree);
}

TEST(RecordStore, TheInitMarkerIsOneFixedFileInCfg) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  EXPECT_FALSE(store.IsInit());
  EXPECT_EQ(store.LoadInit().status().code(), StoreErrc::kNotFound);
  ASSERT_TRUE(store.Save(InitObj{SomeInstant()}).ok());
  EXPECT_TRUE(store.IsInit());
  EXPECT_EQ(TreeOf(tmp.path()), (std::vector<std::string>{"cfg", "cfg/init"}));
  EXPECT_EQ(store.LoadInit()->InitTime, SomeInstant());

  TempDir other;
  fs::create_directories(other.path() / "cfg/init");
  EXPECT_FALSE(RecordStore(ConfigDir{other.path()}, kKey).IsInit()) << "a folder is no marker";
}

TEST(RecordStore, FolderProblemsAreReportedAndAFolderIsNoRecord) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  // Before the first save of a kind its folder is missing, and that is an error with its own code,
  // not an empty list.
  EXPECT_EQ(store.Files<SecretObj>().status().code(), StoreErrc::kNotFound);
  EXPECT_EQ(store.List<SecretObj>().status().code(), StoreErrc::kNotFound);

  fs::create_directories(tmp.path() / "cfg");
  // A plain file takes the place of the kind's folder, so creating the folder must fail.
  WriteBytes(tmp.path() / "cfg/users", "not a folder");
  StoreStatus st = store.Save(AdminObj{"admin", "v"});
  EXPECT_EQ(st.code(), StoreErrc::kIo);
  EXPECT_EQ(st.message(), "mkdir " + (tmp.path() / "cfg/users").string() + ": Not a directory");

  // A directory under the exact hashed name of a record: it does not exist as far as Exists and
  // UpdateIfExists are concerned, yet Load reports kIo rather than kNotFound.
  fs::create_directories(tmp.path() / "cfg/meta" / Sha256str("dir"));
  EXPECT_FALSE(store.Exists<SecretObj>("dir"));
  EXPECT_EQ(store.UpdateIfExists(SecretObj{"dir", "v"}).code(), StoreErrc::kNotExisting);
  EXPECT_EQ(store.Load<SecretObj>("dir").status().code(), StoreErrc::kIo);
}

TEST(RecordStore, ReadersNeverSeeAPartlyWrittenRecordWhileOthersSave) {
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, kKey);
  // Saved before the writer starts, so a load that finds no file counts as a failure and not as an
  // early read.
  ASSERT_TRUE(
      store
          .Save(ScriptObj{
              "Concurrent012345", 0, "JavaScript", "", std::string(64 * 1024, 'a'), "", {}, std::nullopt})
          .ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      // Each version is 64 KiB of a single letter, cycling through a to z, so a mix of two
      // versions shows up as a second letter in the text.
      std::string code(64 * 1024, static_cast<char>('a' + i % 26));
      (void)store.Save(ScriptObj{"Concurrent012345", 0, "JavaScript", "", code, "", {}, std::nullopt});
    }
    done = true;
  });
  int reads = 0, failures = 0;
  // The second condition guarantees at least one read even if the writer finishes before this loop
  // begins.
  while (!done || reads == 0) {
    StoreResult<ScriptObj> r = store.Load<ScriptObj>("Concurrent012345");
    ++reads;
    if (!r.ok() || r->ScriptCode.find_first_not_of(r->ScriptCode[0]) != std::string::npos) ++failures;
  }
  writer.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  EXPECT_EQ(TreeOf(tmp.path() / "cfg/scripts").size(), 1u) << "no temporary file is left";
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

TEST(RecordStoreListing, SkipsTemporaryFilesOfInterruptedSaves) {
  testing::TempDir dir;
  RecordStore store(ConfigDir{dir.path()}, Sha256("key"));
  CronJob job{"", "@daily", "FILE", "/x.js", "", {}, ""};
  ASSERT_TRUE(store.Save(job).ok());
  // A save killed between its flush and its rename leaves a complete copy beside it.
  std::filesystem::path folder = store.Files<CronJob>().value().front().parent_path();
  // Another form of temporary name than the digits appended above: leading dot, ID, number and
  // ".tmp". The copy is complete and decrypts, so only its name can exclude it.
  std::filesystem::copy_file(folder / job.ID, folder / ("." + job.ID + ".123.tmp"));
  ASSERT_TRUE(store.List<CronJob>().ok());
  EXPECT_EQ(store.List<CronJob>().value().size(), 1u);
  // A leading dot is refused in a cron ID, which keeps job files apart from temporaries named like
  // the one above.
  CronJob hidden{".hidden", "@daily", "FILE", "/x.js", "", {}, ""};
  EXPECT_FALSE(store.Save(hidden).ok());
}

// Entries that are no regular files (a named pipe, a link to a device, a dangling link)
// in a record folder are left out of listings and reported; reading one fails at once
// instead of blocking on the pipe.
TEST(RecordStoreListing, ReadsRegularFilesOnlyAndReportsTheOthers) {
  testing::TempDir dir;
  std::vector<std::string> reported;
  // The callback receives the skipped entries. It holds a reference to the vector, which is
  // declared before the store and so outlives it.
  RecordStore store(ConfigDir{dir.path()}, Sha256("key"),
                    [&](const std::filesystem::path& file) { reported.push_back(file.filename().string()); });
  CronJob job{"kept", "@daily", "FILE", "/x.js", "", {}, ""};
  ASSERT_TRUE(store.Save(job).ok());
  std::filesystem::path folder = dir.path() / "cfg/cron";
  // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never reaches
  // an end, so a load that simply opened and read them would hang the test.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder / "zeros");
  std::filesystem::create_symlink(folder / "missing", folder / "dangling");

  auto files = store.Files<CronJob>();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 1u);
  // Folder entries come in no fixed order, hence the sort. The check also stands before the List
  // call, which could report the same entries again.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"dangling", "pipe", "zeros"}));
  EXPECT_EQ(store.List<CronJob>()->size(), 1u);
  for (const char* name : {"pipe", "zeros"}) {
    StoreResult<CronJob> loaded = store.Load<CronJob>(name);
    EXPECT_EQ(loaded.status().code(), StoreErrc::kIo) << name;
    EXPECT_EQ(loaded.status().message(), std::string("read ") + name + ": not a regular file");
  }
}

// A cron ID too long for a file name is refused as a bad name, with a text that
// names no server folder.
TEST(RecordStoreListing, OverlongCronIdsAreBadNamesWithoutPaths) {
  testing::TempDir dir;
  RecordStore store(ConfigDir{dir.path()}, Sha256("key"));
  // One byte over the limit is refused here, and exactly the limit is accepted at the end, which
  // pins the boundary from both sides.
  const std::string id(RecordStore::kMaxPlainNameBytes + 1, 'a');
  CronJob job{id, "@daily", "FILE", "/x.js", "", {}, ""};
  for (StoreStatus st : {store.Save(job), store.SaveIfNotExists(job), store.Load<CronJob>(id).status()}) {
    EXPECT_EQ(st.code(), StoreErrc::kBadName);
    EXPECT_EQ(st.message().find(dir.path().string()), std::string::npos) << st.message();
  }
  CronJob longest{std::string(RecordStore::kMaxPlainNameBytes, 'a'), "@daily", "FILE", "/x.js", "", {}, ""};
  EXPECT_TRUE(store.Save(longest).ok());
}

}  // namespace
}  // namespace ombrix
