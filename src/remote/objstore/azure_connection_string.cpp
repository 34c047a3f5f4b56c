/*
 * Splits a connection string into trimmed key and value pairs, then derives the blob endpoint,
 * account name and account key from them. The pairs are collected and checked first and looked up
 * afterwards, so their order in the text does not matter.
 */
#include "remote/objstore/azure_connection_string.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace ombrix::remote::objstore {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

RemoteResult<AzureConnectionString> ParseAzureConnectionString(std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t position = 0;
  // The bound includes text.size(), a valid start for an empty substr. "A=1;" gives "A=1" at 0 and
  // an empty part at 4, and the loop stops at 5.
  while (position <= text.size()) {
    std::size_t end = text.find(';', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = Trim(text.substr(position, end - position));
    position = end + 1;
    if (part.empty()) continue;
    // The first "=" splits, so "AccountKey=ab==" keeps the value "ab==".
    std::size_t equals = part.find('=');
    if (equals == std::string_view::npos || Trim(part.substr(0, equals)).empty()) {
      return RemoteStatus::Failed("connection string: every part must be Key=Value");
    }
    std::string key = Lower(Trim(part.substr(0, equals)));
    // Keys are lower-cased before they are stored, so AccountName and accountname count as the
    // same key given twice.
    if (!values.emplace(key, std::string(Trim(part.substr(equals + 1)))).second) {
      return RemoteStatus::Failed("connection string: " + std::string(Trim(part.substr(0, equals))) +
                                  " is given twice");
    }
  }
  if (values.count("usedevelopmentstorage")) {
    return RemoteStatus::Failed(
        "connection string: UseDevelopmentStorage is not supported; give BlobEndpoint, AccountName and "
        "AccountKey");
  }
  AzureConnectionString out;
  out.account_name = values["accountname"];
  out.account_key = values["accountkey"];
  out.blob_endpoint = values["blobendpoint"];
  // An absent key gets an empty value from operator[]; references into a std::map stay valid
  // through later insertions.
  const std::string& protocol = values["defaultendpointsprotocol"];
  const std::string& suffix = values["endpointsuffix"];
  // An explicit BlobEndpoint wins and leaves protocol and suffix unchecked. AccountName=acct with
  // EndpointSuffix=example gives the scheme https and the host acct.blob.example.
  if (out.blob_endpoint.empty() && (!protocol.empty() || !suffix.empty())) {
    if (out.account_name.empty()) {
      return RemoteStatus::Failed("connection string: AccountName is needed to form the blob endpoint");
    }
    if (!protocol.empty() && protocol != "https" && protocol != "http") {
      return RemoteStatus::Failed("connection string: DefaultEndpointsProtocol must be https or http");
    }
    out.blob_endpoint = (protocol.empty() ? "https" : protocol) + "://" + out.account_name + ".blob." +
                        (suffix.empty() ? "core.windows.net" : suffix);
  }
  return out;
}

}  // namespace ombrix::remote::objstore
