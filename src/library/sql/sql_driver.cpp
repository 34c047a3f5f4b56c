#include "library/sql/sql_driver.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ombrix::library::sql {
namespace {

// Reads `count` digits at `at`; false when they are not all digits.
bool Digits(const std::string& text, std::size_t& at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  at += count;
  return true;
}

}  // namespace

std::unique_ptr<Connection> Open(const std::string& driver, const std::string& connection_string) {
  if (driver == "sqlite") return OpenSqlite(connection_string);
  if (driver == "postgres") return OpenPostgres(connection_string);
  if (driver == "mysql") return OpenMysql(connection_string);
  if (driver == "firebirdsql") return OpenFirebird(connection_string, false);
  if (driver == "firebirdsql_createdb") return OpenFirebird(connection_string, true);
  if (driver == "mssql" || driver == "sqlserver") return OpenMssql(connection_string);
  if (driver == "oracle") return OpenOracle(connection_string);
  if (driver == "n1ql") return OpenN1ql(connection_string);
  if (driver == "bigquery") return OpenBigQuery(connection_string);
  throw Error("sql: unknown driver \"" + driver + "\" (forgotten import?)");
}

std::optional<std::string> PercentDecode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(const std::string& query,
                                                                  const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key)
      throw Error(prefix + ": invalid connection string: a parameter name is not percent-encoded properly");
    auto value = PercentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (!value)
      throw Error(prefix + ": invalid connection string: the value of \"" + *key +
                  "\" is not percent-encoded properly");
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string MaskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

bool ParseBoolParam(const std::string& prefix, const std::string& key, const std::string& value) {
  if (value == "true" || value == "1" || value == "True" || value == "TRUE") return true;
  if (value == "false" || value == "0" || value == "False" || value == "FALSE") return false;
  throw Error(prefix + ": invalid connection string: the parameter \"" + key + "\" takes true or false");
}

std::optional<DateTime> ParseDateTime(const std::string& text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, month) ||
      at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, day)) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  int offset_minutes = 0;
  if (at < text.size() && (text[at] == ' ' || text[at] == 'T')) {
    ++at;
    if (!Digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' ||
        !Digits(text, at, 2, minute)) {
      return std::nullopt;
    }
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!Digits(text, at, 2, second)) return std::nullopt;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      int scale = 100;
      for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        millis += (text[at] - '0') * scale;
        scale /= 10;
      }
    }
    if (at < text.size() && text[at] == 'Z') {
      ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int sign = text[at++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!Digits(text, at, 2, oh)) return std::nullopt;
      if (at < text.size() && text[at] == ':') ++at;
      if (at < text.size()) {
        if (!Digits(text, at, 2, om)) return std::nullopt;
      }
      offset_minutes = sign * (oh * 60 + om);
    }
  }
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return DateTime{seconds * 1000 + millis};
}

std::string FormatDateTime(const DateTime& t, char separator, const char* zone) {
  std::int64_t ms = t.unix_ms % 1000;
  auto seconds = static_cast<std::time_t>(t.unix_ms / 1000);
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), zone);
  return buf;
}

}  // namespace ombrix::library::sql
