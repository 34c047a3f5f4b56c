// Directory listings: the entry record and the parsers that turn one line of a listing
// into an entry. MLSD lines are RFC 3659 fact lines; LIST lines go through a chain that
// knows fact lines, Unix long listings (the shape of `ls -l`, with an ACL "+" marker,
// a "folder" variant and a zero-link-count variant) and MS-DOS/IIS lines.
//
// Times without zone are read in the listing zone; the recent-file form of `ls -l`
// ("Jan  5 12:00") needs the current time to pick its year.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/ftp/ftp_status.h"
#include "remote/ftp/listing_time.h"

namespace ombrix::remote::ftp {

enum class EntryType { kFile = 0, kFolder = 1, kLink = 2 };

// "file", "folder" or "link".
const char* EntryTypeName(EntryType type);

struct Entry {
  std::string name;
  std::string target;  // a link's target, empty otherwise
  EntryType type = EntryType::kFile;
  std::uint64_t size = 0;
  std::chrono::sys_seconds time{};

  bool operator==(const Entry&) const = default;
};

// One MLSD line ("type=file;size=42;modify=20240131235959; data.csv").
Result<Entry> ParseMlsdLine(std::string_view line, const ListingZone& zone);

// One LIST line through the parser chain. Error texts: kErrUnsupportedListLine when no
// parser knows the line; otherwise the error of the parser that claimed it
// (kErrUnsupportedListDate, kErrUnknownEntryType, a bad size or time).
Result<Entry> ParseListLine(std::string_view line, std::chrono::sys_seconds now, const ListingZone& zone);

// A size as FTP servers write it: decimal, or with a "0x", "0o", "0b" or leading "0" base
// prefix. Empty on anything else, including overflow.
std::optional<std::uint64_t> ParseSizeField(std::string_view text);

}  // namespace ombrix::remote::ftp
