/*
 * Hashes text into a form usable as a file name, and seals record JSON into blobs and opens them
 * again; opening checks the length, decrypts, then parses, so bytes that fail authentication never
 * reach the parser.
 */
#include "store/record_crypto.h"

namespace ombrix {
namespace {

constexpr std::size_t kNonceSize = 12;

}  // namespace

std::string Sha256str(std::string_view text) {
  Sha256Digest digest = Sha256(text);
  std::string out =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  for (char& c : out) {
    // A '/' left in place would split the file name into two path components.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string CryptoMarshal(const Sha256Digest& key, const OrderedJson& value) {
  return AesGcmSeal(key, ToJsonText(value));
}

StoreResult<Json> CryptoUnmarshal(const Sha256Digest& key, std::string_view blob) {
  if (blob.size() < kNonceSize) return StoreStatus(StoreErrc::kUnreadable, "malformed ciphertext");
  std::optional<std::string> text = AesGcmOpen(key, blob);
  if (!text) return StoreStatus(StoreErrc::kUnreadable, "cipher: message authentication failed");
  try {
    return Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return StoreStatus(StoreErrc::kBadRecord, e.what());
  }
}

}  // namespace ombrix
