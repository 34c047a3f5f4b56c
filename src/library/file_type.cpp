/*
 * Names a file's format from its content: FileType reads up to 261 leading bytes and hands them to
 * DetectFileType, which walks a constant table of signatures and returns the MIME type of the
 * first row whose two conditions both hold. DetectFileType works on memory alone, so it also
 * serves callers that already hold the bytes. A failed open, a failed read, an empty file and an
 * unmatched header all give the same text, "unknown", so a caller cannot tell them apart.
 */
#include "library/file_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

namespace ombrix::library {
namespace {

using namespace std::string_view_literals;

// A run of bytes at a fixed offset, or anywhere in the header.
constexpr std::size_t kAnywhere = std::numeric_limits<std::size_t>::max();
// The runs in the table are literals with the sv suffix, which keeps zero bytes as part of the
// length. Without it "MM\0*" would end at its first zero and match any content that starts with
// "MM".
struct Magic {
  std::size_t offset = 0;
  std::string_view bytes;  // empty: no condition
};

// A format is recognised when both of its byte runs are present.
struct Signature {
  std::string_view mime;
  Magic first;
  // Rows that need one run only leave this as {}, which holds for every header.
  Magic second;
};

bool Carries(std::string_view header, const Magic& magic) {
  if (magic.bytes.empty()) return true;
  // This has to be tested before the offset comparison: taken as an offset, kAnywhere lies beyond
  // any header and the run would never be found.
  if (magic.offset == kAnywhere) return header.find(magic.bytes) != std::string_view::npos;
  // The size is compared first because substr throws std::out_of_range for an offset past the end.
  // A header that stops inside the run does not match: with 10 bytes, "WEBP" at offset 8 is
  // compared with the 2 bytes left and fails.
  return magic.offset <= header.size() && header.substr(magic.offset).starts_with(magic.bytes);
}

// The first matching row wins, so a format that refines another's signature (a RIFF or
// zip subtype, Canon raw within TIFF) comes before it.
constexpr auto kSignatures = std::to_array<Signature>({
    // images
    {"image/jpeg", {0, "\xFF\xD8\xFF"sv}, {}},
    {"image/png", {0, "\x89PNG\r\n\x1A\n"sv}, {}},
    {"image/gif", {0, "GIF87a"sv}, {}},
    {"image/gif", {0, "GIF89a"sv}, {}},
    {"image/webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"image/x-canon-cr2", {0, "II*\0"sv}, {8, "CR"sv}},
    {"image/tiff", {0, "II*\0"sv}, {}},
    {"image/tiff", {0, "MM\0*"sv}, {}},
    {"image/bmp", {0, "BM"sv}, {6, "\0\0\0\0"sv}},  // the reserved fields are zero
    {"image/x-icon", {0, "\0\0\1\0"sv}, {}},
    {"image/vnd.adobe.photoshop", {0, "8BPS"sv}, {}},
    {"image/heif", {4, "ftypheic"sv}, {}},
    {"image/heif", {4, "ftypheix"sv}, {}},
    {"image/heif", {4, "ftypmif1"sv}, {}},
    {"image/avif", {4, "ftypavif"sv}, {}},
    {"image/jp2", {0, "\0\0\0\x0CjP  \r\n\x87\n"sv}, {}},
    {"image/jxl", {0, "\0\0\0\x0CJXL \r\n\x87\n"sv}, {}},
    {"image/jxl", {0, "\xFF\x0A"sv}, {}},
    {"image/vnd.ms-photo", {0, "II\xBC"sv}, {}},
    // video
    {"video/mp4", {4, "ftypisom"sv}, {}},
    {"video/mp4", {4, "ftypiso2"sv}, {}},
    {"video/mp4", {4, "ftypmp41"sv}, {}},
    {"video/mp4", {4, "ftypmp42"sv}, {}},
    {"video/mp4", {4, "ftypavc1"sv}, {}},
    {"video/mp4", {4, "ftypdash"sv}, {}},
    {"video/x-m4v", {4, "ftypM4V "sv}, {}},
    {"video/quicktime", {4, "ftypqt  "sv}, {}},
    {"video/quicktime", {4, "moov"sv}, {}},
    {"video/3gpp", {4, "ftyp3gp"sv}, {}},
    {"video/webm", {0, "\x1A\x45\xDF\xA3"sv}, {kAnywhere, "webm"sv}},
    {"video/x-matroska", {0, "\x1A\x45\xDF\xA3"sv}, {kAnywhere, "matroska"sv}},
    {"video/x-msvideo", {0, "RIFF"sv}, {8, "AVI "sv}},
    {"video/x-flv", {0, "FLV\x01"sv}, {}},
    {"video/mpeg", {0, "\0\0\x01\xBA"sv}, {}},
    {"video/mpeg", {0, "\0\0\x01\xB3"sv}, {}},
    {"video/x-ms-wmv", {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv}, {}},
    // audio
    {"audio/x-m4a", {4, "ftypM4A "sv}, {}},
    {"audio/mpeg", {0, "ID3"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xFB"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xF3"sv}, {}},
    {"audio/mpeg", {0, "\xFF\xF2"sv}, {}},
    {"audio/aac", {0, "\xFF\xF1"sv}, {}},
    {"audio/aac", {0, "\xFF\xF9"sv}, {}},
    {"audio/flac", {0, "fLaC"sv}, {}},
    {"audio/ogg", {0, "OggS"sv}, {}},
    {"audio/x-wav", {0, "RIFF"sv}, {8, "WAVE"sv}},
    {"audio/x-aiff", {0, "FORM"sv}, {8, "AIFF"sv}},
    {"audio/midi", {0, "MThd"sv}, {}},
    {"audio/amr", {0, "#!AMR"sv}, {}},
    // documents (the zip-based ones name their first member at offset 30)
    {"application/pdf", {0, "%PDF"sv}, {}},
    {"application/rtf", {0, "{\\rtf"sv}, {}},
    {"application/postscript", {0, "%!PS"sv}, {}},
    {"application/epub+zip", {0, "PK\x03\x04"sv}, {30, "mimetypeapplication/epub+zip"sv}},
    {"application/vnd.oasis.opendocument.text",
     {0, "PK\x03\x04"sv},
     {30, "mimetypeapplication/vnd.oasis.opendocument.text"sv}},
    {"application/vnd.oasis.opendocument.spreadsheet",
     {0, "PK\x03\x04"sv},
     {30, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet"sv}},
    {"application/vnd.oasis.opendocument.presentation",
     {0, "PK\x03\x04"sv},
     {30, "mimetypeapplication/vnd.oasis.opendocument.presentation"sv}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     {0, "PK\x03\x04"sv},
     {30, "word/"sv}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {0, "PK\x03\x04"sv}, {30, "xl/"sv}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     {0, "PK\x03\x04"sv},
     {30, "ppt/"sv}},
    {"application/x-ole-storage", {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}, {}},
    {"application/vnd.sqlite3", {0, "SQLite format 3\0"sv}, {}},
    // archives
    {"application/zip", {0, "PK\x03\x04"sv}, {}},
    {"application/zip", {0, "PK\x05\x06"sv}, {}},
    {"application/zip", {0, "PK\x07\x08"sv}, {}},
    {"application/x-rar-compressed", {0, "Rar!\x1A\x07"sv}, {}},
    {"application/x-7z-compressed", {0, "7z\xBC\xAF\x27\x1C"sv}, {}},
    {"application/gzip", {0, "\x1F\x8B"sv}, {}},
    {"application/x-bzip2", {0, "BZh"sv}, {}},
    {"application/x-xz", {0, "\xFD\x37zXZ\0"sv}, {}},
    {"application/zstd", {0, "\x28\xB5\x2F\xFD"sv}, {}},
    {"application/x-lz4", {0, "\x04\x22\x4D\x18"sv}, {}},
    {"application/x-lzip", {0, "LZIP"sv}, {}},
    {"application/x-compress", {0, "\x1F\x9D"sv}, {}},
    {"application/vnd.ms-cab-compressed", {0, "MSCF"sv}, {}},
    {"application/vnd.debian.binary-package", {0, "!<arch>\ndebian-binary"sv}, {}},
    {"application/x-unix-archive", {0, "!<arch>\n"sv}, {}},
    {"application/x-rpm", {0, "\xED\xAB\xEE\xDB"sv}, {}},
    // POSIX tar: "ustar" at 257 reaches one byte past the header; its first four bytes fit.
    {"application/x-tar", {257, "usta"sv}, {}},
    // fonts
    {"font/woff", {0, "wOFF"sv}, {}},
    {"font/woff2", {0, "wOF2"sv}, {}},
    {"font/ttf", {0, "\0\1\0\0\0"sv}, {}},
    {"font/otf", {0, "OTTO"sv}, {}},
    {"font/collection", {0, "ttcf"sv}, {}},
    {"application/vnd.ms-fontobject", {34, "LP"sv}, {8, "\x02\0\x01"sv}},
    {"application/vnd.ms-fontobject", {34, "LP"sv}, {8, "\x01\0\0"sv}},
    {"application/vnd.ms-fontobject", {34, "LP"sv}, {8, "\x02\0\x02"sv}},
    // executables
    {"application/x-executable", {0, "\x7F\x45LF"sv}, {}},
    {"application/vnd.microsoft.portable-executable", {0, "MZ"sv}, {kAnywhere, "PE\0\0"sv}},
    {"application/x-mach-binary", {0, "\xFE\xED\xFA\xCE"sv}, {}},
    {"application/x-mach-binary", {0, "\xFE\xED\xFA\xCF"sv}, {}},
    {"application/x-mach-binary", {0, "\xCE\xFA\xED\xFE"sv}, {}},
    {"application/x-mach-binary", {0, "\xCF\xFA\xED\xFE"sv}, {}},
    {"application/wasm", {0, "\0asm"sv}, {}},
    {"application/vnd.android.dex", {0, "dex\n"sv}, {}},
    {"application/x-shockwave-flash", {0, "FWS"sv}, {}},
    {"application/x-shockwave-flash", {0, "CWS"sv}, {}},
});

}  // namespace

std::string DetectFileType(std::string_view header) {
  // A longer buffer gives the same answer as the file it came from, since the kAnywhere rows
  // search no further than FileType reads. A four-byte run such as "PE\0\0" is therefore found up
  // to offset 257, where it ends with the last byte.
  header = header.substr(0, kFileTypeHeaderSize);
  for (const Signature& s : kSignatures) {
    // A header with "RIFF" at 0 and "WAVE" at 8 passes the first condition of the WebP and AVI
    // rows, fails their second and stops at audio/x-wav. In the same way a zip whose first member
    // is "word/document.xml" stops at the word-processing row, while one whose first member fits
    // no subtype row goes on to application/zip.
    if (Carries(header, s.first) && Carries(header, s.second)) return std::string(s.mime);
  }
  return "unknown";
}

std::string FileType(const std::string& path) {
  // c_str() ends at the first zero byte for the system call, so "a.txt" followed by a zero and
  // ".png" would open a.txt, a different file from the one named.
  if (path.find('\0') != std::string::npos) return "unknown";
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO that nobody writes to;
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unknown";
  std::string header(kFileTypeHeaderSize, '\0');
  std::size_t got = 0;
  // One read may deliver less than was asked for, so reading goes on until the header is full or
  // the file ends.
  while (got < header.size()) {
    ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Dropping the bytes already read leaves an empty header, which becomes "unknown" below.
    if (n < 0) got = 0;  // a read error tells nothing about the content
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The unread rest of the buffer is still zeros and must go before detection: a two-byte file
  // "BM" would otherwise show four zero bytes at offset 6 and pass as image/bmp.
  header.resize(got);
  return header.empty() ? "unknown" : DetectFileType(header);
}

}  // namespace ombrix::library
