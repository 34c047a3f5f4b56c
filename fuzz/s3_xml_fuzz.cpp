// Fuzzes the readers of S3's XML answers: arbitrary bytes read as a listing page, an error
// document, the start of a multipart upload and a completion or copy result, and the
// listing's times read on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/objstore/s3_xml.h"

using namespace ombrix::remote::objstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto page = ParseListPage(body, error)) {
    for (const auto& entry : page->objects) {
      if (entry.key.empty() || entry.size < 0 || entry.prefix) std::abort();
    }
    for (const auto& entry : page->prefixes) {
      if (entry.key.empty() || !entry.prefix) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }
  if (auto doc = ParseError(body); doc && doc->code.empty()) std::abort();
  error.clear();
  if (!ParseUploadId(body, error) && error.empty()) std::abort();
  std::string etag;
  error.clear();
  if (!ParseCompletion(body, "CompleteMultipartUploadResult", error, &etag) && error.empty()) std::abort();
  (void)ParseIsoTime(body);
  return 0;
}
