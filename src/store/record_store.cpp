#include "store/record_store.h"

#include <exception>
#include <utility>

#include "core/ids.h"
#include "store/record_crypto.h"

namespace ombrix {
namespace {

// A plain name becomes a file name only if it cannot reach outside the folder.
// Names starting with a point are kept for temporary files of interrupted saves.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Whether `name` has the form of a Sha256str. Anything else in a hash-named folder (such
// as a temporary file left by a crash during a save) is not a record of the kind.
bool IsHashName(std::string_view name) {
  return name.size() == 44 && name.back() == '=' &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == 43;
}

}  // namespace

RecordStore::RecordStore(ConfigDir dir, const Sha256Digest& key, StrayFileReport report_stray,
                         std::shared_ptr<const RecordMedium> medium)
    : dir_(std::move(dir)),
      key_(key),
      medium_(medium ? std::move(medium) : std::make_shared<RecordFiles>(std::move(report_stray))) {}

StoreStatus RecordStore::Save(CronJob& job) const {
  // Encoded before the ID is assigned, so a new entry's file holds an empty ID; Load
  // takes the ID from the file name, which names the entry whatever the file holds.
  OrderedJson json = RecordToJson(job);
  if (job.ID.empty()) job.ID = Sha256str(ShortUID());
  return SaveJson(kRecordKind<CronJob>, job.ID, json);
}

StoreStatus RecordStore::Save(const InitObj& init) const {
  return SaveJson(kRecordKind<InitObj>, {}, RecordToJson(init));
}

StoreStatus RecordStore::Refusal(StoreErrc code, const RecordKind& kind, std::string_view what) {
  return {code, std::string(kind.label) + std::string(what)};
}

bool RecordStore::IsFile(const std::filesystem::path& path) const { return medium_->Exists(path); }

StoreStatus RecordStore::RemoveFile(const std::filesystem::path& file) const { return medium_->Remove(file); }

StoreResult<std::filesystem::path> RecordStore::FileOf(const RecordKind& kind, std::string_view name) const {
  std::filesystem::path folder = dir_.root / kind.folder;
  switch (kind.naming) {
    case FileNaming::kHashedName:
      return folder / Sha256str(name);
    case FileNaming::kFixed:
      return folder / kind.fixed_name;
    case FileNaming::kPlainName:
      break;
  }
  if (!IsPlainFileName(name) || name.size() > kMaxPlainNameBytes) {
    return StoreStatus(StoreErrc::kBadName,
                       std::string(kind.label) + " ID [" + std::string(name) + "] is not a valid file name");
  }
  return folder / name;
}

std::filesystem::path RecordStore::PathOfInit() const { return *FileOf(kRecordKind<InitObj>, {}); }

StoreStatus RecordStore::SaveJson(const RecordKind& kind, std::string_view name,
                                  const OrderedJson& json) const {
  StoreResult<std::filesystem::path> file = FileOf(kind, name);
  if (!file.ok()) return file.status();
  try {
    return medium_->Write(*file, CryptoMarshal(key_, json));
  } catch (const std::exception& e) {  // the random source or the cipher failed
    return StoreStatus(StoreErrc::kIo, e.what());
  }
}

StoreResult<Json> RecordStore::ReadJson(const std::filesystem::path& file) const {
  StoreResult<std::string> blob = medium_->Read(file);
  if (!blob.ok()) return blob.status();
  return CryptoUnmarshal(key_, *blob);
}

StoreResult<std::vector<std::filesystem::path>> RecordStore::FilesIn(const RecordKind& kind) const {
  return medium_->List(dir_.root / kind.folder, [&kind](std::string_view file_name) {
    if (file_name.starts_with('.')) return false;  // a temporary file of an interrupted save
    return kind.naming != FileNaming::kHashedName || IsHashName(file_name);
  });
}

}  // namespace ombrix
