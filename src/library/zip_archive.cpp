#include "library/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "script/reporting.h"

namespace fs = std::filesystem;

namespace ombrix::library {
namespace {

// Formats whose content is already compressed: deflating them again costs time for nothing.
constexpr std::array<std::string_view, 32> kStoredExtensions = {
    ".7z",  ".avi", ".br",   ".bz2", ".cab", ".docx", ".gif",  ".gz",   ".jar", ".jpeg", ".jpg",
    ".lz",  ".lz4", ".lzma", ".m4v", ".mov", ".mp3",  ".mp4",  ".mpeg", ".mpg", ".png",  ".pptx",
    ".rar", ".sz",  ".tbz2", ".tgz", ".tsz", ".txz",  ".xlsx", ".xz",   ".zip", ".zipx"};

constexpr std::string_view kZipSuffix = ".zip";
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;
constexpr zip_uint32_t kMsDosDirectory = 0x10;

std::string SystemError(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// The (device, inode) pair that identifies a file on this host.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// One archive being built. Entries are recorded first; libzip reads the files when the
// archive is closed, one at a time, so memory does not grow with file sizes.
class ArchiveWriter {
 public:
  ~ArchiveWriter() {
    if (zip_) zip_discard(zip_);
  }

  std::string Open(const fs::path& path) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (zip_) return "";
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = "creating archive " + path.string() + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }

  // Entries added so far.
  std::size_t entries() const { return entries_; }

  std::string AddFolder(const std::string& name, const struct stat& st) {
    zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return LibzipError("adding " + name);
    ++entries_;
    return Describe(index, name, st, ZIP_CM_STORE);
  }

  std::string AddFile(const fs::path& path, const std::string& name, const struct stat& st) {
    // libzip opens the file only when the archive is written; find an unreadable file now
    // so that the error names it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    ::close(fd);
    zip_source_t* source = zip_source_file(zip_, path.c_str(), 0, 0);
    if (!source) return LibzipError("reading " + path.string());
    return AddSource(source, name, st, IsStoredUncompressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }

  std::string AddLink(const fs::path& path, const std::string& name, const struct stat& st) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return "readlink " + path.string() + ": " + ec.message();
    const std::string& text = link_targets_.emplace_back(target.string());
    zip_source_t* source = zip_source_buffer(zip_, text.data(), text.size(), 0);
    if (!source) return LibzipError("adding " + name);
    return AddSource(source, name, st, ZIP_CM_STORE);
  }

  std::string Close(const fs::path& path) {
    if (zip_close(zip_) == 0) {
      zip_ = nullptr;
      return "";
    }
    return LibzipError("writing archive " + path.string());
  }

 private:
  std::string AddSource(zip_source_t* source, const std::string& name, const struct stat& st,
                        zip_int32_t method) {
    zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return LibzipError("adding " + name);
    }
    ++entries_;
    return Describe(index, name, st, method);
  }

  // Compression, modification time and Unix mode of entry `index`.
  std::string Describe(zip_int64_t index, const std::string& name, const struct stat& st,
                       zip_int32_t method) {
    auto at = static_cast<zip_uint64_t>(index);
    zip_uint32_t attributes = static_cast<zip_uint32_t>(st.st_mode) << 16;
    if (S_ISDIR(st.st_mode)) attributes |= kMsDosDirectory;
    bool ok = zip_set_file_compression(zip_, at, method, method == ZIP_CM_DEFLATE ? 9 : 0) == 0 &&
              zip_file_set_mtime(zip_, at, st.st_mtime, 0) == 0 &&
              zip_file_set_external_attributes(zip_, at, 0, ZIP_OPSYS_UNIX, attributes) == 0 &&
              AddExtendedTimestamp(at, st.st_mtime);
    return ok ? "" : LibzipError("adding " + name);
  }

  // DOS times are local and even-second; this field keeps the exact UTC second for
  // readers that know it (Info-ZIP and most others).
  bool AddExtendedTimestamp(zip_uint64_t at, time_t mtime) {
    if (mtime < 0 || mtime > INT32_MAX) return true;
    auto seconds = static_cast<zip_uint32_t>(mtime);
    std::array<zip_uint8_t, 5> data = {
        1,  // only the modification time follows
        static_cast<zip_uint8_t>(seconds), static_cast<zip_uint8_t>(seconds >> 8),
        static_cast<zip_uint8_t>(seconds >> 16), static_cast<zip_uint8_t>(seconds >> 24)};
    return zip_file_extra_field_set(zip_, at, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, data.data(),
                                    data.size(), ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0;
  }

  std::string LibzipError(const std::string& what) const { return what + ": " + zip_strerror(zip_); }

  zip_t* zip_ = nullptr;
  std::size_t entries_ = 0;
  std::deque<std::string> link_targets_;  // buffers that libzip reads at close
};

// Adds `path` (already stat-ed as `st`) and, for a folder, everything below it.
class TreeWalk {
 public:
  TreeWalk(ArchiveWriter& writer, std::optional<FileId> archive) : writer_(writer), archive_(archive) {}

  std::string Add(const fs::path& path, const std::string& name, const struct stat& st) {
    if (archive_ && *archive_ == FileId{st.st_dev, st.st_ino}) return "";
    if (S_ISREG(st.st_mode)) return writer_.AddFile(path, name, st);
    if (S_ISLNK(st.st_mode)) return writer_.AddLink(path, name, st);
    if (!S_ISDIR(st.st_mode)) return "";  // devices, pipes and sockets have no content to keep
    if (!name.empty()) {
      if (std::string error = writer_.AddFolder(name + "/", st); !error.empty()) return error;
    }
    std::vector<std::string> children;
    if (std::string error = List(path, children); !error.empty()) return error;
    const std::string prefix = name.empty() ? name : name + "/";
    for (const std::string& child : children) {
      fs::path child_path = path / child;
      struct stat child_st;
      if (::lstat(child_path.c_str(), &child_st) != 0) return SystemError("lstat", child_path, errno);
      std::string error = Add(child_path, prefix + child, child_st);
      if (!error.empty()) return error;
    }
    return "";
  }

 private:
  static std::string List(const fs::path& folder, std::vector<std::string>& names) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return "open " + folder.string() + ": " + ec.message();
    std::sort(names.begin(), names.end());
    return "";
  }

  ArchiveWriter& writer_;
  std::optional<FileId> archive_;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name the source itself gets in the archive: its last path element.
std::string EntryName(const std::string& source) {
  fs::path path = fs::absolute(fs::path(source)).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

}  // namespace

bool IsStoredUncompressed(std::string_view name) {
  std::string ext = Lower(fs::path(name).extension().string());
  return std::find(kStoredExtensions.begin(), kStoredExtensions.end(), ext) != kStoredExtensions.end();
}

std::string WriteZipArchive(const std::string& source, const std::string& archive) {
  if (!archive.ends_with(kZipSuffix)) {
    return "checking extension: filename must have a .zip extension";
  }
  fs::path archive_path(archive);
  std::error_code ec;
  if (fs::path parent = archive_path.parent_path();
      !parent.empty() && !fs::create_directories(parent, ec) && ec) {
    return "creating folder " + parent.string() + ": " + ec.message();
  }
  struct stat st;
  std::optional<FileId> existing;
  if (::stat(archive.c_str(), &st) == 0) existing = FileId{st.st_dev, st.st_ino};
  // The source itself is followed when it is a link: naming a link means its target.
  if (::stat(source.c_str(), &st) != 0) return SystemError("stat", source, errno);
  ArchiveWriter writer;
  if (std::string error = writer.Open(archive_path); !error.empty()) return error;
  if (std::string error = TreeWalk(writer, existing).Add(source, EntryName(source), st); !error.empty()) {
    return error;
  }
  // libzip would delete the archive file instead of writing an empty one; an existing
  // archive stays as it was (the writer discards the new one).
  if (writer.entries() == 0)
    return "nothing to archive: " + source + " has no file or folder that can be added";
  return writer.Close(archive_path);
}

bool Zip(script::JobContext& job, const std::string& source, const std::string& archive) {
  script::Operation op(job, "ZIP");
  op.With("what", source).With("zipArchive", archive);
  op.Console("~~ ZIP " + source + " -> " + archive);
  std::string error = WriteZipArchive(source, archive);
  if (!error.empty()) return op.Fail(500, error);
  return op.Succeed("archive created");
}

}  // namespace ombrix::library
