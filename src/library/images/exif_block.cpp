/*
 * Pulls the EXIF block out of a JPEG byte stream with libexif and turns it into JSON values keyed
 * by tag name. FindExifSegment feeds the descriptor to an ExifLoader piece by piece and returns a
 * copy of the payload. DecodeExif parses such a string and walks its folders with AddFolder, which
 * calls Value per entry and, through it, Number per element. The two steps share no state, only
 * the string passed between them.
 */
#include "library/images/exif_block.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/crypto.h"

namespace ombrix::library::images {
namespace {

// Six bytes with two NULs among them, hence the comparison by memcmp and sizeof instead of as a C
// string.
constexpr char kExifHeader[] = {'E', 'x', 'i', 'f', '\0', '\0'};

struct LoaderUnref {
  void operator()(ExifLoader* loader) const { exif_loader_unref(loader); }
};
struct DataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// Eight bytes are the least a TIFF header takes: the byte-order mark, the number 42 in that order
// and a four-byte offset to the first folder.
bool HasTiffHeader(const std::string& tiff) {
  // The explicit length of 4 keeps the NUL inside each literal; without it the string would end
  // there.
  return tiff.size() >= 8 && (tiff.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                              tiff.compare(0, 4, std::string("MM\0*", 4)) == 0);
}

// One value of `format` at `p`.
OrderedJson Number(ExifFormat format, const unsigned char* p, ExifByteOrder order) {
  // JSON has no infinity or NaN, so a zero denominator becomes null: 1/200 gives 0.005, 0/0 gives
  // null.
  auto quotient = [](double num, double den) {
    return den == 0 ? OrderedJson(nullptr) : OrderedJson(num / den);
  };
  // Reads one element without a length check, so the caller must make sure that the format's full
  // width is present at `p`.
  switch (format) {
    case EXIF_FORMAT_BYTE:
    case EXIF_FORMAT_UNDEFINED:
      return *p;
    case EXIF_FORMAT_SBYTE:
      return static_cast<signed char>(*p);
    case EXIF_FORMAT_SHORT:
      return exif_get_short(p, order);
    case EXIF_FORMAT_SSHORT:
      return exif_get_sshort(p, order);
    case EXIF_FORMAT_LONG:
      return exif_get_long(p, order);
    case EXIF_FORMAT_SLONG:
      return exif_get_slong(p, order);
    case EXIF_FORMAT_RATIONAL: {
      ExifRational r = exif_get_rational(p, order);
      return quotient(r.numerator, r.denominator);
    }
    case EXIF_FORMAT_SRATIONAL: {
      ExifSRational r = exif_get_srational(p, order);
      return quotient(r.numerator, r.denominator);
    }
    case EXIF_FORMAT_FLOAT: {
      ExifLong bits = exif_get_long(p, order);
      float f = 0;
      // The byte order is already undone; memcpy reinterprets the 32 bits without breaking the
      // aliasing rules.
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    // Eight bytes are read as two 32-bit halves: in Motorola order the high half is at p and the
    // low one at p + 4, in Intel order the other way round.
    case EXIF_FORMAT_DOUBLE: {
      // Stored in the block's byte order like the other formats.
      std::uint64_t high = exif_get_long(p + (order == EXIF_BYTE_ORDER_MOTOROLA ? 0 : 4), order);
      std::uint64_t low = exif_get_long(p + (order == EXIF_BYTE_ORDER_MOTOROLA ? 4 : 0), order);
      std::uint64_t bits = high << 32 | low;
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default:
      return nullptr;
  }
}

OrderedJson Value(const ExifEntry& entry, ExifByteOrder order) {
  if (entry.data == nullptr) return nullptr;
  if (entry.format == EXIF_FORMAT_ASCII) {
    const char* text = reinterpret_cast<const char*>(entry.data);
    // The text need not end in a NUL, so the entry's size bounds the search for one.
    return std::string(text, strnlen(text, entry.size));
  }
  std::size_t width = exif_format_get_size(entry.format);
  // A format without a known width would make the next line divide by zero.
  if (width == 0) return nullptr;
  // The smaller of the declared count and what the data holds bounds the reads: SHORT is 2 bytes
  // wide, so 4 components in 6 bytes give 3 values.
  std::size_t count = std::min<std::size_t>(entry.components, entry.size / width);
  if (count == 1) return Number(entry.format, entry.data, order);
  OrderedJson values = OrderedJson::array();
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(Number(entry.format, entry.data + i * width, order));
  return values;
}

void AddFolder(const ExifData& data, ExifIfd ifd, OrderedJson& into) {
  const ExifContent* content = data.ifd[ifd];
  if (content == nullptr) return;
  // The getter takes a non-const pointer, hence the cast.
  ExifByteOrder order = exif_data_get_byte_order(const_cast<ExifData*>(&data));
  for (unsigned i = 0; i < content->count; ++i) {
    const ExifEntry* entry = content->entries[i];
    const char* name = entry ? exif_tag_get_name_in_ifd(entry->tag, ifd) : nullptr;
    if (name == nullptr || into.contains(name)) continue;
    into[name] = Value(*entry, order);
  }
}

}  // namespace

std::optional<std::string> FindExifSegment(int fd) {
  std::unique_ptr<ExifLoader, LoaderUnref> loader(exif_loader_new());
  if (!loader) return std::nullopt;
  std::vector<unsigned char> buffer(64 * 1024);
  std::size_t total = 0;
  bool wants_more = true;
  // The limit is tested before each read, so the last one may pass it by less than one buffer.
  while (wants_more && total < kExifSearchLimit) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    // Zero means the loader needs no more input, which ends the loop without reading the rest of
    // the file.
    wants_more = exif_loader_write(loader.get(), buffer.data(), static_cast<unsigned>(n)) != 0;
  }
  const unsigned char* data = nullptr;
  unsigned int size = 0;
  exif_loader_get_buf(loader.get(), &data, &size);
  // The loader keeps as many bytes as the segment's length field counts, from after that
  // field: the length counts its own two bytes as well, so the last two belong to the
  // next segment.
  if (data == nullptr || size <= 2) return std::nullopt;
  // The bytes belong to the loader, so they are copied before it is released on return.
  return std::string(reinterpret_cast<const char*>(data), size - 2);
}

std::optional<ExifRecord> DecodeExif(const std::string& segment) {
  std::string tiff = segment;
  if (tiff.size() >= sizeof kExifHeader && std::memcmp(tiff.data(), kExifHeader, sizeof kExifHeader) == 0) {
    tiff.erase(0, sizeof kExifHeader);
  }
  if (!HasTiffHeader(tiff)) return std::nullopt;
  std::unique_ptr<ExifData, DataUnref> data(exif_data_new());
  if (!data) return std::nullopt;
  // Report what the file holds: no tags added or corrected, the maker note untouched.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(data.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  // libexif expects the header in front, so it is put back exactly once, whether or not the
  // segment came with it.
  std::string with_header = std::string(kExifHeader, sizeof kExifHeader) + tiff;
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(with_header.data()),
                      static_cast<unsigned>(with_header.size()));
  ExifRecord record;
  record.Raw = Base64Encode(tiff);
  // The order decides which of two equal names wins, as AddFolder skips a name already present.
  for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY}) {
    AddFolder(*data, ifd, record.Tags);
  }
  // Kept in its own object because IFD1 repeats names of IFD0, such as XResolution, which would
  // otherwise be skipped.
  AddFolder(*data, EXIF_IFD_1, record.Thumbnail);
  return record;
}

}  // namespace ombrix::library::images
