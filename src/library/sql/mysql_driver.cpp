// The "mysql" driver on MariaDB Connector/C (libmariadb), for MySQL and MariaDB servers.
//
// Connection string: the data source name that scripts for MySQL already use,
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
// with net "tcp" (address host:port, default 127.0.0.1:3306; IPv6 as [::1]:3306) or
// "unix" (address: the socket path, default /tmp/mysql.sock). The user and password are
// taken as written (the password may hold "@", ":" or "/"); parameter values are
// percent-decoded. Parameters: timeout, readTimeout, writeTimeout (durations such as "5s"
// or "1m30s"), charset (default utf8mb4), collation, tls (true, skip-verify, preferred,
// false), multiStatements, clientFoundRows, columnsWithAlias, allowCleartextPasswords,
// loc (UTC or Local: the zone of DATE and DATETIME values); parseTime,
// allowNativePasswords, allowOldPasswords, interpolateParams, checkConnLiveness and
// maxAllowedPacket are accepted and change nothing here. Any other name sets that
// session variable ("SET name=value", the value as written).
//
// Statements without parameters go through the text protocol (with multiStatements=true
// several statements may be sent at once); with parameters, the statement is prepared on
// the server and the values bound in the binary protocol, never pasted into the text.
// Placeholders are "?". Rows are read unbuffered: each row reaches the script before the
// next one leaves the server.
//
// Types by column type, in both protocols: integer types (and YEAR) as integers (an
// unsigned BIGINT above 2^63-1 as a floating-point number); FLOAT and DOUBLE as
// floating-point numbers; DATE, DATETIME and TIMESTAMP as date-times (the session's time
// zone is set to UTC, so TIMESTAMP values are exact; a zero date stays text); binary
// strings and BLOBs (and BIT) as byte arrays; DECIMAL, TIME, JSON, ENUM, SET and
// character strings as text. BOOLEAN is TINYINT in MySQL and comes as an integer.
//
// MariaDB Connector/C rather than SOCI: SOCI's MySQL backend reads every value as text
// and drops the distinction between binary and character strings.
#include <mysql.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

constexpr const char* kPrefix = "mysql";

[[noreturn]] void Invalid(const std::string& why) {
  throw Error(std::string(kPrefix) + ": invalid connection string: " + why);
}

// A duration in the form "300ms", "5s", "1m30s", "2h"; whole seconds, rounded up.
unsigned ParseDuration(const std::string& key, const std::string& text) {
  double seconds = 0;
  std::size_t at = 0;
  if (text.empty()) Invalid("the parameter \"" + key + "\" takes a duration such as 5s");
  while (at < text.size()) {
    std::size_t used = 0;
    double n = 0;
    try {
      n = std::stod(text.substr(at), &used);
    } catch (const std::exception&) {
      Invalid("the parameter \"" + key + "\" takes a duration such as 5s");
    }
    at += used;
    std::size_t unit_end = at;
    while (unit_end < text.size() && !std::isdigit(static_cast<unsigned char>(text[unit_end])) &&
           text[unit_end] != '.') {
      ++unit_end;
    }
    const std::string unit = text.substr(at, unit_end - at);
    at = unit_end;
    if (unit == "h") {
      seconds += n * 3600;
    } else if (unit == "m") {
      seconds += n * 60;
    } else if (unit == "s") {
      seconds += n;
    } else if (unit == "ms") {
      seconds += n / 1e3;
    } else if (unit == "us" || unit == "µs") {
      seconds += n / 1e6;
    } else if (unit == "ns") {
      seconds += n / 1e9;
    } else if (unit.empty() && n == 0 && at == text.size()) {
      // "0" alone means no limit.
    } else {
      Invalid("the parameter \"" + key + "\" takes a duration such as 5s");
    }
  }
  if (seconds < 0 || seconds > 86400 * 365) Invalid("the parameter \"" + key + "\" is out of range");
  return static_cast<unsigned>(std::ceil(seconds));
}

bool IsIdentifier(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The parsed data source name.
struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string database;
  std::string charset = "utf8mb4";
  std::string collation;
  std::string tls = "false";
  unsigned timeout = 0, read_timeout = 0, write_timeout = 0;
  bool multi_statements = false, client_found_rows = false, columns_with_alias = false;
  bool cleartext = false, local_time = false;
  std::vector<std::pair<std::string, std::string>> variables;
};

void ParseAddress(Dsn& dsn, const std::string& address) {
  if (dsn.net == "unix") {
    dsn.socket = address.empty() ? "/tmp/mysql.sock" : address;
    return;
  }
  if (dsn.net != "tcp" && dsn.net != "tcp4" && dsn.net != "tcp6")
    Invalid("unknown network \"" + dsn.net + "\"");
  if (address.empty()) return;
  std::string port;
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos) Invalid("the IPv6 address lacks its closing \"]\"");
    dsn.host = address.substr(1, close - 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') Invalid("the address is not host:port");
      port = address.substr(close + 2);
    }
  } else {
    const std::size_t colon = address.rfind(':');
    dsn.host = address.substr(0, colon);
    if (colon != std::string::npos) port = address.substr(colon + 1);
  }
  if (dsn.host.empty()) dsn.host = "127.0.0.1";
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || n > 65535)
      Invalid("the port \"" + port + "\" is not a number from 1 to 65535");
    dsn.port = static_cast<unsigned>(n);
  }
}

void ApplyParam(Dsn& dsn, const std::string& key, const std::string& value) {
  if (key == "timeout") {
    dsn.timeout = ParseDuration(key, value);
  } else if (key == "readTimeout") {
    dsn.read_timeout = ParseDuration(key, value);
  } else if (key == "writeTimeout") {
    dsn.write_timeout = ParseDuration(key, value);
  } else if (key == "charset") {
    dsn.charset = value.substr(0, value.find(','));
    if (!IsIdentifier(dsn.charset)) Invalid("the charset \"" + value + "\" is not a character set name");
  } else if (key == "collation") {
    if (!IsIdentifier(value)) Invalid("the collation \"" + value + "\" is not a collation name");
    dsn.collation = value;
  } else if (key == "tls") {
    if (value == "true" || value == "skip-verify" || value == "preferred" || value == "false") {
      dsn.tls = value;
    } else {
      Invalid("the parameter \"tls\" takes true, skip-verify, preferred or false");
    }
  } else if (key == "multiStatements") {
    dsn.multi_statements = ParseBoolParam(kPrefix, key, value);
  } else if (key == "clientFoundRows") {
    dsn.client_found_rows = ParseBoolParam(kPrefix, key, value);
  } else if (key == "columnsWithAlias") {
    dsn.columns_with_alias = ParseBoolParam(kPrefix, key, value);
  } else if (key == "allowCleartextPasswords") {
    dsn.cleartext = ParseBoolParam(kPrefix, key, value);
  } else if (key == "loc") {
    if (value != "UTC" && value != "Local") Invalid("the parameter \"loc\" takes UTC or Local");
    dsn.local_time = value == "Local";
  } else if (key == "parseTime" || key == "allowNativePasswords" || key == "allowOldPasswords" ||
             key == "interpolateParams" || key == "checkConnLiveness" || key == "rejectReadOnly" ||
             key == "allowFallbackToPlaintext") {
    ParseBoolParam(kPrefix, key, value);
  } else if (key == "maxAllowedPacket") {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      Invalid("the parameter \"maxAllowedPacket\" takes a number");
    }
  } else {
    if (!IsIdentifier(key)) Invalid("\"" + key + "\" is not a session variable name");
    dsn.variables.emplace_back(key, value);
  }
}

Dsn ParseDsn(const std::string& text) {
  Dsn dsn;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) Invalid("missing the slash separating the database name");
  const std::string left = text.substr(0, slash);
  std::string right = text.substr(slash + 1);
  // [user[:password]@] ends at the last "@" before the slash; the password runs from the
  // first ":" to there.
  std::string location = left;
  if (const std::size_t at = left.rfind('@'); at != std::string::npos) {
    const std::string credentials = left.substr(0, at);
    const std::size_t colon = credentials.find(':');
    dsn.user = credentials.substr(0, colon);
    if (colon != std::string::npos) dsn.password = credentials.substr(colon + 1);
    location = left.substr(at + 1);
  }
  std::string address;
  if (const std::size_t open = location.find('('); open != std::string::npos) {
    if (location.back() != ')') {
      Invalid(location.find(')', open) != std::string::npos
                  ? "a parameter value holds a \"/\" that is not percent-encoded"
                  : "the network address is not terminated (missing closing parenthesis)");
    }
    dsn.net = location.substr(0, open);
    address = location.substr(open + 1, location.size() - open - 2);
  } else if (!location.empty()) {
    dsn.net = location;
  }
  ParseAddress(dsn, address);
  const std::size_t question = right.find('?');
  dsn.database = right.substr(0, question);
  if (question != std::string::npos) {
    for (const auto& [key, value] : ParseQueryString(right.substr(question + 1), kPrefix)) {
      ApplyParam(dsn, key, value);
    }
  }
  return dsn;
}

enum class Kind { kInt, kUnsigned, kFloat, kDate, kText, kBytes, kNull };

Kind Classify(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::kDate;
    case MYSQL_TYPE_NULL:
      return Kind::kNull;
    case MYSQL_TYPE_BIT:
      return Kind::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_GEOMETRY:
      return f.charsetnr == 63 ? Kind::kBytes : Kind::kText;  // 63: the "binary" character set
    default:
      return Kind::kText;
  }
}

Value Unsigned(unsigned long long n) {
  if (n > static_cast<unsigned long long>(INT64_MAX)) return static_cast<double>(n);
  return static_cast<std::int64_t>(n);
}

// A date or date-time as the server writes it, in UTC or (loc=Local) this machine's zone.
Value ReadDate(const char* text, std::size_t length, bool local_time) {
  std::string written(text, length);
  std::optional<DateTime> t = ParseDateTime(written);
  if (!t) return written;  // "0000-00-00" and the like
  if (local_time) {
    const std::int64_t ms = ((t->unix_ms % 1000) + 1000) % 1000;
    auto seconds = static_cast<std::time_t>((t->unix_ms - ms) / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    tm.tm_isdst = -1;
    t->unix_ms = static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms;
  }
  return *t;
}

// A value read as text (the text protocol, and the binary protocol's non-numeric columns).
Value FromText(Kind kind, const char* text, std::size_t length, bool local_time) {
  switch (kind) {
    case Kind::kInt:
      return static_cast<std::int64_t>(std::strtoll(std::string(text, length).c_str(), nullptr, 10));
    case Kind::kUnsigned:
      return Unsigned(std::strtoull(std::string(text, length).c_str(), nullptr, 10));
    case Kind::kFloat:
      return std::strtod(std::string(text, length).c_str(), nullptr);
    case Kind::kDate:
      return ReadDate(text, length, local_time);
    case Kind::kBytes:
      return Bytes(reinterpret_cast<const std::uint8_t*>(text),
                   reinterpret_cast<const std::uint8_t*>(text) + length);
    case Kind::kNull:
      return std::monostate{};
    case Kind::kText:
      break;
  }
  return std::string(text, length);
}

std::vector<std::string> ColumnNames(const MYSQL_FIELD* fields, unsigned count, bool with_alias) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; ++i) {
    std::string name = fields[i].name;
    if (with_alias && fields[i].table && *fields[i].table) name = std::string(fields[i].table) + "." + name;
    names.push_back(std::move(name));
  }
  return names;
}

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

struct StatementDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

// The parameters in Connector/C's bind array; the buffers live here while the statement runs.
struct BoundParams {
  explicit BoundParams(const std::vector<Value>& params)
      : binds(params.size()), numbers(params.size()), times(params.size()), flags(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<std::int64_t>(&v)) {
        numbers[i].i = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &numbers[i].i;
      } else if (auto* d = std::get_if<double>(&v)) {
        numbers[i].d = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &numbers[i].d;
      } else if (auto* flag = std::get_if<bool>(&v)) {
        flags[i] = *flag ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
      } else if (auto* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<std::uint8_t*>(bytes->data());
        b.buffer_length = bytes->size();
      } else if (auto* t = std::get_if<DateTime>(&v)) {
        std::int64_t ms = t->unix_ms % 1000;
        auto seconds = static_cast<std::time_t>(t->unix_ms / 1000);
        if (ms < 0) {
          ms += 1000;
          --seconds;
        }
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        MYSQL_TIME& mt = times[i];
        mt.year = static_cast<unsigned>(tm.tm_year + 1900);
        mt.month = static_cast<unsigned>(tm.tm_mon + 1);
        mt.day = static_cast<unsigned>(tm.tm_mday);
        mt.hour = static_cast<unsigned>(tm.tm_hour);
        mt.minute = static_cast<unsigned>(tm.tm_min);
        mt.second = static_cast<unsigned>(tm.tm_sec);
        mt.second_part = static_cast<unsigned long>(ms * 1000);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
  }

  union Number {
    long long i;
    double d;
  };
  std::vector<MYSQL_BIND> binds;
  std::vector<Number> numbers;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> flags;
};

// Result buffers of a prepared statement: integers and floats in their binary form,
// everything else as text or bytes, grown when a value does not fit.
struct BoundRow {
  explicit BoundRow(const MYSQL_FIELD* fields, unsigned count)
      : binds(count),
        kinds(count),
        numbers(count),
        lengths(count),
        nulls(count),
        errors(count),
        texts(count) {
    for (unsigned i = 0; i < count; ++i) {
      MYSQL_BIND& b = binds[i];
      kinds[i] = Classify(fields[i]);
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      b.error = &errors[i];
      if (kinds[i] == Kind::kInt || kinds[i] == Kind::kUnsigned) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &numbers[i].i;
        b.is_unsigned = kinds[i] == Kind::kUnsigned;
      } else if (kinds[i] == Kind::kFloat) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &numbers[i].d;
      } else {
        texts[i].resize(256);
        b.buffer_type = kinds[i] == Kind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
  }

  union Number {
    long long i;
    double d;
  };
  std::vector<MYSQL_BIND> binds;
  std::vector<Kind> kinds;
  std::vector<Number> numbers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<std::string> texts;
};

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(const std::string& connection_string) : dsn_(ParseDsn(connection_string)) {
    conn_ = mysql_init(nullptr);
    if (!conn_) throw Error("mysql: out of memory");
    try {
      Configure();
      unsigned long flags = CLIENT_MULTI_RESULTS;
      if (dsn_.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
      if (dsn_.client_found_rows) flags |= CLIENT_FOUND_ROWS;
      const bool unix_socket = dsn_.net == "unix";
      if (!mysql_real_connect(conn_, unix_socket ? "localhost" : dsn_.host.c_str(), dsn_.user.c_str(),
                              dsn_.password.c_str(), dsn_.database.empty() ? nullptr : dsn_.database.c_str(),
                              unix_socket ? 0 : dsn_.port, unix_socket ? dsn_.socket.c_str() : nullptr,
                              flags)) {
        throw Error(Message());
      }
      if (!dsn_.local_time) Run("SET time_zone = '+00:00'");
      if (!dsn_.collation.empty()) Run("SET NAMES " + dsn_.charset + " COLLATE " + dsn_.collation);
      for (const auto& [name, value] : dsn_.variables) Run("SET " + name + "=" + value);
    } catch (const Error& e) {
      mysql_close(conn_);
      conn_ = nullptr;
      throw Error(MaskSecret(e.what(), dsn_.password));
    }
  }
  ~MysqlConnection() override { mysql_close(conn_); }

  void Ping() override {
    if (mysql_ping(conn_) != 0) throw Error(Message());
  }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    ExecResult result;
    if (params.empty()) {
      if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) throw Error(Message());
      // Every result of a multi-statement text is read; the counts are the last one's.
      for (;;) {
        Result r(mysql_store_result(conn_));
        if (!r && mysql_field_count(conn_) != 0) throw Error(Message());
        result.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(conn_));
        result.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(conn_));
        const int next = mysql_next_result(conn_);
        if (next > 0) throw Error(Message());
        if (next < 0) break;
      }
      NoneForSelect(result);
      return result;
    }
    BoundParams bound(params);
    Statement stmt = Prepare(statement, bound);
    if (mysql_stmt_execute(stmt.get()) != 0) throw Error(Message(stmt.get()));
    if (mysql_stmt_field_count(stmt.get()) != 0 && mysql_stmt_store_result(stmt.get()) != 0) {
      throw Error(Message(stmt.get()));
    }
    result.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt.get()));
    result.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt.get()));
    NoneForSelect(result);
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    if (params.empty()) {
      QueryText(statement, sink);
    } else {
      QueryPrepared(statement, params, sink);
    }
  }

  void Close() override {
    mysql_close(conn_);
    conn_ = nullptr;
  }

 private:
  // A SELECT run through Exec reports (my_ulonglong)-1 as its affected rows: none changed.
  static void NoneForSelect(ExecResult& r) {
    if (r.rows_affected && *r.rows_affected < 0) r.rows_affected = 0;
  }

  void Configure() {
    if (dsn_.timeout) mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &dsn_.timeout);
    if (dsn_.read_timeout) mysql_options(conn_, MYSQL_OPT_READ_TIMEOUT, &dsn_.read_timeout);
    if (dsn_.write_timeout) mysql_options(conn_, MYSQL_OPT_WRITE_TIMEOUT, &dsn_.write_timeout);
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
    const unsigned protocol = dsn_.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(conn_, MYSQL_OPT_PROTOCOL, &protocol);
    const my_bool no = 0, yes = 1;
    mysql_options(conn_, MYSQL_OPT_LOCAL_INFILE, &no);  // no LOAD DATA LOCAL: the server could read our files
    if (dsn_.cleartext) mysql_options(conn_, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
    if (dsn_.tls == "true" || dsn_.tls == "skip-verify") {
      mysql_options(conn_, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(conn_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, dsn_.tls == "true" ? &yes : &no);
    } else if (dsn_.tls == "preferred") {
      mysql_ssl_set(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  void Run(const std::string& statement) {
    if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) throw Error(Message());
    Result r(mysql_store_result(conn_));
  }

  // "Error 1064 (42000): You have an error in your SQL syntax..."
  std::string Message() const {
    return Format(mysql_errno(conn_), mysql_sqlstate(conn_), mysql_error(conn_));
  }
  static std::string Message(MYSQL_STMT* stmt) {
    return Format(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }
  static std::string Format(unsigned code, const char* state, const char* text) {
    if (code == 0) return std::string("mysql: ") + (text && *text ? text : "the statement failed");
    std::string out = "Error " + std::to_string(code);
    if (state && *state && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) {
      out += std::string(" (") + state + ")";
    }
    return out + ": " + text;
  }

  // Prepares the statement on the server and binds `bound` (which must outlive its run).
  Statement Prepare(const std::string& statement, BoundParams& bound) {
    Statement stmt(mysql_stmt_init(conn_));
    if (!stmt) throw Error(Message());
    if (mysql_stmt_prepare(stmt.get(), statement.data(), statement.size()) != 0)
      throw Error(Message(stmt.get()));
    const unsigned long count = mysql_stmt_param_count(stmt.get());
    if (count != bound.binds.size()) {
      throw Error("sql: expected " + std::to_string(count) + " arguments, got " +
                  std::to_string(bound.binds.size()));
    }
    if (count && mysql_stmt_bind_param(stmt.get(), bound.binds.data()) != 0) throw Error(Message(stmt.get()));
    return stmt;
  }

  void QueryText(const std::string& statement, RowSink& sink) {
    if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) throw Error(Message());
    std::string error;
    bool reading = true, described = false;
    for (;;) {
      Result r(mysql_use_result(conn_));
      if (!r && mysql_field_count(conn_) != 0) throw Error(Message());
      if (r && reading && error.empty() && !described) {
        described = true;
        const unsigned count = mysql_num_fields(r.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(r.get());
        std::vector<Kind> kinds;
        for (unsigned i = 0; i < count; ++i) kinds.push_back(Classify(fields[i]));
        reading = sink.Columns(ColumnNames(fields, count, dsn_.columns_with_alias));
        std::vector<Value> row(count);
        while (reading) {
          MYSQL_ROW values = mysql_fetch_row(r.get());
          if (!values) {
            if (mysql_errno(conn_) != 0) error = Message();
            break;
          }
          const unsigned long* lengths = mysql_fetch_lengths(r.get());
          for (unsigned i = 0; i < count; ++i) {
            row[i] = values[i] ? FromText(kinds[i], values[i], lengths[i], dsn_.local_time) : Value{};
          }
          reading = sink.Row(row);
        }
      }
      r.reset();  // reads what is left of an unbuffered result
      const int next = mysql_next_result(conn_);
      if (next > 0 && error.empty()) error = Message();
      if (next != 0) break;
    }
    if (!error.empty()) throw Error(error);
  }

  void QueryPrepared(const std::string& statement, const std::vector<Value>& params, RowSink& sink) {
    BoundParams bound_params(params);
    Statement stmt = Prepare(statement, bound_params);
    if (mysql_stmt_execute(stmt.get()) != 0) throw Error(Message(stmt.get()));
    Result meta(mysql_stmt_result_metadata(stmt.get()));
    if (!meta) {
      if (mysql_stmt_errno(stmt.get()) != 0) throw Error(Message(stmt.get()));
      return;  // a statement without a result set
    }
    const unsigned count = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    BoundRow bound(fields, count);
    if (mysql_stmt_bind_result(stmt.get(), bound.binds.data()) != 0) throw Error(Message(stmt.get()));
    if (!sink.Columns(ColumnNames(fields, count, dsn_.columns_with_alias))) return;
    std::vector<Value> row(count);
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) throw Error(Message(stmt.get()));
      for (unsigned i = 0; i < count; ++i) {
        if (bound.nulls[i]) {
          row[i] = std::monostate{};
          continue;
        }
        switch (bound.kinds[i]) {
          case Kind::kInt:
            row[i] = static_cast<std::int64_t>(bound.numbers[i].i);
            continue;
          case Kind::kUnsigned:
            row[i] = Unsigned(static_cast<unsigned long long>(bound.numbers[i].i));
            continue;
          case Kind::kFloat:
            row[i] = bound.numbers[i].d;
            continue;
          default:
            break;
        }
        const unsigned long length = bound.lengths[i];
        if (length > bound.texts[i].size()) {
          // The value did not fit: fetch it whole into a larger buffer.
          std::string& text = bound.texts[i];
          text.resize(length);
          MYSQL_BIND whole = bound.binds[i];
          whole.buffer = text.data();
          whole.buffer_length = text.size();
          if (mysql_stmt_fetch_column(stmt.get(), &whole, i, 0) != 0) throw Error(Message(stmt.get()));
          bound.binds[i].buffer = text.data();
          bound.binds[i].buffer_length = text.size();
          if (mysql_stmt_bind_result(stmt.get(), bound.binds.data()) != 0) throw Error(Message(stmt.get()));
        }
        row[i] = FromText(bound.kinds[i], bound.texts[i].data(), length, dsn_.local_time);
      }
      if (!sink.Row(row)) break;
    }
  }

  Dsn dsn_;
  MYSQL* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> OpenMysql(const std::string& connection_string) {
  return std::make_unique<MysqlConnection>(connection_string);
}

}  // namespace ombrix::library::sql
