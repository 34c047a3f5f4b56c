// Client-address whitelists: each entry is a single IP address or a CIDR network
// ("192.168.0.0/16", "2001:db8::/32").
//
// IPv4 and IPv6 are kept apart: an IPv4 network holds IPv4 clients only, an IPv6 network
// IPv6 clients only. A client written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d, as
// dual-stack sockets report IPv4 peers) counts as the IPv4 address.
// Thread-safety: plain functions on values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::api {

struct IpAddress {
  std::array<unsigned char, 16> bytes{};  // an IPv4 address fills the first 4
  bool v4 = false;

  bool operator==(const IpAddress&) const = default;
};

// Dotted IPv4 or textual IPv6 without zone or brackets; nothing otherwise.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// Whether `entry` is a single IP address or a CIDR network a whitelist can hold.
bool IsAddressOrNetwork(std::string_view entry);

// Whether an entry of `list` admits `client`: a network entry when it contains the
// address, an address entry when it is the same address. Entries that are neither never
// match, and neither does a client that is not an IP address. An empty list admits
// nobody: callers for which empty means "everyone" decide that themselves.
bool WhitelistAdmits(const std::vector<std::string>& list, std::string_view client);

}  // namespace ombrix::api
