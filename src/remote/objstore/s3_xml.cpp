/*
 * Reads the XML answers of S3 into plain values and writes the one XML body that a multipart
 * completion needs. The parsers share a pattern: Root loads the body into a local document, the
 * root element's name is checked, and Text copies out the children that matter. Missing children
 * read as empty strings, so required fields are tested for emptiness afterwards. Failures come
 * back as an empty optional or false, in most parsers with a reason in `error`.
 */
#include "remote/objstore/s3_xml.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

namespace ombrix::remote::objstore {
namespace {

// The root element of a well-formed document, or an empty node (with `error`).
pugi::xml_node Root(pugi::xml_document& doc, std::string_view body, std::string& error) {
  // The returned node is only a handle into `doc`, so each caller declares the document itself and
  // keeps it alive while it reads nodes.
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!parsed) {
    error = std::string("malformed XML answer: ") + parsed.description();
    return {};
  }
  pugi::xml_node root = doc.document_element();
  if (!root) error = "empty XML answer";
  return root;
}

std::string Text(const pugi::xml_node& node, const char* child) {
  // A missing child gives an empty string, the same as an empty one; the result is a copy that
  // outlives the document.
  return node.child(child).text().as_string();
}

std::optional<std::int64_t> ParseSize(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Comparing `end` with the end of the text rejects trailing characters such as "12a". Empty text
  // and values beyond 64 bits are caught by ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// ETags usually include their double quotes, so "abc" with its quotes is written as
// &quot;abc&quot;. The ampersands added here are not escaped again because the loop reads only the
// input.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<S3ErrorDoc> ParseError(std::string_view body) {
  pugi::xml_document doc;
  std::string error;
  pugi::xml_node root = Root(doc, body, error);
  // The parse error is dropped on purpose: a body that is not XML simply has no error document to
  // offer. A code is required, while the message may be empty.
  if (!root || std::string_view(root.name()) != "Error") return std::nullopt;
  S3ErrorDoc doc_error{Text(root, "Code"), Text(root, "Message")};
  if (doc_error.code.empty()) return std::nullopt;
  return doc_error;
}

std::optional<ListPage> ParseListPage(std::string_view body, std::string& error) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(doc, body, error);
  if (!root) return std::nullopt;
  if (std::string_view(root.name()) != "ListBucketResult") {
    error = std::string("unexpected answer to a listing: <") + root.name() + ">";
    return std::nullopt;
  }
  ListPage page;
  for (pugi::xml_node item : root.children("Contents")) {
    BucketEntry entry;
    entry.key = Text(item, "Key");
    std::optional<std::int64_t> size = ParseSize(Text(item, "Size"));
    std::optional<std::int64_t> when = ParseIsoTime(Text(item, "LastModified"));
    // One bad entry fails the whole page, so a caller cannot mistake a shortened listing for a
    // complete one.
    if (entry.key.empty() || !size || !when) {
      error = "listing entry without a valid key, size or time";
      return std::nullopt;
    }
    entry.size = *size;
    entry.mtime_ms = *when;
    page.objects.push_back(std::move(entry));
  }
  // Folder entries carry only a key and the prefix flag; S3 sends neither size nor time for them.
  for (pugi::xml_node item : root.children("CommonPrefixes")) {
    BucketEntry entry;
    entry.key = Text(item, "Prefix");
    entry.prefix = true;
    if (entry.key.empty()) {
      error = "listing folder entry without a prefix";
      return std::nullopt;
    }
    page.prefixes.push_back(std::move(entry));
  }
  // Anything but the exact text "true", including a missing element, means that this is the last
  // page.
  page.truncated = std::string_view(root.child("IsTruncated").text().as_string()) == "true";
  page.next_token = Text(root, "NextContinuationToken");
  return page;
}

std::optional<std::string> ParseUploadId(std::string_view body, std::string& error) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(doc, body, error);
  if (!root) return std::nullopt;
  std::string id = Text(root, "UploadId");
  // The name and the id are tested together, so an answer with another root, even an error
  // document, gets this general message.
  if (std::string_view(root.name()) != "InitiateMultipartUploadResult" || id.empty()) {
    error = "unexpected answer to the start of a multipart upload";
    return std::nullopt;
  }
  return id;
}

bool ParseCompletion(std::string_view body, std::string_view root_name, std::string& error,
                     std::string* etag) {
  pugi::xml_document doc;
  pugi::xml_node root = Root(doc, body, error);
  if (!root) return false;
  // Tested before the general mismatch so that the server's own code and message reach the caller.
  if (std::string_view(root.name()) == "Error") {
    error = Text(root, "Code") + ": " + Text(root, "Message");
    return false;
  }
  if (std::string_view(root.name()) != root_name) {
    error = "unexpected answer <" + std::string(root.name()) + ">, expected <" + std::string(root_name) + ">";
    return false;
  }
  if (etag) *etag = Text(root, "ETag");
  return true;
}

std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff...]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, value, 10);
    // The field must be used up to its full width: "1:" in a two-digit field stops after one
    // character and is rejected.
    if (ec != std::errc() || end != text.data() + at + width) return std::nullopt;
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  int millis = 0;
  std::size_t at = 19;
  if (text[at] == '.') {
    int scale = 100;
    for (++at; at + 1 < text.size(); ++at) {
      char c = text[at];
      if (c < '0' || c > '9') return std::nullopt;
      // Each digit weighs a tenth of the one before: ".25" gives 2*100 + 5*10 = 250. From the
      // fourth digit on the scale is 0, so finer fractions are cut off, not rounded.
      millis += (c - '0') * scale;
      scale /= 10;
    }
  }
  // Only the closing Z may be left. This rejects text whose position 19 is neither the point nor
  // that Z.
  if (at != text.size() - 1) return std::nullopt;
  std::tm tm{};
  // tm counts years from 1900 and months from 0.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. One minute and
  // .5 seconds after the start of 1970 gives 60 * 1000 + 500 = 60500.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

std::string CompletionBody(const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    // Part numbers start at 1, so etags[0] belongs to part 1 and the vector must be in part order
    // without gaps.
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + Escape(etags[i]) +
            "</ETag></Part>";
  }
  return body + "</CompleteMultipartUpload>";
}

}  // namespace ombrix::remote::objstore
