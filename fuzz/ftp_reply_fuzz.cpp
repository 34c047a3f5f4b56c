// Fuzzes the control-connection reader: arbitrary server bytes, delivered in chunks of
// varying size, read as a sequence of replies until the stream ends or fails; every
// reply text also goes through the passive-mode parsers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "remote/ftp/control_channel.h"
#include "remote/ftp/passive.h"

using namespace ombrix::remote;
using namespace ombrix::remote::ftp;

namespace {

// The server side of the connection: the fuzz input, cut into reads whose sizes come
// from the input's first byte.
class InputConn final : public NetConn {
 public:
  InputConn(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}
  IoResult ReadSome(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), input_.size(), chunk_});
    std::copy_n(input_.data(), n, buffer.data());
    input_.remove_prefix(n);
    return {n, {}};
  }
  IoStatus WriteAll(std::span<const char>) override { return {}; }
  IoStatus Close() override { return {}; }

 private:
  std::string_view input_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ControlChannel channel(std::make_unique<InputConn>(input, chunk), nullptr);
  for (int i = 0; i < 10000; ++i) {
    Result<Reply> reply = channel.ReadReply();
    if (!reply.ok()) {
      if (reply.error().empty()) std::abort();
      break;
    }
    if (reply->code < 100 || reply->code > 999) std::abort();
    if (reply->text.size() > ReplyAssembler::kMaxReplyBytes) std::abort();
    Result<int> port = ParseEpsvReply(reply->text);
    if (port.ok() && (*port < 1 || *port > 65535)) std::abort();
    (void)ParsePasvReply(reply->text);
  }
  return 0;
}
