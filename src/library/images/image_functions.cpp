#include "library/images/image_functions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/ids.h"
#include "core/unique_fd.h"
#include "library/images/image_codec.h"
#include "script/reporting.h"

namespace ombrix::library {
namespace {

using images::ImageKind;
using images::ImageSize;

constexpr int kDefaultQuality = 75;

struct KindText {
  const char* name;         // "JPEG"
  const char* path_field;   // the record's field for the path
  const char* malformed;    // a header that cannot be read
  const char* not_resized;  // any failure to resample
};

const KindText& TextOf(ImageKind kind) {
  static const KindText jpeg{"JPEG", "jpgFile", "JPEG structure malformed (maybe it's not a JPEG file?)",
                             "could not resample image (maybe it's not a JPEG file?)"};
  static const KindText png{"PNG", "pngFile", "PNG structure malformed (maybe it's not a PNG file?)",
                            "could not resample image (maybe it's not a PNG file?)"};
  return kind == ImageKind::kJpeg ? jpeg : png;
}

// Opens the image for reading; -1 with errno set on failure. A named pipe opens without
// waiting for a writer.
int OpenImage(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The metadata functions' first two steps with their failure reports: opens `path` into
// `fd` and reads the declared size; nullopt after a failure was reported.
std::optional<ImageSize> ReadImageHeader(script::JobContext& job, const script::Operation& op,
                                         const std::string& path, ImageKind kind, UniqueFd& fd) {
  fd.Reset(OpenImage(path));
  if (!fd) {
    job.SetLastError("open " + path + ": " + std::system_category().message(errno));
    op.Console("!! ERROR: [" + path + "] not found");
    op.Record(500, "file not found");
    return std::nullopt;
  }
  auto size = images::ReadHeader(fd.get(), kind);
  if (!size.ok()) {
    job.SetLastError(size.error());
    op.Console(std::string("!! ERROR: ") + TextOf(kind).malformed);
    op.Record(500, TextOf(kind).malformed);
    return std::nullopt;
  }
  return *size;
}

std::string SizeText(ImageSize size) {
  return "Width=" + std::to_string(size.width) + " Height=" + std::to_string(size.height);
}

// The size that fits the box `width` × `height` (0: no limit on that side), keeping the
// aspect ratio; nullopt when the image is smaller than the box on both sides.
std::optional<ImageSize> FitBox(ImageSize size, std::uint64_t width, std::uint64_t height) {
  double rw = width != 0 ? static_cast<double>(size.width) / static_cast<double>(width) : 1.0;
  double rh = height != 0 ? static_cast<double>(size.height) / static_cast<double>(height) : 1.0;
  if (rw < 1 && rh < 1) return std::nullopt;
  // The side with the larger ratio is scaled to the box; as that ratio is at least 1,
  // nothing grows. A limit of 0 there keeps the size the image has.
  auto follow = [](std::int64_t side, std::int64_t from, std::int64_t to) {
    return std::max<std::int64_t>(
        1, std::llround(static_cast<double>(side) * static_cast<double>(to) / static_cast<double>(from)));
  };
  if (rw >= rh) {
    if (width == 0) return size;
    auto w = static_cast<std::int64_t>(width);
    return ImageSize{w, follow(size.height, size.width, w)};
  }
  if (height == 0) return size;
  auto h = static_cast<std::int64_t>(height);
  return ImageSize{follow(size.width, size.height, h), h};
}

std::string WorkFilePath(const std::string& image) {
  return (std::filesystem::path(image).parent_path() / (UUIDv4() + ".jpg")).string();
}

// Both resample functions after their announcement.
bool ResampleInPlace(const script::Operation& op, ImageKind kind, const std::string& path, std::int64_t width,
                     std::int64_t height, int quality) {
  const KindText& text = TextOf(kind);
  auto fail = [&] {
    op.Console(std::string("!! ERROR: ") + text.not_resized);
    op.Record(500, text.not_resized);
    return false;
  };
  std::string work = WorkFilePath(path);
  UniqueFd in(OpenImage(path));
  if (!in) return fail();
  auto size = images::ReadHeader(in.get(), kind);
  if (!size.ok()) return fail();
  std::optional<ImageSize> target =
      FitBox(*size, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  if (!target) return fail();
  UniqueFd out(::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail();
  bool written = images::Resample(in.get(), kind, *target, quality, out.get()).message().empty();
  if (out.Close() != 0) written = false;
  if (!written) {
    ::unlink(work.c_str());
    return fail();
  }
  // A work file that cannot be renamed stays where it is: it holds the finished image.
  if (::rename(work.c_str(), path.c_str()) != 0) return fail();
  std::string done = std::string(text.name) + " image resampled and saved";
  return op.Succeed(done, ":: " + done);
}

}  // namespace

JPEGMeta JPEGMetadata(script::JobContext& job, const std::string& path) {
  script::Operation op(job, "JPEG-METADATA", script::Latency::BeforeStatus);
  op.With("jpgFile", path);
  op.Console("~~ JPEG-METADATA " + path);
  UniqueFd fd;
  std::optional<ImageSize> size = ReadImageHeader(job, op, path, ImageKind::kJpeg, fd);
  if (!size) return {};
  JPEGMeta meta{.Valid = true, .Width = size->width, .Height = size->height, .Exif = {}};
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return meta;
  std::optional<std::string> segment = images::FindExifSegment(fd.get());
  if (segment) {
    if (auto exif = images::DecodeExif(*segment)) meta.Exif = std::move(*exif);
  }
  std::string line = ":: JPEG is valid. " + SizeText(*size) + " HasExif=" + (segment ? "true" : "false");
  op.Succeed(line, line);
  return meta;
}

PNGMeta PNGMetadata(script::JobContext& job, const std::string& path) {
  script::Operation op(job, "PNG-METADATA", script::Latency::BeforeStatus);
  op.With("pngFile", path);
  op.Console("~~ PNG-METADATA " + path);
  UniqueFd fd;
  std::optional<ImageSize> size = ReadImageHeader(job, op, path, ImageKind::kPng, fd);
  if (!size) return {};
  std::string line = ":: PNG is valid. " + SizeText(*size);
  op.Succeed(line, line);
  return {.Valid = true, .Width = size->width, .Height = size->height};
}

bool JPEGResample(script::JobContext& job, const std::string& path, std::int64_t width, std::int64_t height,
                  std::int64_t quality) {
  script::Operation op(job, "JPEG-RESAMPLE", script::Latency::BeforeStatus);
  op.With("jpgFile", path);
  op.Console("~~ JPEG-RESAMPLE " + path + " [W:" + std::to_string(width) + ", H:" + std::to_string(height) +
             ", Q:" + std::to_string(quality) + "]");
  int q = quality >= 1 && quality <= 100 ? static_cast<int>(quality) : kDefaultQuality;
  return ResampleInPlace(op, ImageKind::kJpeg, path, width, height, q);
}

bool PNGResample(script::JobContext& job, const std::string& path, std::int64_t width, std::int64_t height) {
  script::Operation op(job, "PNG-RESAMPLE", script::Latency::BeforeStatus);
  op.With("pngFile", path);
  op.Console("~~ PNG-RESAMPLE " + path + " [W:" + std::to_string(width) + ", H:" + std::to_string(height) +
             "]");
  return ResampleInPlace(op, ImageKind::kPng, path, width, height, kDefaultQuality);
}

}  // namespace ombrix::library
