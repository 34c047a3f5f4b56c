// Reading the FTP control connection: lines, and replies assembled from them (RFC 959
// section 4.2). A reply is one line "CODE text", or a first line "CODE-text", any lines,
// and a last line "CODE text" with the same code. The reply text joins the lines with
// "\n"; lines that carry the reply's code lose the code and its separator.
// Thread-safety: one reader per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/ftp/ftp_status.h"
#include "remote/io/streams.h"

namespace ombrix::remote::ftp {

struct Reply {
  int code = 0;
  std::string text;
};

// The error for a reply with an unexpected code: "CODE text", carrying the code.
Status ReplyError(const Reply& reply);

// Builds one reply from the lines fed to it.
class ReplyAssembler {
 public:
  // The longest reply text kept; longer replies fail rather than grow without bound.
  static constexpr std::size_t kMaxReplyBytes = 16 << 20;

  // Feeds one line without its line end. True when the reply is complete (then Take()
  // it); an error when the first line is not a reply line or the reply grows too long.
  Result<bool> Feed(std::string_view line);
  // REQUIRES: the last Feed() returned true. Resets the assembler for the next reply.
  Reply Take();

 private:
  Reply reply_;
  bool started_ = false;
};

// Splits a byte stream into lines ended by "\n" or "\r\n". A last line without a line
// end is still a line. Memory is bounded by the longest allowed line.
class LineReader {
 public:
  using Source = std::function<IoResult(std::span<char>)>;
  // `what` names the lines in the too-long error ("reply line", "listing line").
  LineReader(Source source, std::size_t max_line, std::string what);

  // The next line without its line end; nullopt at the end of the stream.
  Result<std::optional<std::string>> ReadLine();
  // Bytes received but not yet returned as lines.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  Source source_;
  std::size_t max_line_;
  std::string what_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace ombrix::remote::ftp
