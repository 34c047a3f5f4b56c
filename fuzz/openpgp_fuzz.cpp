// Fuzzes the OpenPGP readers with arbitrary bytes: the armor reader, packet headers and
// bodies, the key packet parsers, the plaintext of an encrypted packet (prefix, literal
// packet, modification detection code), the gzip reader and the outer message reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "library/openpgp/armor.h"
#include "library/openpgp/gzip.h"
#include "library/openpgp/keys.h"
#include "library/openpgp/message.h"
#include "library/openpgp/packets.h"

using namespace ombrix::openpgp;

namespace {

// Reads a source to its end; a failure must say why.
void Drain(Source& source, std::string& error) {
  std::vector<std::uint8_t> buffer(1000);
  while (source.Read(buffer, error) > 0) {
  }
}

const KeyHolder& Holder() {
  static const KeyHolder holder = [] {
    std::string error;
    KeyHolder h;
    h.subkey = *GenerateRsaKey(1024, 1700000000, {}, error);
    h.primary = h.subkey.pub;
    return h;
  }();
  return holder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  {
    MemorySource in(input);
    ArmorReader armor(in);
    std::string type;
    if (armor.ReadHeader(type).empty()) {
      Drain(armor, error);
      error.clear();
    }
  }
  {
    MemorySource in(input);
    while (std::optional<PacketHeader> header = ReadPacketHeader(in, error)) {
      PacketBodyReader body(in, *header);
      Drain(body, error);
      if (!error.empty()) break;
    }
    error.clear();
  }
  if (ParseSecretKeyBody(input, error) && !error.empty()) std::abort();
  error.clear();
  if (ParsePublicKeyBody(input, error) && !error.empty()) std::abort();
  error.clear();
  for (std::size_t block : {8u, 16u}) {
    MemorySource in(input);
    if (auto reader = PlaintextReader::Open(in, block, error)) Drain(*reader, error);
    error.clear();
  }
  {
    MemorySource in(input);
    if (auto reader = GunzipReader::Open(in, error)) Drain(*reader, error);
    error.clear();
  }
  {
    MemorySource in(input);
    if (auto reader = MessageReader::Open(in, Holder(), error))
      Drain(*reader, error);
    else if (error.empty())
      std::abort();  // a refusal always says why
  }
  return 0;
}
