// The text layer of the protocol: replies assembled from lines, line splitting,
// passive-mode replies, addresses and walker paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/ftp/net_conn.h"
#include "remote/ftp/passive.h"
#include "remote/ftp/reply.h"
#include "remote/ftp/walker.h"

namespace ombrix::remote::ftp {
namespace {

// The expected text has the code and separator removed from the first and last lines, and the
// lines joined by newlines.
struct ReplyCase {
  std::vector<std::string> lines;
  int code;
  std::string text;
  std::size_t lines_used;  // the line that completes the reply
};

TEST(ReplyAssemblerTest, SingleAndMultiLineReplies) {
  // Inside a multi-line reply, a line that starts with the same code and a hyphen loses that
  // prefix, as in pure-ftpd's greeting. "250 not the end" and the bare "213" stay whole, because
  // they neither continue nor end the reply.
  const ReplyCase cases[] = {
      {{"220 (vsFTPd 3.0.3)"}, 220, "(vsFTPd 3.0.3)", 1},
      {{"200"}, 200, "", 1},
      // pure-ftpd's greeting: every line carries the code.
      {{"220---------- Welcome to Pure-FTPd [privsep] [TLS] ----------",
        "220-You are user number 1 of 25 allowed.",
        "220 You will be disconnected after 15 minutes of inactivity."},
       220,
       "--------- Welcome to Pure-FTPd [privsep] [TLS] ----------\nYou are user number 1 of 25 allowed.\n"
       "You will be disconnected after 15 minutes of inactivity.",
       3},
      // FEAT: feature lines start with a space and are kept whole.
      {{"211-Features:", " EPSV", " MLST type*;size*;", "211 End"},
       211,
       "Features:\n EPSV\n MLST type*;size*;\nEnd",
       4},
      // Lines with another code, or the code alone, are text inside a multi-line reply.
      {{"213-Status follows:", "250 not the end", "213", "213 End of status"},
       213,
       "Status follows:\n250 not the end\n213\nEnd of status",
       4},
  };
  for (const ReplyCase& c : cases) {
    ReplyAssembler assembler;
    std::size_t used = 0;
    bool complete = false;
    for (const std::string& line : c.lines) {
      // Feed has three outcomes: an error for a malformed line, false while more lines are needed,
      // and true once the reply is complete.
      Result<bool> fed = assembler.Feed(line);
      ASSERT_TRUE(fed.ok()) << fed.error();
      // Counted before the completion check, so the closing line is included.
      ++used;
      if (*fed) {
        complete = true;
        break;
      }
    }
    ASSERT_TRUE(complete) << c.lines[0];
    // Catches a reply that ends too soon: taking the bare "213" of the last case as the end would
    // give 3 instead of 4.
    EXPECT_EQ(used, c.lines_used);
    Reply reply = assembler.Take();
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.text, c.text);
  }
}

TEST(ReplyAssemblerTest, RefusesLinesThatAreNoReply) {
  // Each is fed as the first line of a reply, where a code is required. Among them are a code that
  // is too short, a wrong character after the code, and 099, which lies below 100.
  for (const char* line : {"", "22", "220x", "abc hello", "099 low", "SSH-2.0-OpenSSH"}) {
    ReplyAssembler assembler;
    Result<bool> fed = assembler.Feed(line);
    ASSERT_FALSE(fed.ok()) << line;
    EXPECT_TRUE(fed.error().starts_with("malformed reply from server")) << fed.error();
  }
}

TEST(ReplyAssemblerTest, UnexpectedCodeErrorCarriesCodeAndText) {
  Status s = ReplyError(Reply{550, "Failed to open file."});
  EXPECT_EQ(s.message(), "550 Failed to open file.");
  EXPECT_EQ(s.reply_code(), 550);
}

// Plays back one chunk per call, to control where reads are split. After the last chunk it reports
// 0 bytes without an error, which means end of stream.
LineReader::Source FromChunks(std::vector<std::string> chunks) {
  // Kept behind a shared pointer so that the non-mutable lambda can advance it, and copies of the
  // source continue from the same position.
  auto index = std::make_shared<std::size_t>(0);
  return [chunks = std::move(chunks), index](std::span<char> buffer) -> IoResult {
    if (*index >= chunks.size()) return {0, {}};
    const std::string& chunk = chunks[(*index)++];
    if (chunk == "!error") return {0, "read: connection reset by peer"};
    // A chunk longer than the buffer is cut and its rest is lost, because the index has already
    // moved on. Chunks must therefore fit the reader's buffer.
    std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.data(), n, buffer.data());
    return {n, {}};
  };
}

// Returns the lines read before the end or the failure. The error string is left untouched when
// the stream ends normally.
std::vector<std::string> AllLines(LineReader& reader, std::string* error = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) {
      if (error) *error = line.error();
      return lines;
    }
    // An empty optional marks the end of the stream, whereas an empty line arrives as a value
    // holding "".
    if (!line->has_value()) return lines;
    lines.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsAcrossChunksAndKeepsALastLineWithoutEnd) {
  // The first line end is split between two chunks, "three" is spread over two, and "last" has no
  // line end at all.
  LineReader reader(FromChunks({"one\r", "\ntwo\n\nthr", "ee\r\nlast"}), 100, "line");
  EXPECT_EQ(AllLines(reader), (std::vector<std::string>{"one", "two", "", "three", "last"}));
}

TEST(LineReaderTest, FailsOnTooLongLinesAndReadErrors) {
  std::string error;
  LineReader long_line(FromChunks({std::string(50, 'x') + "\nshort\n" + std::string(200, 'y')}), 100,
                       "listing line");
  // With a limit of 100 bytes, the 50-byte line and "short" are still delivered before the
  // 200-byte line fails.
  EXPECT_EQ(AllLines(long_line, &error), (std::vector<std::string>{std::string(50, 'x'), "short"}));
  EXPECT_EQ(error, "listing line longer than 100 bytes");
  LineReader broken(FromChunks({"a\nb", "!error"}), 100, "line");
  // The unfinished "b" is dropped when the read fails, unlike an unfinished line at a normal end
  // of stream.
  EXPECT_EQ(AllLines(broken, &error), (std::vector<std::string>{"a"}));
  EXPECT_EQ(error, "read: connection reset by peer");
}

TEST(PassiveReplyTest, EpsvPort) {
  EXPECT_EQ(*ParseEpsvReply("Entering Extended Passive Mode (|||30025|)"), 30025);
  EXPECT_EQ(*ParseEpsvReply("Extended Passive mode OK (|||30117|)"), 30117);
  // The refusals cover a missing port, a missing delimiter, text that is no number, and ports
  // outside 1 to 65535.
  for (const char* bad :
       {"Entering Extended Passive Mode", "(|||)", "(||30025|)", "(|||abc|)", "(|||70000|)", "(|||0|)"}) {
    Result<int> port = ParseEpsvReply(bad);
    ASSERT_FALSE(port.ok()) << bad;
    EXPECT_EQ(port.error(), kErrInvalidEpsv);
  }
}

TEST(PassiveReplyTest, PasvHostAndPort) {
  Result<HostPort> hp = ParsePasvReply("Entering Passive Mode (192,168,1,10,195,80).");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "192.168.1.10");
  // The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000.
  EXPECT_EQ(hp->port, std::to_string(195 * 256 + 80));
  for (const char* bad : {"Entering Passive Mode", "(127,0,0,1,117)", "(127,0,0,1,117,x)", "(300,0,0,1,1,1)",
                          ")127,0,0,1,1,1("}) {
    // Five numbers, a part that is no number, 300 in place of a byte, and parentheses in the wrong
    // order must all give the same error.
    Result<HostPort> r = ParsePasvReply(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kErrInvalidPasv);
  }
}

TEST(AddressTest, SplitAndJoin) {
  EXPECT_EQ(SplitHostPort("ftp.example.com:21")->host, "ftp.example.com");
  EXPECT_EQ(SplitHostPort("[::1]:2121")->host, "::1");
  EXPECT_EQ(SplitHostPort("[::1]:2121")->port, "2121");
  EXPECT_EQ(SplitHostPort("ftp.example.com").error(), "address ftp.example.com: missing port in address");
  EXPECT_FALSE(SplitHostPort("host:").ok());
  // Without brackets it is unclear which colon starts the port, so an IPv6 address must be
  // bracketed; JoinHostPort adds the brackets itself.
  EXPECT_FALSE(SplitHostPort("::1:21").ok());
  EXPECT_EQ(JoinHostPort("::1", "21"), "[::1]:21");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "21"), "127.0.0.1:21");
}

TEST(JoinPathTest, CleansLikeAPosixPath) {
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/root/", "a b"), "/root/a b");
  EXPECT_EQ(JoinPath("dir/", "x"), "dir/x");
  // The double slash and "." vanish and ".." removes "c", which leaves /a/b before the name is
  // added.
  EXPECT_EQ(JoinPath("/a//b/./c/../", "d"), "/a/b/d");
  EXPECT_EQ(JoinPath("/..", "x"), "/x");
  // The name itself is cleaned too: ".." cancels "a", but the leading ".." of a relative path has
  // nothing to cancel and stays. At the root, as in the line above, it is dropped.
  EXPECT_EQ(JoinPath("../a", ".."), "..");
  EXPECT_EQ(JoinPath("", ""), ".");
}

}  // namespace
}  // namespace ombrix::remote::ftp
