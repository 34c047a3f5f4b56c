// Content-based file-type detection: the first bytes of a file are compared with the
// well-known signatures (magic numbers) of common image, video, audio, archive,
// document, font and executable formats.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::library {

// How many leading bytes the detection reads.
inline constexpr std::size_t kFileTypeHeaderSize = 261;

// The MIME type whose signature `header` (a file's first bytes) carries, or "unknown".
std::string DetectFileType(std::string_view header);

// The script function FileType: DetectFileType of the file's first bytes; "unknown"
// when the file cannot be opened or read, is empty, or carries no known signature.
std::string FileType(const std::string& path);

}  // namespace ombrix::library
