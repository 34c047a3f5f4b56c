/*
 * Extracts the data port, and for PASV also the host, from the text of a passive-mode reply. Both
 * parsers locate the outermost delimiters first, then pass each number through one strict decimal
 * helper that enforces its upper limit, so signs, letters and empty fields end in the parser's own
 * error.
 */
#include "remote/ftp/passive.h"

#include <optional>
#include <string>
#include <vector>

namespace ombrix::remote::ftp {
namespace {

// A decimal number of at most `max`, surrounding spaces allowed.
std::optional<int> SmallNumber(std::string_view s, int max) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Five digits are enough for 65535 and keep n at 99999 or less, so the sum cannot overflow
  // before the check against max.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

Result<int> ParseEpsvReply(std::string_view text) {
  std::size_t start = text.find("|||");
  std::size_t end = text.rfind('|');
  // The last bar must lie beyond the opening three; in a bare "|||" it is one of them, and the
  // length computed below would wrap around.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 3) {
    return Status(kErrInvalidEpsv);
  }
  std::optional<int> port = SmallNumber(text.substr(start + 3, end - start - 3), 65535);
  if (!port || *port == 0) return Status(kErrInvalidEpsv);
  return *port;
}

Result<HostPort> ParsePasvReply(std::string_view text) {
  std::size_t start = text.find('(');
  std::size_t end = text.rfind(')');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    return Status(kErrInvalidPasv);
  }
  std::vector<std::string_view> parts;
  std::string_view inner = text.substr(start + 1, end - start - 1);
  for (;;) {
    std::size_t comma = inner.find(',');
    // Without a further comma the count is npos and substr takes the rest, so the final number is
    // stored before the loop ends.
    parts.push_back(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  // Fields after the sixth are ignored.
  if (parts.size() < 6) return Status(kErrInvalidPasv);
  HostPort out;
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<int> octet = SmallNumber(parts[i], 255);
    if (!octet) return Status(kErrInvalidPasv);
    // Printing the parsed number drops spaces and leading zeros: " 010" becomes "10".
    out.host += (i > 0 ? "." : "") + std::to_string(*octet);
  }
  std::optional<int> high = SmallNumber(parts[4], 255), low = SmallNumber(parts[5], 255);
  if (!high || !low) return Status(kErrInvalidPasv);
  // Both bytes are at most 255, so the result cannot exceed 255 * 256 + 255 = 65535.
  out.port = std::to_string(*high * 256 + *low);
  return out;
}

}  // namespace ombrix::remote::ftp
