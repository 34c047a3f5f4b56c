#include "api/https_client_address.h"

#include <string_view>

namespace ombrix::api {
namespace {

std::string Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string ClientAddress(const Request& request, bool proxed) {
  if (!proxed) return request.remote_address;
  std::string forwarded = request.headers.Get("X-Forwarded-For");
  std::string first = Trimmed(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (!first.empty()) return first;
  std::string real = Trimmed(request.headers.Get("X-Real-Ip"));
  if (!real.empty()) return real;
  return request.remote_address;
}

}  // namespace ombrix::api
