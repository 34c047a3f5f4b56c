/*
 * Reads a blob listing into a BlobListPage and writes the XML that commits a list of blocks.
 * ParseBlobList gives a whole page or nothing: one bad entry discards those read before it and
 * puts the reason in `error`, which stays untouched on success.
 */
#include "remote/objstore/azure_xml.h"

#include <curl/curl.h>

#include <charconv>
#include <pugixml.hpp>

namespace ombrix::remote::objstore {

std::optional<BlobListPage> ParseBlobList(std::string_view body, std::string& error) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!parsed) {
    error = std::string("malformed XML answer: ") + parsed.description();
    return std::nullopt;
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "EnumerationResults") {
    error = "the answer is not a blob listing";
    return std::nullopt;
  }
  BlobListPage page;
  for (pugi::xml_node item : root.child("Blobs").children()) {
    BucketEntry entry;
    // pugixml gives a null node for a missing child and an empty string for its text, so the empty
    // checks here and below also catch absent elements.
    entry.key = item.child("Name").text().as_string();
    if (entry.key.empty()) {
      error = "listing entry without a name";
      return std::nullopt;
    }
    if (std::string_view(item.name()) == "BlobPrefix") {
      entry.prefix = true;
      page.prefixes.push_back(std::move(entry));
      continue;
    }
    if (std::string_view(item.name()) != "Blob") continue;
    pugi::xml_node properties = item.child("Properties");
    const std::string size = properties.child("Content-Length").text().as_string();
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), entry.size, 10);
    const std::string modified = properties.child("Last-Modified").text().as_string();
    time_t when = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr);
    // The size has to be a number up to its last character: 12 passes, 12x fails. curl_getdate
    // gives -1 for a date it cannot read, the same value an absent date gets above.
    if (size.empty() || ec != std::errc() || end != size.data() + size.size() || entry.size < 0 || when < 0) {
      error = "listing entry [" + entry.key + "] without a valid size or time";
      return std::nullopt;
    }
    // Widened before multiplying, so the milliseconds are formed in 64 bits: 10 seconds become
    // 10000.
    entry.mtime_ms = static_cast<std::int64_t>(when) * 1000;
    page.blobs.push_back(std::move(entry));
  }
  page.next_marker = root.child("NextMarker").text().as_string();
  return page;
}

std::string BlockListBody(const std::vector<std::string>& block_ids) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The ids go in unescaped, which works for base64 text: its alphabet has none of the characters
  // XML reserves.
  for (const std::string& id : block_ids) body += "<Latest>" + id + "</Latest>";
  return body + "</BlockList>";
}

}  // namespace ombrix::remote::objstore
