#include "remote/amqp/amqp_url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ombrix::remote::amqp {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigit(text[i + 1]);
    int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool BrokerUrl::tls() const { return scheme == "amqps"; }

std::string BrokerUrl::Display(const std::string& user) const {
  return scheme + "://" + user + ":xxxxx@" + authority_ + path;
}

std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = "parse \"" + url + "\": " + why;
    return std::nullopt;
  };
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = url;
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::size_t colon = rest.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  BrokerUrl out;
  out.scheme = Lower(std::string(rest.substr(0, colon)));
  if (!std::isalpha(static_cast<unsigned char>(out.scheme[0])) ||
      !std::all_of(out.scheme.begin(), out.scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return fail("first path segment in URL cannot contain colon");
  }
  rest.remove_prefix(colon + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.authority_ = std::string(authority);

  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':')
      return fail("invalid port \"" + std::string(port) + "\" after host");
  } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (!port.empty()) {
    std::string_view digits = port.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        digits.size() > 5) {
      return fail("invalid port \"" + std::string(port) + "\" after host");
    }
    if (!digits.empty()) out.port = std::stoi(std::string(digits));
    if (out.port > 65535) return fail("invalid port \"" + std::string(port) + "\" after host");
  }
  std::optional<std::string> decoded_host = PercentDecode(host);
  std::optional<std::string> decoded_path = PercentDecode(out.path);
  if (!decoded_host || !decoded_path) return fail("invalid URL escape");
  out.host = decoded_host->empty() ? "localhost" : *decoded_host;
  if (out.port == 0) out.port = out.tls() ? 5671 : 5672;
  out.vhost = decoded_path->size() > 1 ? decoded_path->substr(1) : "/";
  return out;
}

}  // namespace ombrix::remote::amqp
