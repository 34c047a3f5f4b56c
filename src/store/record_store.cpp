#include "store/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "core/ids.h"
#include "store/atomic_write.h"
#include "store/record_crypto.h"

namespace ombrix {
namespace {

StoreStatus FileError(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  StoreErrc code = ec == std::errc::no_such_file_or_directory ? StoreErrc::kNotFound : StoreErrc::kIo;
  return {code, std::string(op) + " " + path.string() + ": " + ec.message()};
}

std::error_code LastError() { return {errno, std::generic_category()}; }

// Reads a whole (small) record file. Only regular files are read: opening without
// blocking and checking what was opened keeps a named pipe or a device that someone
// put into a record folder from hanging the reader (and the service's start-up).
StoreResult<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FileError("open", path, LastError());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return StoreStatus(StoreErrc::kIo, "read " + path.filename().string() + ": not a regular file");
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec = LastError();
      ::close(fd);
      return FileError("read", path, ec);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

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

RecordStore::RecordStore(ConfigDir dir, const Sha256Digest& key, StrayFileReport report_stray)
    : dir_(std::move(dir)), key_(key), report_stray_(std::move(report_stray)) {}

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

bool RecordStore::IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

StoreStatus RecordStore::RemoveFile(const std::filesystem::path& file) {
  if (!IsFile(file)) {
    return FileError("remove", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (::unlink(file.c_str()) != 0) return FileError("remove", file, LastError());
  return {};
}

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
    std::string sealed = CryptoMarshal(key_, json);
    if (StoreStatus made = MakeFolders(file->parent_path(), kFolderPerms); !made.ok()) return made;
    return AtomicWrite(*file, sealed, kFilePerms);
  } catch (const std::exception& e) {  // the random source or the cipher failed
    return StoreStatus(StoreErrc::kIo, e.what());
  }
}

StoreResult<Json> RecordStore::ReadJson(const std::filesystem::path& file) const {
  StoreResult<std::string> blob = ReadFile(file);
  if (!blob.ok()) return blob.status();
  return CryptoUnmarshal(key_, *blob);
}

StoreResult<std::vector<std::filesystem::path>> RecordStore::FilesIn(const RecordKind& kind) const {
  std::filesystem::path folder = dir_.root / kind.folder;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string file_name = it->path().filename().string();
    if (file_name.starts_with('.')) continue;  // a temporary file of an interrupted save
    if (kind.naming == FileNaming::kHashedName && !IsHashName(file_name)) continue;
    // A named pipe, a socket, a device or a dangling link is no record, and reading a
    // pipe would block: it is reported and left out.
    if (!it->is_regular_file(type_ec)) {
      if (report_stray_) report_stray_(it->path());
      continue;
    }
    files.push_back(it->path());
  }
  if (ec) return FileError("open", folder, ec);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace ombrix
