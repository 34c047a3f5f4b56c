#include "api/auth_ip_match.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace ombrix::api {
namespace {

struct Network {
  IpAddress base;
  int prefix = 0;  // leading bits that must agree

  bool Contains(const IpAddress& a) const {
    if (a.v4 != base.v4) return false;
    int whole = prefix / 8, rest = prefix % 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, base.bytes.begin())) return false;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (base.bytes[whole] & mask);
  }
};

// "address/prefix" with a prefix of 0..32 (IPv4) or 0..128 (IPv6) written in decimal.
std::optional<Network> ParseNetwork(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> base = ParseIpAddress(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (!base || digits.empty() || digits.size() > 3 || ec != std::errc() ||
      end != digits.data() + digits.size())
    return std::nullopt;
  // A network written as a mapped IPv4 address would hold only clients that count as
  // IPv4, which no IPv6 network holds: refuse it rather than let it match nothing.
  bool v6_text = text.substr(0, slash).find(':') != std::string_view::npos;
  if (v6_text && base->v4) return std::nullopt;
  if (prefix < 0 || prefix > (base->v4 ? 32 : 128)) return std::nullopt;
  return Network{*base, prefix};
}

}  // namespace

bool IsAddressOrNetwork(std::string_view entry) {
  return ParseIpAddress(entry).has_value() || ParseNetwork(entry).has_value();
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  std::string s(text);  // inet_pton reads up to a terminating zero
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
    std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

bool WhitelistAdmits(const std::vector<std::string>& list, std::string_view client) {
  std::optional<IpAddress> address = ParseIpAddress(client);
  if (!address) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    if (std::optional<Network> net = ParseNetwork(entry)) return net->Contains(*address);
    std::optional<IpAddress> single = ParseIpAddress(entry);
    return single && *single == *address;
  });
}

}  // namespace ombrix::api
