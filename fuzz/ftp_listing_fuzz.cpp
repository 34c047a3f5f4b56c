// Fuzzes the listing parsers (MLSD facts, the LIST chain, size fields) with one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/ftp/listing.h"

using namespace ombrix::remote::ftp;

namespace {

void Check(const Result<Entry>& parsed, std::string_view line) {
  if (!parsed.ok()) {
    if (parsed.error().empty()) std::abort();  // a failure always says why
    return;
  }
  const Entry& e = *parsed;
  if (e.type != EntryType::kFile && e.type != EntryType::kFolder && e.type != EntryType::kLink) std::abort();
  // Names and link targets are taken from the line, never invented.
  if (line.find(e.name) == std::string_view::npos) std::abort();
  if (!e.target.empty() && line.find(e.target) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // Fixed clocks: a mid-year day and the last second of a year, to reach both year rules.
  const std::chrono::sys_seconds nows[] = {std::chrono::sys_seconds{std::chrono::seconds{1781913600}},
                                           std::chrono::sys_seconds{std::chrono::seconds{1798761599}}};
  const ListingZone zones[] = {ListingZone::Utc(), ListingZone::FixedOffset(std::chrono::minutes(-330))};
  for (const ListingZone& zone : zones) {
    Check(ParseMlsdLine(line, zone), line);
    for (auto now : nows) Check(ParseListLine(line, now, zone), line);
  }
  (void)ParseSizeField(line);
  return 0;
}
