/*
 * Cuts a byte stream into lines and builds numbered replies from them. The reader keeps unread
 * bytes between calls and asks its source for more only when the buffer holds no complete line.
 * The assembler takes one line at a time, remembers whether a multi-line reply is open, and hands
 * the finished reply over once, starting afresh afterwards. Both enforce a size limit, so a peer
 * that never ends a line or a reply cannot make them grow without bound.
 */
#include "remote/ftp/reply.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ombrix::remote::ftp {
namespace {

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// The code of a line "DDD", "DDD text" or "DDD-text"; `continued` tells the hyphen form.
std::optional<int> CodeOf(std::string_view line, bool& continued) {
  // `continued` is written only once the three digits have passed, so callers initialise it
  // themselves.
  if (line.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  if (line[0] == '0') return std::nullopt;  // codes run from 100 to 999
  continued = false;
  if (line.size() > 3) {
    if (line[3] == '-') {
      continued = true;
    } else if (line[3] != ' ') {
      return std::nullopt;
    }
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string_view TextAfterCode(std::string_view line) { return line.size() > 4 ? line.substr(4) : ""; }

std::string Printable(std::string_view line) {
  std::string out;
  // Keeps quoted server text short and on one line: at most 80 bytes, with control and non-ASCII
  // bytes shown as "?".
  for (char c : line.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

Status ReplyError(const Reply& reply) { return Status(CodeText(reply.code) + " " + reply.text, reply.code); }

Result<bool> ReplyAssembler::Feed(std::string_view line) {
  bool continued = false;
  if (!started_) {
    std::optional<int> code = CodeOf(line, continued);
    if (!code) return Status("malformed reply from server: \"" + Printable(line) + "\"");
    reply_.code = *code;
    reply_.text = std::string(TextAfterCode(line));
    started_ = continued;
    return !continued;
  }
  // The extra 1 is the newline joined in below. The test comes before the append, and the
  // assembler is reset on failure so that no half-built reply leaks into the next one.
  if (reply_.text.size() + line.size() + 1 > kMaxReplyBytes) {
    *this = ReplyAssembler();
    return Status("reply from server longer than 16 MiB");
  }
  // Inside a multi-line reply only a line with the same code ends or extends it as a
  // reply line; anything else is text, kept whole.
  std::optional<int> code = CodeOf(line, continued);
  reply_.text += '\n';
  // A bare code such as "226" without a separator does not end an open reply; it is kept as text.
  // A line "226-more" loses its prefix but leaves the reply open.
  if (code && *code == reply_.code && line.size() > 3) {
    reply_.text += TextAfterCode(line);
    if (!continued) started_ = false;
    return !started_;
  }
  reply_.text += line;
  return false;
}

Reply ReplyAssembler::Take() {
  Reply out = std::move(reply_);
  *this = ReplyAssembler();
  return out;
}

LineReader::LineReader(Source source, std::size_t max_line, std::string what)
    : source_(std::move(source)), max_line_(max_line), what_(std::move(what)) {}

Result<std::optional<std::string>> LineReader::ReadLine() {
  // Marks how far the search for a newline has come, so that bytes already searched are not
  // searched again after each read.
  std::size_t scanned = start_;
  for (;;) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto newline = std::find(first, last, '\n');
    if (newline != last) {
      std::size_t stop = static_cast<std::size_t>(newline - buffer_.begin());
      std::size_t length = stop - start_;
      if (length > 0 && buffer_[stop - 1] == '\r') --length;
      // Checked after the "\r" is dropped, so the limit applies to the line's content alone.
      if (length > max_line_) return Status(what_ + " longer than " + std::to_string(max_line_) + " bytes");
      std::string line(buffer_.data() + start_, length);
      start_ = stop + 1;
      return std::optional<std::string>(std::move(line));
    }
    scanned = end_;
    // One byte of slack allows for a "\r" whose "\n" has not arrived: with a limit of 10, 11
    // buffered bytes may still be a valid line.
    if (end_ - start_ > max_line_ + 1) {
      return Status(what_ + " longer than " + std::to_string(max_line_) + " bytes");
    }
    if (eof_) {
      // End of stream with nothing buffered is the normal end. Leftover bytes are returned as a
      // last line first, and the next call then lands here.
      if (start_ == end_) return std::optional<std::string>();
      std::string line(buffer_.data() + start_, end_ - start_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = end_;
      return std::optional<std::string>(std::move(line));
    }
    // Make room: move the partial line to the front, then grow to one read chunk free.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      // The search mark is an index into the buffer and must move with the data.
      scanned -= start_;
      start_ = 0;
    }
    // The check above leaves at most max_line_ + 1 bytes pending, so the buffer needs no more than
    // that plus one chunk.
    if (buffer_.size() - end_ < kReadChunk) buffer_.resize(end_ + kReadChunk);
    IoResult r = source_(std::span<char>(buffer_.data() + end_, kReadChunk));
    if (!r.ok()) return Status(r.error);
    // Not returned at once: the loop runs again so that an unterminated last line is still
    // delivered.
    if (r.bytes == 0) eof_ = true;
    end_ += r.bytes;
  }
}

}  // namespace ombrix::remote::ftp
