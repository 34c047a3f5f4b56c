// The database driver interface behind SqlCli: plain C++, one implementation per
// database on that database's own client library, so values keep their real types.
//
// Errors: every database failure (connect, ping, statement, reading a row) throws
// sql::Error with the database's text; SqlCli turns it into the end of the script run.
// Parameters are always handed to the client library for binding; no driver pastes a
// value into the statement text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::library::sql {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A date-time value: milliseconds since the Unix epoch (UTC).
struct DateTime {
  std::int64_t unix_ms = 0;
  bool operator==(const DateTime&) const = default;
};
using Bytes = std::vector<std::uint8_t>;

// "YYYY-MM-DD<separator>hh:mm:ss.mmm<zone>" in UTC, the text form that drivers bind
// date-times in.
std::string FormatDateTime(const DateTime& t, char separator, const char* zone);

// One column value or parameter; monostate is SQL NULL.
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, Bytes, DateTime>;

// What a statement changed. An empty optional means the driver cannot tell; the text
// beside it says why.
struct ExecResult {
  std::optional<std::int64_t> last_insert_id;
  std::string last_insert_id_error;
  std::optional<std::int64_t> rows_affected;
  std::string rows_affected_error;
};

// Receives a query's rows as the driver reads them, so that no second copy of the
// whole result is held. Row returns false to stop reading (the receiver failed).
// Columns comes before the first row, and again when the following rows have other
// columns (documents of a query service need not share their fields).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool Columns(const std::vector<std::string>& names) = 0;
  virtual bool Row(std::vector<Value>& values) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // One round trip to the database.
  virtual void Ping() = 0;
  virtual ExecResult Exec(const std::string& statement, const std::vector<Value>& params) = 0;
  virtual void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) = 0;
  // Releases the connection; throws Error when the database reported a failure.
  virtual void Close() = 0;
};

// Opens a connection for the driver name and its connection string (not yet pinged).
// Throws Error for an unknown driver, a malformed string or a refused connection; the
// text never contains the password.
std::unique_ptr<Connection> Open(const std::string& driver, const std::string& connection_string);

// Drivers, one per database.
std::unique_ptr<Connection> OpenSqlite(const std::string& connection_string);
std::unique_ptr<Connection> OpenPostgres(const std::string& connection_string);
std::unique_ptr<Connection> OpenMysql(const std::string& connection_string);
// `create_missing`: create the database file when the server finds none.
std::unique_ptr<Connection> OpenFirebird(const std::string& connection_string, bool create_missing);
std::unique_ptr<Connection> OpenMssql(const std::string& connection_string);
std::unique_ptr<Connection> OpenOracle(const std::string& connection_string);
std::unique_ptr<Connection> OpenN1ql(const std::string& connection_string);
std::unique_ptr<Connection> OpenBigQuery(const std::string& connection_string);

// Helpers for the drivers' connection strings.
//
// "%41" decoded to "A" (and "+" to a space when `plus_is_space`); empty when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(const std::string& text, bool plus_is_space);
// The "key=value" pairs of a query string "a=1&b=2", percent-decoded, in order. Throws
// Error (naming only the key) for a pair that cannot be decoded.
std::vector<std::pair<std::string, std::string>> ParseQueryString(const std::string& query,
                                                                  const std::string& prefix);
// `text` with every occurrence of `secret` replaced by "xxxxx" (nothing when it is empty).
std::string MaskSecret(std::string text, const std::string& secret);
// Reads "true"/"false" (and 1/0) for the connection parameter `key`; throws Error otherwise.
bool ParseBoolParam(const std::string& prefix, const std::string& key, const std::string& value);

// "2024-05-01 12:30:45.123+02:00" and the shorter forms the databases write ("2024-05-01",
// "2024-05-01T12:30:45Z"); no zone means UTC. Empty when the text is not a date.
std::optional<DateTime> ParseDateTime(const std::string& text);

}  // namespace ombrix::library::sql
