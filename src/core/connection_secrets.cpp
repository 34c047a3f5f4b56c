#include "core/connection_secrets.h"

#include <regex>
#include <vector>

namespace ombrix {

std::string MaskConnectionSecrets(std::string text, const std::string& connection_string) {
  static const std::regex kKeyValue(R"(password\s*=\s*('(?:[^'\\]|\\.)*'|[^\s&]*))");
  static const std::regex kUrl(R"(://[^:/@\s]*:([^@/\s]*)@)");
  std::vector<std::string> secrets;
  for (const std::regex* re : {&kKeyValue, &kUrl}) {
    for (std::sregex_iterator it(connection_string.begin(), connection_string.end(), *re), end; it != end;
         ++it) {
      std::string secret = (*it)[1].str();
      if (secret.size() >= 2 && secret.front() == '\'') secret = secret.substr(1, secret.size() - 2);
      if (!secret.empty()) secrets.push_back(secret);
    }
  }
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace ombrix
