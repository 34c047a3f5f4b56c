// JPEG and PNG decoding, Lanczos-3 downscaling and encoding on libvips.
//
// Every call works on an open file descriptor (which it leaves open) and reads it
// through libvips' own source object, so the file is opened once by the caller and the
// caller's open error is the one reported. libvips is started once per process, on first
// use, with its operation cache off (nothing outlives a call) and with loaders that fail
// on truncated or corrupt data rather than padding the missing pixels.
//
// Decompression bombs: the declared size is read from the header alone (libvips loads
// lazily) and Resample refuses an image above kMaxPixels before any pixel is decoded.
//
// Thread-safety: every function may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace ombrix::library::images {

enum class ImageKind { kJpeg, kPng };

// Pixel budget of Resample: width × height at most this (128 megapixels).
inline constexpr std::int64_t kMaxPixels = 128'000'000;

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Why an image could not be read or written: libvips' own text.
class CodecError {
 public:
  CodecError() = default;
  explicit CodecError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The declared size of the image of `kind` at `fd`, read from its header only (from the
// start of the file, whatever the descriptor's offset).
ResultOr<ImageSize, CodecError> ReadHeader(int fd, ImageKind kind);

// Decodes the image of `kind` at `fd`, scales it to exactly `target` with a Lanczos-3
// kernel and encodes it into `out_fd` as the same kind (JPEG at `quality`, 1 to 100; PNG
// at the default compression). Pixel layout as stored: EXIF orientation is not applied.
// Metadata (EXIF, ICC profile) is carried over. For JPEG the decoder may shrink by a
// power of two on load (in the DCT) while leaving at least a factor of two to the
// Lanczos-3 step. An empty error means success.
// Refuses an image above kMaxPixels before decoding it.
// REQUIRES: target.width and target.height at least 1.
CodecError Resample(int fd, ImageKind kind, ImageSize target, int quality, int out_fd);

}  // namespace ombrix::library::images
