// The encrypted record store: one sealed JSON file per record below the configuration
// directory's "cfg" folder (or, in a cluster, the same sealed bytes under the same paths
// in the shared database: see record_medium.h). There is no index: a record is found by
// a file name computed from its name, and a listing walks the kind's folder.
//
//   kind        folder       file name
//   AdminObj    cfg/users    Sha256str(Username)
//   APIKey      cfg/apikeys  Sha256str(Key)
//   ScriptObj   cfg/scripts  Sha256str(ID)
//   SecretObj   cfg/meta     Sha256str(Name)
//   CronJob     cfg/cron     the ID itself (refused unless it is a plain file name)
//   InitObj     cfg          "init"
//
// Every save replaces the file atomically (see AtomicWrite). Nothing is locked: the last
// completed save of a record wins, and a read-modify-write by two callers is not
// serialised.
// Thread-safety: a RecordStore never changes after construction; any thread may call any
// operation.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/config_dir.h"
#include "core/crypto.h"
#include "core/json.h"
#include "store/record_medium.h"
#include "store/records.h"
#include "store/store_status.h"

namespace ombrix {

enum class FileNaming {
  kHashedName,  // Sha256str of the record's name: safe whatever the name holds
  kPlainName,   // the name itself, accepted only as a single plain file name
  kFixed,       // one record per store under a fixed name
};

// Where a kind of record lives and how its files are named.
struct RecordKind {
  std::string_view label;   // names the kind in error texts
  std::string_view folder;  // below the configuration directory
  FileNaming naming;
  std::string_view fixed_name = {};  // kFixed only
};

template <class R>
inline constexpr RecordKind kRecordKind = {};
template <>
inline constexpr RecordKind kRecordKind<AdminObj> = {"User", "cfg/users", FileNaming::kHashedName};
template <>
inline constexpr RecordKind kRecordKind<APIKey> = {"API-Key", "cfg/apikeys", FileNaming::kHashedName};
template <>
inline constexpr RecordKind kRecordKind<ScriptObj> = {"Script", "cfg/scripts", FileNaming::kHashedName};
template <>
inline constexpr RecordKind kRecordKind<SecretObj> = {"Secret", "cfg/meta", FileNaming::kHashedName};
template <>
inline constexpr RecordKind kRecordKind<CronJob> = {"CronJob", "cfg/cron", FileNaming::kPlainName};
template <>
inline constexpr RecordKind kRecordKind<InitObj> = {"Init", "cfg", FileNaming::kFixed, "init"};

inline const std::string& RecordName(const AdminObj& r) { return r.Username; }
inline const std::string& RecordName(const APIKey& r) { return r.Key; }
inline const std::string& RecordName(const ScriptObj& r) { return r.ID; }
inline const std::string& RecordName(const SecretObj& r) { return r.Name; }
inline const std::string& RecordName(const CronJob& r) { return r.ID; }

// Kinds whose file name is the hash of their name.
template <class R>
concept HashNamedRecord = std::same_as<R, AdminObj> || std::same_as<R, APIKey> ||
    std::same_as<R, ScriptObj> || std::same_as<R, SecretObj>;
// Kinds with many records, each found by its name.
template <class R>
concept NamedRecord = HashNamedRecord<R> || std::same_as<R, CronJob>;

class RecordStore {
 public:
  // Record files and their folders are private to the account that runs the service:
  // they hold the administrators, keys and secrets of the installation.
  static constexpr std::filesystem::perms kFolderPerms = RecordFiles::kFolderPerms;
  static constexpr std::filesystem::perms kFilePerms = RecordFiles::kFilePerms;

  // Told about each entry of a record folder that is neither a folder nor a regular
  // file (a named pipe, a device, a dangling link): listings leave such entries out.
  // Called on the listing's thread, so it must be safe to call from any thread.
  using StrayFileReport = std::function<void(const std::filesystem::path&)>;

  // The longest record name used as a file name as it is (cron IDs), in bytes: the
  // temporary file of a save adds about 26 bytes, and a file name holds 255.
  static constexpr std::size_t kMaxPlainNameBytes = 200;

  // `key` is the configuration key that seals every record. The records are files below
  // `dir` unless `medium` keeps them elsewhere (under the same paths); `report_stray`
  // serves the files only.
  RecordStore(ConfigDir dir, const Sha256Digest& key, StrayFileReport report_stray = {},
              std::shared_ptr<const RecordMedium> medium = nullptr);

  // Seals the record and writes it atomically, creating the kind's folder with its
  // parents. Errors: a folder, write or sealing failure (kIo).
  template <HashNamedRecord R>
  StoreStatus Save(const R& record) const {
    return SaveJson(kRecordKind<R>, RecordName(record), RecordToJson(record));
  }
  // As above; the entry is encoded first and then, when its ID is empty, given a new one
  // (Sha256str of a new ShortUID), which names the file and is written back into `job`.
  // The ID stored inside the file may therefore be empty: Load takes it from the name.
  StoreStatus Save(CronJob& job) const;
  StoreStatus Save(const InitObj& init) const;

  // Saves unless a readable record of that name exists ("<label> already exists, cannot
  // overwrite", kAlreadyExists). An unreadable file counts as missing and is replaced.
  template <HashNamedRecord R>
  StoreStatus SaveIfNotExists(const R& record) const {
    return SaveIfAbsent(record);
  }
  StoreStatus SaveIfNotExists(CronJob& job) const { return SaveIfAbsent(job); }

  // Saves only over an existing record file ("<label> doesn't exists, cannot update
  // non-existent object", kNotExisting); writes nothing otherwise.
  template <HashNamedRecord R>
  StoreStatus UpdateIfExists(const R& record) const {
    return SaveIfPresent(record);
  }
  StoreStatus UpdateIfExists(CronJob& job) const { return SaveIfPresent(job); }

  // Reads, opens and decodes the record called `name`. Errors: a missing file (kNotFound),
  // another read error or a file that is not a regular file (kIo),
  // CryptoUnmarshal's errors, a decoding error (kBadRecord), a cron ID that is not a plain
  // file name of at most kMaxPlainNameBytes (kBadName, a text without any path).
  template <NamedRecord R>
  StoreResult<R> Load(std::string_view name) const {
    StoreResult<std::filesystem::path> file = FileOf(kRecordKind<R>, name);
    if (!file.ok()) return file.status();
    return LoadUsingFilename<R>(*file);
  }
  // As Load, from the file at `file` (one of Files<R>()). A cron entry's ID is the file name.
  template <NamedRecord R>
  StoreResult<R> LoadUsingFilename(const std::filesystem::path& file) const {
    StoreResult<R> record = Decode<R>(file);
    if constexpr (std::same_as<R, CronJob>) {
      if (record.ok()) record->ID = file.filename().string();
    }
    return record;
  }
  StoreResult<InitObj> LoadInit() const { return Decode<InitObj>(PathOfInit()); }

  // The record files in the kind's folder, sorted by name: sub-folders are left out, and
  // in hash-named folders so is every file whose name is not a Sha256str (a temporary
  // file left by a crash must not count as an administrator). Only regular files are
  // listed; other entries go to the stray-file report. A missing folder is kNotFound
  // (in the shared database: an empty list).
  template <NamedRecord R>
  StoreResult<std::vector<std::filesystem::path>> Files() const {
    return FilesIn(kRecordKind<R>);
  }
  // Every record of the kind that loads, in file-name order; files that do not load are
  // skipped. Errors as Files.
  template <NamedRecord R>
  StoreResult<std::vector<R>> List() const;

  // Whether the record's file exists and is not a folder.
  template <NamedRecord R>
  bool Exists(std::string_view name) const {
    StoreResult<std::filesystem::path> file = FileOf(kRecordKind<R>, name);
    return file.ok() && IsFile(*file);
  }
  // Deletes the record's file. Errors: no such record (kNotFound), the removal (kIo).
  template <NamedRecord R>
  StoreStatus Remove(std::string_view name) const {
    StoreResult<std::filesystem::path> file = FileOf(kRecordKind<R>, name);
    return file.ok() ? RemoveFile(*file) : file.status();
  }

  // Whether the initialisation marker exists (and is not a folder).
  bool IsInit() const { return IsFile(PathOfInit()); }

 private:
  template <class R>
  StoreStatus SaveIfAbsent(R& record) const {
    using Kind = std::remove_const_t<R>;
    if (Load<Kind>(RecordName(record)).ok())
      return Refusal(StoreErrc::kAlreadyExists, kRecordKind<Kind>, " already exists, cannot overwrite");
    return Save(record);
  }
  template <class R>
  StoreStatus SaveIfPresent(R& record) const {
    using Kind = std::remove_const_t<R>;
    if (!Exists<Kind>(RecordName(record)))
      return Refusal(StoreErrc::kNotExisting, kRecordKind<Kind>,
                     " doesn't exists, cannot update non-existent object");
    return Save(record);
  }
  template <class R>
  StoreResult<R> Decode(const std::filesystem::path& file) const {
    StoreResult<Json> json = ReadJson(file);
    if (!json.ok()) return json.status();
    return RecordFromJson<R>(*json);
  }

  static StoreStatus Refusal(StoreErrc code, const RecordKind& kind, std::string_view what);
  bool IsFile(const std::filesystem::path& path) const;
  StoreStatus RemoveFile(const std::filesystem::path& file) const;
  // The file of the record called `name`; kBadName when the name cannot be a file name.
  StoreResult<std::filesystem::path> FileOf(const RecordKind& kind, std::string_view name) const;
  std::filesystem::path PathOfInit() const;
  StoreStatus SaveJson(const RecordKind& kind, std::string_view name, const OrderedJson& json) const;
  StoreResult<Json> ReadJson(const std::filesystem::path& file) const;
  StoreResult<std::vector<std::filesystem::path>> FilesIn(const RecordKind& kind) const;

  ConfigDir dir_;
  Sha256Digest key_;
  std::shared_ptr<const RecordMedium> medium_;
};

template <NamedRecord R>
StoreResult<std::vector<R>> RecordStore::List() const {
  StoreResult<std::vector<std::filesystem::path>> files = Files<R>();
  if (!files.ok()) return files.status();
  std::vector<R> records;
  for (const std::filesystem::path& file : *files) {
    StoreResult<R> record = LoadUsingFilename<R>(file);
    if (record.ok()) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace ombrix
