#include "api/https_client_address.h"

#include <string_view>
#include <vector>

namespace ombrix::api {
namespace {

std::string Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// Every entry of every X-Forwarded-For field, in the order sent: a proxy may append
// its entry to the last field or add a field of its own, and both mean the same list.
std::vector<std::string> ForwardedChain(const Request& request) {
  std::vector<std::string> chain;
  for (const std::string& field : request.headers.GetAll("X-Forwarded-For")) {
    std::string_view rest = field;
    for (;;) {
      std::size_t comma = rest.find(',');
      chain.push_back(Trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return chain;
}

}  // namespace

std::string ClientAddress(const Request& request, bool proxed) {
  if (!proxed) return request.remote_address;
  std::vector<std::string> chain = ForwardedChain(request);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (*it == request.remote_address) continue;  // the trusted proxy naming itself
    if (it->empty()) break;
    return *it;
  }
  std::string real = Trimmed(request.headers.Get("X-Real-Ip"));
  if (!real.empty()) return real;
  return request.remote_address;
}

}  // namespace ombrix::api
