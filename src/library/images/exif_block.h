// The EXIF data of a JPEG file on libexif: the raw block of its APP1 segment and the
// tags decoded from the TIFF structure in it, by name.
//
// Values as scripts see them: ASCII tags are text (up to the first NUL); every other
// format is a number when the tag holds one value and an array of numbers otherwise
// (bytes of UNDEFINED tags included); rationals are quotients, null when the denominator
// is 0. Tags that libexif does not know for their folder (IFD) are left out; the
// MakerNote is kept as its bytes and not interpreted.
//
// Thread-safety: every function may be called from any thread at the same time.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace ombrix::library::images {

// How much of a file is searched for the EXIF segment; it stands among the first
// segments of a JPEG file, after at most a few other application segments.
inline constexpr std::size_t kExifSearchLimit = 16 * 1024 * 1024;

struct ExifRecord {
  // The TIFF structure as stored (from its byte-order mark on, without the "Exif\0\0"
  // header of the segment) in base64; empty when the file has none.
  std::string Raw;
  // The primary image's tags (IFD0, then its Exif, GPS and Interoperability folders;
  // the first of two equal names is kept): {"Make": "Canon", "Orientation": 1, ...}.
  OrderedJson Tags = OrderedJson::object();
  // The tags of the embedded thumbnail's folder (IFD1).
  OrderedJson Thumbnail = OrderedJson::object();
};

// The segment payload of the first EXIF block of the JPEG file at `fd`, read from the
// descriptor's current offset; nullopt when there is none (or reading fails).
std::optional<std::string> FindExifSegment(int fd);

// Decodes a segment payload; nullopt when it holds no readable TIFF structure.
std::optional<ExifRecord> DecodeExif(const std::string& segment);

}  // namespace ombrix::library::images
