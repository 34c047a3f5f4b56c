/*
 * Keeps header fields in one flat list, fills in responses, and decodes or escapes URL text.
 * Header lookups and removals scan the whole list through SameName, so repeated names keep their
 * order and case does not matter. QueryInteger splits the raw query first and passes the pieces to
 * PercentDecode afterwards, so an escaped "&" or "=" stays part of a name or value.
 */
#include "api/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ombrix::api {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The size check must come first, because std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Remove only views `name`, so it has to run before the move empties it.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return SameName(item.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : items_) {
    if (SameName(n, name)) values.push_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& item) { return SameName(item.first, name); });
}

void Response::Json(int code, const OrderedJson& value) {
  status = code;
  headers.Set("Content-Type", "application/json; charset=utf-8");
  body = ToJsonText(value);
}

void Response::JsonText(int code, std::string text) {
  status = code;
  headers.Set("Content-Type", "application/json; charset=utf-8");
  body = std::move(text);
}

void Response::Message(int code, const std::string& text) { Json(code, OrderedJson{{"message", text}}); }

// Headers set earlier stay, a Content-Type included.
void Response::Empty(int code) {
  status = code;
  body.clear();
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    // The bound needs two characters after "%", so a trailing "%4" is copied as it is. "%2F" gives
    // 2 * 16 + 15 = 47, which is "/".
    if (text[i] == '%' && i + 2 < text.size() && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep `c >> 4` within 0 to 15: "/" is 0x2F and becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
        c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::int64_t QueryInteger(const std::string& query, std::string_view name, std::int64_t fallback) {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Without the npos case, `amp + 1` would wrap to 0 and the loop would never end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) != name) continue;
    std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The first pair with the name decides, even when it is unusable: "n=x&n=5" gives the
    // fallback. So do "12x", "+5" and numbers beyond the int64 range.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return fallback;
    return number;
  }
  return fallback;
}

}  // namespace ombrix::api
