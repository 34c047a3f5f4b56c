/*
 * Reads a configuration file in one of several text formats into a flat table of lower-cased names
 * joined by dots. ReadConfigFile picks a reader from kFormats by the file's extension, loads the
 * text and hands it over. JSON, TOML and YAML are parsed by libraries, turned into a JSON tree and
 * spread out by Flatten; the properties, HCL, dotenv and INI readers work on the text themselves.
 * Both ways end in Put, which checks names and values before storing them. Readers report problems
 * as ParseError, which ReadConfigFile converts into ConfigFileError.
 */
#include "cli/config_file.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace ombrix::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Deepest nesting of tables or blocks accepted; guards the recursive readers (and YAML
// aliases that refer to themselves) against running out of stack.
constexpr int kMaxDepth = 64;

// A problem in the content of a file. `line` is 1-based, 0 when unknown; ReadConfigFile
// adds the file name and turns it into a ConfigFileError.
class ParseError : public std::runtime_error {
 public:
  ParseError(int line, const std::string& message) : std::runtime_error(message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// ---- Text helpers ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
  // unaltered.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Lines without their "\n" or "\r\n" terminators.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final newline adds no empty line:
  // "a\nb\n" gives two lines, and empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The cap matters for a last line without a newline, where end + 1 would lie one past the end
    // of the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Cuts an inline comment: the first of `markers` that follows a blank. A marker glued to
// the text before it ("http://host/#top") is part of the value.
std::string_view StripInlineComment(std::string_view value, std::string_view markers) {
  // Starts at 1 because a marker needs a blank before it: "#fff" is kept whole, and "80 # web" is
  // cut to "80 ". The blank stays, so callers trim the result.
  for (size_t i = 1; i < value.size(); ++i) {
    if (markers.find(value[i]) != std::string_view::npos && IsBlank(value[i - 1])) return value.substr(0, i);
  }
  return value;
}

// The character a one-letter escape stands for ('n' -> newline), looked up in `pairs`
// of letter and character.
std::optional<char> EscapedChar(char letter, std::string_view pairs) {
  // Steps two characters at a time, so a letter is compared only with the first of each pair and
  // never with a replacement character.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == letter) return pairs[i + 1];
  }
  return std::nullopt;
}

// \n \r \t \" and \\, understood in HCL and dotenv double-quoted strings.
constexpr std::string_view kCommonEscapes = "n\nr\rt\t\"\"\\\\";

// Reads `digits` hex digits at `pos` (advancing it), for \u escapes.
uint32_t ReadHex(std::string_view s, size_t& pos, int digits, int line) {
  uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(s.data() + pos, s.data() + std::min(s.size(), pos + digits), value, 16);
  // Demands exactly `digits` digits: from_chars may stop early at another character or at the end
  // of the text, and both cases fail here. With digits = 4, "00e9" gives 0xE9 and "e9" followed by
  // a quote is refused. `pos` moves only on success.
  if (ec != std::errc{} || end != s.data() + pos + digits) {
    throw ParseError(line, "malformed \\u escape: expected " + std::to_string(digits) + " hex digits");
  }
  pos += digits;
  return value;
}

void AppendUtf8(std::string& out, uint32_t cp, int line) {
  // Surrogate halves are not characters of their own and have no UTF-8 form. A caller that
  // supports surrogate pairs must join them before calling.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw ParseError(line, "\\u escape does not name a Unicode character");
  }
  auto put = [&out](uint32_t byte) { out += static_cast<char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    // Two bytes hold 5 + 6 bits: 0xE9 becomes 0xC3 0xA9.
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes hold 4 + 6 + 6 bits: 0x20AC becomes 0xE2 0x82 0xAC.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    // Four bytes hold 3 + 6 + 6 + 6 bits: 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// A plain decimal number ("8443", "-1.5", "2e3"); nothing for any other text.
std::optional<json> ParseNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes '-' but not '+'
  const std::string_view body = s.starts_with('-') ? s.substr(1) : s;
  // Demands a digit at the start, or a dot followed by a digit, because from_chars would also read
  // "inf" and "nan" as numbers; those words stay text.
  if (body.empty() || !(IsDigit(body[0]) || (body[0] == '.' && body.size() > 1 && IsDigit(body[1])))) {
    return std::nullopt;
  }
  const char* end = s.data() + s.size();
  int64_t integer = 0;
  // Integers come first so that they stay exact. The whole text must be used up: "2e3" stops at
  // the 'e' and goes on to the decimal attempt, which gives 2000.0. An integer too large for 64
  // bits also ends up there and becomes a double.
  if (auto [p, ec] = std::from_chars(s.data(), end, integer); ec == std::errc{} && p == end) return integer;
  double real = 0;
  if (auto [p, ec] = std::from_chars(s.data(), end, real);
      ec == std::errc{} && p == end && std::isfinite(real)) {
    return real;
  }
  return std::nullopt;
}

// ---- The flat table ----

bool IsScalar(const json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

void CheckScalar(const json& v, const std::string& key, int line) {
  // JSON has no notation for infinity or NaN, though a TOML float may hold either.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    throw ParseError(line, "setting '" + key + "' is not a finite number");
  }
  if (v.is_string()) {
    try {
      (void)v.dump();  // the only way nlohmann checks UTF-8; later dumps must not fail
    } catch (const json::type_error&) {
      throw ParseError(line, "setting '" + key + "' is not valid UTF-8 text");
    }
  }
}

// Stores one setting under its lower-cased name; a later value for the same name wins.
void Put(ConfigValues& out, const std::string& name, json value, int line = 0) {
  // Lower-casing happens before the name is checked and stored, so "Port" and "port" are one
  // setting in every format.
  const std::string key = Lower(name);
  // Each part between dots must have text. This refuses ".a", "a." and "a..b", which an empty key
  // or block label in a nested format can produce.
  if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos) {
    throw ParseError(line, "invalid setting name '" + name + "'");
  }
  if (value.is_null()) throw ParseError(line, "setting '" + key + "' has no value");
  // A list is stored whole under one name, and an empty list is accepted. Items must be scalars,
  // so nested lists, tables and nulls inside a list are refused.
  if (value.is_array()) {
    for (const json& item : value) {
      if (!IsScalar(item)) {
        throw ParseError(line, "list '" + key + "' may hold only strings, numbers and booleans");
      }
      CheckScalar(item, key, line);
    }
  } else if (!IsScalar(value)) {
    throw ParseError(line, "setting '" + key + "' is not a plain value");
  } else {
    CheckScalar(value, key, line);
  }
  // Reached only when the checks above have passed, so the table never holds a null, an object or
  // text that cannot be dumped.
  out[key] = std::move(value);
}

void CheckDepth(int depth, int line = 0) {
  // The top level counts as 0, so depth 64 is still accepted and 65 is refused.
  if (depth > kMaxDepth) {
    throw ParseError(line, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
  }
}

// Flattens a tree read by one of the libraries: objects become "outer.inner" names.
void Flatten(const json& node, const std::string& prefix, int depth, ConfigValues& out) {
  CheckDepth(depth);
  // Everything except an object is a setting, lists included. At the top level the prefix is empty
  // and Put would refuse the name, so the readers make sure that they pass an object.
  if (!node.is_object()) {
    Put(out, prefix, node);
    return;
  }
  for (const auto& [key, value] : node.items()) {
    // {"tls": {"port": 1}} is stored as "tls.port" = 1. A literal key "tls.port" lands on the same
    // name. An empty object stores nothing.
    Flatten(value, prefix.empty() ? key : prefix + "." + key, depth + 1, out);
  }
}

// ---- JSON, TOML, YAML: parsed by their libraries, converted to JSON, flattened ----

void ReadJson(std::string_view text, ConfigValues& out) {
  json doc;
  try {
    // Empty text is a parse error here, whereas an empty YAML file counts as a file without
    // settings.
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // Drop the "[json.exception.parse_error.101] " tag; the rest names the line and column.
    std::string message = e.what();
    if (const size_t tag_end = message.find("] "); tag_end != std::string::npos) {
      message.erase(0, tag_end + 2);
    }
    throw ParseError(0, "invalid JSON: " + message);
  }
  if (!doc.is_object()) throw ParseError(0, "expected a JSON object at the top level");
  Flatten(doc, "", 0, out);
}

// Converts a node and everything below it. Tables become objects, and arrays become lists whose
// items may still be tables; Put refuses those later, when the name of the setting is known.
json TomlToJson(const toml::node& node, int depth) {
  CheckDepth(depth);
  if (const toml::table* table = node.as_table()) {
    json object = json::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = TomlToJson(value, depth + 1);
    return object;
  }
  if (const toml::array* array = node.as_array()) {
    json list = json::array();
    for (const toml::node& item : *array) list.push_back(TomlToJson(item, depth + 1));
    return list;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  // inf and nan are valid TOML and pass through here; CheckScalar refuses them.
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  std::ostringstream text;  // dates and times keep their TOML text
  node.visit([&text](const auto& value) { text << value; });
  return text.str();
}

void ReadToml(std::string_view text, ConfigValues& out) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw ParseError(static_cast<int>(e.source().begin.line),
                     "invalid TOML: " + std::string(e.description()));
  }
  Flatten(TomlToJson(doc, 0), "", 0, out);
}

// Plain (unquoted, untagged) scalars get a type: true/false, integers and decimals;
// every other scalar, and any quoted one, is text.
json YamlScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp gives a plain scalar the tag "?", and a quoted or explicitly tagged one another tag.
  // So 8443 becomes a number, while "8443" in quotes stays text.
  if (node.Tag() != "?") return text;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (std::optional<json> number = ParseNumber(text)) return *number;
  // Words such as yes, no, on and off arrive here and stay text.
  return text;
}

// Walks the node tree, with aliases already resolved by the library. An alias that refers to
// itself would never end, so the depth check comes before any descent.
json YamlToJson(const YAML::Node& node, int depth) {
  // yaml-cpp counts lines from 0 and error messages count from 1; 0 is kept for an unknown
  // position.
  const int line = node.Mark().is_null() ? 0 : node.Mark().line + 1;
  CheckDepth(depth, line);
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json object = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) throw ParseError(line, "mapping keys must be plain text");
        object[entry.first.Scalar()] = YamlToJson(entry.second, depth + 1);
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      json list = json::array();
      for (const YAML::Node& item : node) list.push_back(YamlToJson(item, depth + 1));
      return list;
    }
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    default:
      // The null is not dropped: Put refuses it with the name of the setting, so a key without a
      // value is an error.
      return nullptr;  // "~", "null" or nothing after the colon
  }
}

void ReadYaml(std::string_view text, ConfigValues& out) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    if (doc.IsNull()) return;  // an empty file
    if (!doc.IsMap()) throw ParseError(0, "expected a YAML mapping at the top level");
    // A ParseError thrown in here passes the handler below unchanged, because it is not a
    // YAML::Exception.
    Flatten(YamlToJson(doc, 0), "", 0, out);
  } catch (const YAML::Exception& e) {
    throw ParseError(e.mark.is_null() ? 0 : e.mark.line + 1, "invalid YAML: " + e.msg);
  }
}

// ---- Java properties ----

std::string UnescapeProperty(std::string_view s, int line) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i++];
    // A backslash at the very end has nothing to escape and is kept as a character.
    if (c != '\\' || i == s.size()) {
      out += c;
      continue;
    }
    const char escaped = s[i++];
    if (const std::optional<char> simple = EscapedChar(escaped, "t\tn\nr\rf\f")) {
      out += *simple;
    } else if (escaped == 'u') {
      uint32_t cp = ReadHex(s, i, 4, line);
      // Characters outside the BMP are written as a UTF-16 surrogate pair.
      if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
        // Reads ahead on a copy of the position, so the second escape is consumed only if it
        // completes the pair. Otherwise `cp` stays a lone high surrogate and AppendUtf8 refuses
        // it.
        size_t next = i + 2;
        const uint32_t low = ReadHex(s, next, 4, line);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i = next;
        }
      }
      AppendUtf8(out, cp, line);
    } else {
      out += escaped;  // "\\", "\=", "\:", "\ " and any other character stand for themselves
    }
  }
  return out;
}

bool EndsWithContinuation(std::string_view line) {
  size_t backslashes = 0;
  while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
  // Two backslashes are an escaped one, so only an odd number continues the line: one or three do,
  // two do not.
  return backslashes % 2 == 1;
}

void ReadProperties(std::string_view text, ConfigValues& out) {
  const std::vector<std::string_view> lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    // Taken before continuation lines are joined, so errors name the line on which the setting
    // begins.
    const int line_no = static_cast<int>(n) + 1;
    std::string_view first = TrimLeft(lines[n]);
    // Tested for the first line of a setting only; a '#' that starts a continuation line belongs
    // to the value.
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    // Join continuation lines: drop the trailing backslash and the next line's indentation.
    std::string logical(first);
    while (EndsWithContinuation(logical)) {
      logical.pop_back();
      // A backslash on the last line has no line to join; it is dropped and the setting ends
      // there.
      if (n + 1 == lines.size()) break;
      logical += TrimLeft(lines[++n]);
    }
    // The key ends at the first unescaped '=', ':' or blank.
    size_t key_end = 0;
    while (key_end < logical.size() && logical[key_end] != '=' && logical[key_end] != ':' &&
           !IsBlank(logical[key_end])) {
      // Steps over a backslash together with the character it escapes, so "a\:b=c" has the key
      // "a:b". The step can pass the end when the backslash comes last, hence the min below.
      key_end += logical[key_end] == '\\' ? 2 : 1;
    }
    key_end = std::min(key_end, logical.size());
    std::string_view rest = TrimLeft(std::string_view(logical).substr(key_end));
    // Takes at most one separator: "a=b", "a : b" and "a b" all give the value "b", while "a==b"
    // gives "=b". A key standing alone gets empty text as its value.
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = TrimLeft(rest.substr(1));
    Put(out, UnescapeProperty(std::string_view(logical).substr(0, key_end), line_no),
        UnescapeProperty(rest, line_no), line_no);
  }
}

// ---- HCL: attributes, lists of scalars and nested blocks ----

struct HclToken {
  enum Kind { kName, kString, kNumber, kSymbol, kNewline, kEnd };
  Kind kind;
  std::string text;  // the name, the decoded string, the number's text or the symbol
  int line;
};

// Called with `i` on the opening quote and returns with `i` just past the closing one. A string
// cannot span lines, so the caller's line count stays right.
std::string LexHclString(std::string_view s, size_t& i, int line) {
  std::string out;
  for (++i;;) {  // past the opening quote
    // Checked before each character, so the end of the text or of the line inside a string is
    // caught here, also after a trailing backslash.
    if (i >= s.size() || s[i] == '\n') throw ParseError(line, "unterminated string");
    const char c = s[i++];
    if (c == '"') return out;
    if ((c == '$' || c == '%') && i < s.size() && s[i] == c && s.substr(i + 1, 1) == "{") {
      out += c;  // "$${" and "%%{" are a literal "${" and "%{"
      continue;
    }
    if ((c == '$' || c == '%') && i < s.size() && s[i] == '{') {
      throw ParseError(line, "template sequences (\"${...}\", \"%{...}\") are not supported");
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size() || s[i] == '\n') continue;  // reported as an unterminated string
    const char escaped = s[i++];
    if (const std::optional<char> simple = EscapedChar(escaped, kCommonEscapes)) {
      out += *simple;
    } else if (escaped == 'u' || escaped == 'U') {
      AppendUtf8(out, ReadHex(s, i, escaped == 'u' ? 4 : 8, line), line);
    } else {
      throw ParseError(line, std::string("invalid escape '\\") + escaped + "' in string");
    }
  }
}

// Splits the whole text into tokens before any of it is interpreted. Newlines are tokens because
// they end an attribute; blanks and comments leave none. The list always finishes with kEnd, on
// which HclReader relies to look at the current token without a bounds check.
std::vector<HclToken> LexHcl(std::string_view s) {
  std::vector<HclToken> tokens;
  int line = 1;
  auto name_char = [](char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-'; };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const size_t start = i;
    if (c == '\n') {
      // The token carries the number of the line it ends; the count goes up afterwards.
      tokens.push_back({HclToken::kNewline, "", line++});
      ++i;
    } else if (IsBlank(c)) {
      ++i;
    } else if (c == '#' || s.substr(i, 2) == "//") {
      // Stops on the newline instead of after it, so an attribute followed by a comment still gets
      // its newline token.
      i = std::min(s.find('\n', i), s.size());
    } else if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) throw ParseError(line, "unterminated /* comment");
      // The newlines inside are added to the count but yield no tokens, so a comment that spans
      // lines does not end the attribute it stands in.
      line += static_cast<int>(
          std::count(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(end), '\n'));
      i = end + 2;
    } else if (c == '"') {
      tokens.push_back({HclToken::kString, LexHclString(s, i, line), line});
    } else if (IsDigit(c) || (c == '-' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      for (++i; i < s.size(); ++i) {
        const char prev = s[i - 1];
        // A sign belongs to the number only right after an exponent letter: "1e-5" is one token,
        // "1-5" is "1" and "-5". The text is not validated here; "1.2.3" also becomes a token, and
        // ReadValue refuses it.
        if (!(IsDigit(s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
              ((s[i] == '+' || s[i] == '-') && (prev == 'e' || prev == 'E')))) {
          break;
        }
      }
      tokens.push_back({HclToken::kNumber, std::string(s.substr(start, i - start)), line});
    } else if (IsAlpha(c) || c == '_') {
      while (i < s.size() && name_char(s[i])) ++i;
      tokens.push_back({HclToken::kName, std::string(s.substr(start, i - start)), line});
    } else if (std::string_view("={}[],").find(c) != std::string_view::npos) {
      tokens.push_back({HclToken::kSymbol, std::string(1, c), line});
      ++i;
    } else {
      const bool ascii = static_cast<unsigned char>(c) < 0x80;
      throw ParseError(line,
                       ascii ? std::string("unexpected character '") + c + "'" : "unexpected non-ASCII text");
    }
  }
  tokens.push_back({HclToken::kEnd, "", line});
  return tokens;
}

// A recursive reader over the token list that looks one token ahead. ReadBody handles attributes
// and blocks and calls itself for nested blocks; ReadValue and ReadList handle what follows '='.
// Values go straight into `out_`, which must outlive the reader. The constructor splits the entire
// text first, so a malformed token is reported before any setting is stored.
class HclReader {
 public:
  HclReader(std::string_view text, ConfigValues& out) : tokens_(LexHcl(text)), out_(out) {}

  void Read() {
    ReadBody("", 0);
    // ReadBody also returns at a '}', which at the top level closes nothing and is reported here.
    if (Peek().kind != HclToken::kEnd) throw Unexpected(Peek(), "an attribute or block");
  }

 private:
  // Attributes and blocks until the end of the file or a closing '}', one per line.
  void ReadBody(const std::string& prefix, int depth) {
    for (;;) {
      SkipNewlines();
      if (Peek().kind == HclToken::kEnd || IsSymbol(Peek(), '}')) return;
      const HclToken name = Take();
      if (name.kind != HclToken::kName) throw Unexpected(name, "an attribute or block name");
      std::string key = prefix + name.text;
      if (IsSymbol(Peek(), '=')) {
        Take();
        Put(out_, key, ReadValue(true), name.line);
      } else {
        while (Peek().kind == HclToken::kString) key += "." + Take().text;  // block labels
        if (!IsSymbol(Take(), '{')) {
          throw ParseError(name.line, "expected '=' or '{' after '" + name.text + "'");
        }
        // Checked before descending, with the line of the block's name for the message.
        CheckDepth(depth + 1, name.line);
        ReadBody(key + ".", depth + 1);
        // The nested call stops at '}' or at the end of the file without consuming it; here the
        // brace is taken, and its absence is blamed on the line where the block began.
        if (!IsSymbol(Take(), '}')) {
          throw ParseError(name.line, "block '" + name.text + "' is not closed with '}'");
        }
      }
      const HclToken& next = Peek();
      // A closing brace may follow directly, which allows a block on one line; two attributes on
      // one line are refused.
      if (next.kind != HclToken::kNewline && next.kind != HclToken::kEnd && !IsSymbol(next, '}')) {
        throw Unexpected(next, "a new line");
      }
    }
  }

  // `allow_list` is true after '=' and false for the items of a list, so a list inside a list is
  // refused.
  json ReadValue(bool allow_list) {
    const HclToken token = Take();
    switch (token.kind) {
      case HclToken::kString:
        return token.text;
      case HclToken::kNumber:
        if (std::optional<json> number = ParseNumber(token.text)) return *number;
        throw ParseError(token.line, "invalid number '" + token.text + "'");
      case HclToken::kName:
        if (token.text == "true" || token.text == "false") return token.text == "true";
        throw ParseError(token.line, "unsupported value '" + token.text + "': only strings, numbers, " +
                                         "booleans and lists are allowed");
      default:
        if (allow_list && IsSymbol(token, '[')) return ReadList();
        throw Unexpected(token, "a value");
    }
  }

  json ReadList() {
    json list = json::array();
    for (;;) {
      SkipNewlines();
      // Tested at the start of each round, which admits both the empty list and a comma after the
      // last item.
      if (IsSymbol(Peek(), ']')) break;
      list.push_back(ReadValue(false));
      SkipNewlines();
      // Without a comma the list has to end; the check after the loop reports anything other than
      // ']'.
      if (!IsSymbol(Peek(), ',')) break;
      Take();
    }
    if (!IsSymbol(Peek(), ']')) throw Unexpected(Peek(), "',' or ']'");
    Take();
    return list;
  }

  static bool IsSymbol(const HclToken& token, char symbol) {
    return token.kind == HclToken::kSymbol && token.text[0] == symbol;
  }

  // Builds the exception and leaves the throw to the caller, so the compiler sees that those paths
  // end there.
  static ParseError Unexpected(const HclToken& token, const std::string& expected) {
    std::string found;
    switch (token.kind) {
      case HclToken::kEnd:
        found = "the end of the file";
        break;
      case HclToken::kNewline:
        found = "the end of the line";
        break;
      case HclToken::kString:
        found = "string \"" + token.text + "\"";
        break;
      default:
        found = "'" + token.text + "'";
    }
    return ParseError(token.line, "expected " + expected + ", found " + found);
  }

  const HclToken& Peek() const { return tokens_[pos_]; }
  const HclToken& Take() { return tokens_[pos_ == tokens_.size() - 1 ? pos_ : pos_++]; }  // stays on kEnd
  void SkipNewlines() {
    while (Peek().kind == HclToken::kNewline) ++pos_;
  }

  std::vector<HclToken> tokens_;
  size_t pos_ = 0;
  ConfigValues& out_;
};

void ReadHcl(std::string_view text, ConfigValues& out) { HclReader(text, out).Read(); }

// ---- dotenv ----

std::string DotenvValue(std::string_view raw, int line) {
  const std::string_view value = TrimLeft(raw);
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) {
    // Works on `raw`, with its leading blanks: for `A= # note` the blank before '#' marks the
    // comment, and the value is empty.
    return std::string(Trim(StripInlineComment(raw, "#")));
  }
  const char quote = value[0];
  std::string out;
  size_t i = 1;
  for (; i < value.size() && value[i] != quote; ++i) {
    // Escapes count in double quotes only; in single quotes a backslash is an ordinary character.
    // Consuming the escaped character here also keeps \" from ending the string.
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
      const char escaped = value[++i];
      if (const std::optional<char> simple = EscapedChar(escaped, kCommonEscapes)) {
        out += *simple;
      } else {
        out += {'\\', escaped};  // unknown escapes are kept as written
      }
    } else {
      out += value[i];
    }
  }
  // The loop ran out of text without meeting the quote. A quoted value has to close on its own
  // line.
  if (i >= value.size()) throw ParseError(line, std::string("missing closing ") + quote + " quote");
  const std::string_view after = TrimLeft(value.substr(i + 1));
  if (!after.empty() && after[0] != '#') throw ParseError(line, "unexpected text after the closing quote");
  return out;
}

void ReadDotenv(std::string_view text, ConfigValues& out) {
  int line_no = 0;
  for (const std::string_view raw : SplitLines(text)) {
    ++line_no;
    std::string_view line = TrimLeft(raw);
    if (line.empty() || line[0] == '#') continue;
    // Needs a blank after the word, so `export=1` and `exports=1` are settings with those names.
    // The size test comes before line[6] is read.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) line = TrimLeft(line.substr(6));
    const size_t eq = line.find('=');
    // Splits at the first '=', so later ones belong to the value: `A=b=c` gives "b=c".
    if (eq == std::string_view::npos) throw ParseError(line_no, "expected NAME=value");
    const std::string_view name = Trim(line.substr(0, eq));
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return IsAlpha(c) || IsDigit(c) || c == '_' || c == '.' || c == '-';
    });
    if (!valid) throw ParseError(line_no, "invalid variable name '" + std::string(name) + "'");
    // Values stay text here, as in the properties and INI readers: `PORT=8443` stores the string
    // "8443" under "port".
    Put(out, std::string(name), DotenvValue(line.substr(eq + 1), line_no), line_no);
  }
}

// ---- INI ----

bool IsQuoted(std::string_view v) {
  // The length test keeps a lone quote character from counting as both its own opening and closing
  // quote.
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

void ReadIni(std::string_view text, ConfigValues& out) {
  std::string section;  // "name." inside a section, empty before the first one
  int line_no = 0;
  for (const std::string_view raw : SplitLines(text)) {
    ++line_no;
    const std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) throw ParseError(line_no, "missing ']' after the section name");
      const std::string_view after = TrimLeft(line.substr(close + 1));
      if (!after.empty() && after[0] != ';' && after[0] != '#') {
        throw ParseError(line_no, "unexpected text after the section header");
      }
      const std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) throw ParseError(line_no, "empty section name");
      // Replaces the previous section; sections do not nest. [a.b] still gives names such as
      // "a.b.key", because the dot is taken over as it stands.
      section = std::string(name) + ".";
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      throw ParseError(line_no, "expected 'key = value' or a [section] header");
    }
    const std::string_view key = TrimRight(line.substr(0, sep));
    if (key.empty()) throw ParseError(line_no, "missing key before '" + std::string(1, line[sep]) + "'");
    // A quoted value is taken whole; otherwise an inline comment is cut first.
    std::string_view value = TrimLeft(line.substr(sep + 1));
    // Asked twice on purpose: `"a ; b"` is quoted as a whole and keeps its semicolon, while `"a" ;
    // note` becomes quoted only after the comment is cut.
    if (!IsQuoted(value)) value = TrimRight(StripInlineComment(value, ";#"));
    if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
    Put(out, section + std::string(key), std::string(value), line_no);
  }
}

// ---- Dispatch ----

struct Format {
  std::string_view extension;
  // Adds the settings found in `text` to `out`, or throws ParseError, possibly after some have
  // been stored.
  void (*read)(std::string_view text, ConfigValues& out);
};

// In the order FindConfigFile tries them.
constexpr Format kFormats[] = {
    {"json", ReadJson},
    {"toml", ReadToml},
    {"yaml", ReadYaml},
    {"yml", ReadYaml},
    {"properties", ReadProperties},
    {"props", ReadProperties},
    {"prop", ReadProperties},
    {"hcl", ReadHcl},
    {"dotenv", ReadDotenv},
    {"env", ReadDotenv},
    {"ini", ReadIni},
};

std::string ReadText(const fs::path& file) {
  std::error_code ec;
  // Tested separately because opening a directory as a stream can succeed on Linux and fail only
  // when read. If the test itself fails, the open below reports the reason.
  if (fs::is_directory(file, ec)) {
    throw ConfigFileError("cannot read config file " + file.string() + ": it is a directory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw ConfigFileError("cannot read config file " + file.string() + ": " +
                          std::generic_category().message(errno));
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw ConfigFileError("cannot read config file " + file.string() + ": read error");
  // The mark would otherwise become part of the first name or upset a parser.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // UTF-8 byte order mark
  return text;
}

}  // namespace

const std::vector<std::string>& ConfigFileExtensions() {
  // Derived from kFormats, so the search order, the error text and the choice of a reader cannot
  // drift apart.
  static const std::vector<std::string> extensions = [] {
    std::vector<std::string> list;
    for (const Format& format : kFormats) list.emplace_back(format.extension);
    return list;
  }();
  return extensions;
}

std::optional<fs::path> FindConfigFile(const fs::path& dir) {
  for (const std::string& extension : ConfigFileExtensions()) {
    fs::path candidate = dir / (".ombrix." + extension);
    std::error_code ec;
    // Errors count as "not there" and the search goes on. With both .ombrix.json and .ombrix.yaml
    // present, the JSON file is chosen.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ConfigValues ReadConfigFile(const fs::path& file) {
  // The extension is lower-cased, so "settings.YAML" is read as YAML.
  std::string extension = Lower(file.extension().string());
  if (!extension.empty()) extension.erase(0, 1);  // the leading '.'
  const auto format = std::find_if(std::begin(kFormats), std::end(kFormats),
                                   [&](const Format& f) { return f.extension == extension; });
  // An unknown extension is refused before the file is opened, with the accepted ones listed in
  // the message.
  if (format == std::end(kFormats)) {
    std::string known;
    for (const std::string& e : ConfigFileExtensions()) known += (known.empty() ? "" : ", ") + e;
    throw ConfigFileError("config file " + file.string() + ": unsupported extension '" + extension +
                          "' (expected one of " + known + ")");
  }
  const std::string text = ReadText(file);
  ConfigValues values;
  try {
    format->read(text, values);
  } catch (const ParseError& e) {
    const std::string where = e.line() > 0 ? file.string() + ":" + std::to_string(e.line()) : file.string();
    throw ConfigFileError(where + ": " + e.what());
  }
  return values;
}

}  // namespace ombrix::cli
