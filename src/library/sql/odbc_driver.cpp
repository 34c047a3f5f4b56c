// The "mssql", "sqlserver" and "oracle" drivers on unixODBC: SQL Server through FreeTDS's
// ODBC driver (Debian's tdsodbc), Oracle through an Oracle ODBC driver registered in
// odbcinst.ini (Oracle Instant Client's; Debian has none).
//
// Connection strings are the ones scripts for these drivers use (see odbc_driver.h) and
// are translated into ODBC connection strings. Statements: SQL Server's @p1, @p2, ...,
// numbered $1, $2, ... and plain ? placeholders all become ODBC parameters, bound by the
// driver, never pasted into the text. Rows are fetched one by one.
//
// Types by column type: bit as booleans; tinyint, smallint, int and bigint as integers;
// real and float as floating-point numbers; binary, varbinary and image as byte arrays;
// date, datetime, datetime2 and smalldatetime as date-times (read as UTC); decimal,
// numeric, money, text types, uniqueidentifier and the rest as text (UTF-8). The drivers
// do not report generated keys: LastInsertId() throws (use OUTPUT or RETURNING).
//
// unixODBC rather than SOCI's ODBC backend: SOCI reads binary columns as text.
#include "library/sql/odbc_driver.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

// Takes unsigned char because std::tolower is undefined for negative values, which bytes above 127
// can be as plain char. The text is changed byte by byte.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The search for the last character reuses the same set of blanks, so inner spaces stay: " user id
// " gives "user id". Text of blanks alone has to return early, since substr would throw for a
// start of npos.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An ODBC attribute value in braces, so that ";", "=" and "}" in it stay part of it.
std::string Braced(const std::string& value) {
  std::string out = "{";
  for (const char c : value) {
    out += c;
    // A closing brace is doubled, which ODBC reads back as one: a}b becomes {a}}b}. ParsePairs
    // undoes the same doubling on input.
    if (c == '}') out += '}';
  }
  return out + "}";
}

unsigned Seconds(const std::string& prefix, const std::string& key, const std::string& value) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  // strtol stops at the first character it can't use, so "15s" fails on *end. Empty text needs its
  // own test because it leaves *end at the terminator and n at 0. Numbers too large for long come
  // back as LONG_MAX and fail the upper limit of 86400, which is one day.
  if (value.empty() || *end != '\0' || n < 0 || n > 86400) {
    throw Error(prefix + ": invalid connection string: \"" + key + "\" takes a number of seconds");
  }
  return static_cast<unsigned>(n);
}

// "key=value;key2={va;lue};key3=\"quoted\"": keys in lower case, values unquoted.
std::vector<std::pair<std::string, std::string>> ParsePairs(const std::string& text,
                                                            const std::string& prefix) {
  // Pairs keep their order and duplicates. The caller applies them one after the other, so the
  // last of two equal keys wins.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eq = text.find('=', at);
    const std::size_t semi = text.find(';', at);
    // Either no "=" is left or a ";" comes before it, so this stretch has no value. Blank
    // stretches are skipped, which permits "a=1;;b=2" and a trailing ";"; other text is an error.
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      if (Trim(text.substr(at, semi == std::string::npos ? std::string::npos : semi - at)).empty()) {
        at = semi == std::string::npos ? text.size() : semi + 1;
        continue;
      }
      throw Error(prefix + ": invalid connection string: a setting has no \"=\"");
    }
    const std::string key = Lower(Trim(text.substr(at, eq - at)));
    at = eq + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    std::string value;
    const char open = at < text.size() ? text[at] : '\0';
    // A quoted value may hold ";" and "=", so it is read character by character up to its closing
    // mark instead of being cut at the next ";".
    if (open == '{' || open == '"' || open == '\'') {
      const char close = open == '{' ? '}' : open;
      for (++at;; ++at) {
        if (at >= text.size()) {
          throw Error(prefix + ": invalid connection string: the value of \"" + key + "\" is not closed");
        }
        if (text[at] == close) {
          // A doubled closing mark stands for one such character: {a}}b} gives a}b. The extra step
          // passes the first mark and the loop's own ++at passes the second.
          if (at + 1 < text.size() && text[at + 1] == close) {
            value += close;
            ++at;
            continue;
          }
          ++at;
          break;
        }
        value += text[at];
      }
      while (at < text.size() && text[at] == ' ') ++at;
      // Past the closing mark only spaces may come before the ";" or the end. Otherwise {a}b would
      // silently lose its "b".
      if (at < text.size() && text[at] != ';') {
        throw Error(prefix + ": invalid connection string: text after the quoted value of \"" + key + "\"");
      }
    } else {
      // An unquoted value runs to the next ";" whatever else it holds, so "password=a=b" gives the
      // value a=b. Here `at` stops on the ";" itself, as it does after a quoted value, and the
      // shared step below passes it.
      const std::size_t end = text.find(';', at);
      value = Trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end;
    }
    if (at < text.size()) ++at;  // the ";"
    if (key.empty()) throw Error(prefix + ": invalid connection string: a setting has no name");
    pairs.emplace_back(key, value);
  }
  return pairs;
}

// Collects the settings of both input forms before any ODBC text is written. A field left empty
// produces no attribute, so FreeTDS's own default applies; host and timeout start with usable
// values instead.
struct MssqlSettings {
  std::string host = "localhost", instance, port, user, password, database, encryption, app, workstation;
  unsigned timeout = 15;
};

// Stores one setting and is called in input order, so a later setting overwrites an earlier one,
// including synonyms such as "uid" and "user id". The key is lowered here for the pairs of a URL's
// query, while error messages quote it as it was passed in.
void ApplyMssql(MssqlSettings& s, const std::string& key, const std::string& value) {
  const std::string k = Lower(key);
  if (k == "server" || k == "data source" || k == "address" || k == "addr" || k == "network address") {
    std::string server = value;
    if (Lower(server.substr(0, 4)) == "tcp:") server = server.substr(4);
    // The port is cut off before the instance because it comes last: tcp:db1\SQLEXPRESS,1444 first
    // yields port 1444, then instance SQLEXPRESS, and leaves db1 as the host.
    if (const std::size_t comma = server.find(','); comma != std::string::npos) {
      s.port = Trim(server.substr(comma + 1));
      server = server.substr(0, comma);
    }
    if (const std::size_t slash = server.find('\\'); slash != std::string::npos) {
      s.instance = server.substr(slash + 1);
      server = server.substr(0, slash);
    }
    // ".", "(local)" and an empty name are SQL Server's ways to say this machine. FreeTDS gets a
    // host name it can resolve instead.
    s.host = server == "." || Lower(server) == "(local)" || server.empty() ? "localhost" : server;
  } else if (k == "port") {
    s.port = value;
  } else if (k == "user id" || k == "uid" || k == "user") {
    s.user = value;
  } else if (k == "password" || k == "pwd") {
    s.password = value;
  } else if (k == "database" || k == "initial catalog") {
    s.database = value;
  } else if (k == "encrypt") {
    // Maps the setting's values to FreeTDS's own words. Without an "encrypt" setting the field
    // stays empty and no Encryption attribute is sent.
    const std::string v = Lower(value);
    if (v == "disable") {
      s.encryption = "off";
    } else if (v == "false" || v == "no" || v == "optional") {
      s.encryption = "request";
    } else if (v == "true" || v == "yes" || v == "mandatory" || v == "strict") {
      s.encryption = "require";
    } else {
      throw Error("mssql: invalid connection string: \"encrypt\" takes disable, false or true");
    }
  } else if (k == "connection timeout" || k == "dial timeout" || k == "connect timeout") {
    s.timeout = Seconds("mssql", key, value);
  } else if (k == "app name" || k == "application name") {
    s.app = value;
  } else if (k == "workstation id") {
    s.workstation = value;
  } else if (k == "trustservercertificate" || k == "log" || k == "keepalive" || k == "packet size" ||
             k == "hostnameincertificate" || k == "certificate" || k == "protocol" ||
             k == "applicationintent") {
    // Settings of the Go driver that FreeTDS decides by itself.
  } else {
    // Unknown keys stop the connection, so a misspelled setting is reported rather than dropped. A
    // setting that is to be accepted without effect has to be listed in the branch above.
    throw Error("mssql: invalid connection string: unknown setting \"" + key + "\"");
  }
}

}  // namespace

OdbcTarget MssqlOdbcTarget(const std::string& connection_string, const std::string& driver) {
  MssqlSettings s;
  const std::string lower = Lower(connection_string.substr(0, 12));
  if (lower.rfind("sqlserver://", 0) == 0) {
    std::string rest = connection_string.substr(12);
    // The query is split off first, at the first "?". A "?" in the user or password therefore has
    // to be written as %3F.
    const std::size_t question = rest.find('?');
    const std::string query = question == std::string::npos ? "" : rest.substr(question + 1);
    rest = rest.substr(0, question);
    // Userinfo ends at the last "@" before the path.
    const std::size_t slash_after =
        rest.find('/', rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@'));
    // With sa:p/w@db1:1433/INST the search for "/" starts at the last "@", so the authority is
    // sa:p/w@db1:1433 and the path is INST. The slash in the password isn't taken for the start of
    // the path.
    std::string authority = rest.substr(0, slash_after);
    const std::string path = slash_after == std::string::npos ? "" : rest.substr(slash_after + 1);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
      const std::string credentials = authority.substr(0, at);
      // The first ":" ends the user name, so a password may contain more of them. Decoding comes
      // after the split, which lets %3A put a colon into the user name.
      const std::size_t colon = credentials.find(':');
      auto user = PercentDecode(credentials.substr(0, colon), false);
      auto password = PercentDecode(colon == std::string::npos ? "" : credentials.substr(colon + 1), false);
      if (!user || !password) {
        throw Error("mssql: invalid connection string: the user or password is not percent-encoded properly");
      }
      s.user = *user;
      s.password = *password;
      authority = authority.substr(at + 1);
    }
    // An IPv6 address has colons of its own, so it must be handled before the host:port split
    // below. [::1]:1433 gives host ::1 without the brackets and port 1433.
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string::npos)
        throw Error("mssql: invalid connection string: the IPv6 address lacks \"]\"");
      s.host = authority.substr(1, close - 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':')
          throw Error("mssql: invalid connection string: the address is not host:port");
        s.port = authority.substr(close + 2);
      }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
      s.host = authority.substr(0, colon);
      s.port = authority.substr(colon + 1);
    } else if (!authority.empty()) {
      s.host = authority;
    }
    // Covers addresses such as ":1433", where the split left nothing in front of the colon and
    // overwrote the default host.
    if (s.host.empty()) s.host = "localhost";
    auto instance = PercentDecode(path, false);
    if (!instance)
      throw Error("mssql: invalid connection string: the instance is not percent-encoded properly");
    s.instance = *instance;
    // The query comes after the address parts, so its settings win: "?port=1444" replaces a port
    // given after the host.
    for (const auto& [key, value] : ParseQueryString(query, "mssql")) ApplyMssql(s, key, value);
  } else if (lower.find("://") != std::string::npos) {
    throw Error("mssql: invalid connection string: the URL form starts with sqlserver://");
  } else {
    // An "odbc:" prefix is dropped, five characters, and the rest is read as ordinary pairs.
    const std::string text = lower.rfind("odbc:", 0) == 0 ? connection_string.substr(5) : connection_string;
    for (const auto& [key, value] : ParsePairs(text, "mssql")) ApplyMssql(s, key, value);
  }
  // Checks the port from whichever source set it last. It is written into the ODBC string without
  // braces, so it has to be a number by then: 70000 and 14x both stop here, while an empty port
  // means none was given.
  if (!s.port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(s.port.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) {
      throw Error("mssql: invalid connection string: the port \"" + s.port +
                  "\" is not a number from 1 to 65535");
    }
  }
  OdbcTarget target;
  // The password also travels on its own, next to the connection string that contains it, so that
  // OdbcConnection can mask it in connection errors.
  target.password = s.password;
  target.login_timeout = s.timeout;
  // A reference into `target`, so the text appended below is what gets returned.
  std::string& out = target.connection_string;
  out = "Driver=" + Braced(driver) +
        ";Server=" + Braced(s.instance.empty() ? s.host : s.host + "\\" + s.instance);
  if (!s.port.empty()) out += ";Port=" + s.port;
  if (!s.database.empty()) out += ";Database=" + Braced(s.database);
  if (!s.user.empty()) out += ";UID=" + Braced(s.user);
  if (!s.password.empty()) out += ";PWD=" + Braced(s.password);
  // The client character set makes FreeTDS exchange text as UTF-8. Read() and the text parameters
  // in Run() handle char data without converting it and depend on this.
  out += ";TDS_Version=7.4;ClientCharset=UTF-8";
  if (!s.encryption.empty()) out += ";Encryption=" + s.encryption;
  if (!s.app.empty()) out += ";APP=" + Braced(s.app);
  if (!s.workstation.empty()) out += ";WSID=" + Braced(s.workstation);
  return target;
}

// Both input forms are reduced to user, password and the host:port/service part, then share the
// checks and the output below. login_timeout isn't set here and stays as OdbcTarget initialises
// it.
OdbcTarget OracleOdbcTarget(const std::string& connection_string, const std::string& driver) {
  std::string rest = connection_string;
  std::string user, password;
  if (Lower(rest.substr(0, 9)) == "oracle://") {
    rest = rest.substr(9);
    if (rest.find('?') != std::string::npos) {
      throw Error("oracle: invalid connection string: parameters after \"?\" are not supported through ODBC");
    }
    // The last "@" separates the credentials from the address, so an "@" in the password does no
    // harm.
    const std::size_t at = rest.rfind('@');
    if (at == std::string::npos) throw Error("oracle: invalid connection string: missing user@");
    const std::string credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    auto u = PercentDecode(credentials.substr(0, colon), false);
    auto p = PercentDecode(colon == std::string::npos ? "" : credentials.substr(colon + 1), false);
    if (!u || !p)
      throw Error("oracle: invalid connection string: the user or password is not percent-encoded properly");
    user = *u;
    password = *p;
    rest = rest.substr(at + 1);
  } else {
    // user/password@host:port/service (the easy-connect form)
    const std::size_t at = rest.rfind('@');
    if (at == std::string::npos)
      throw Error("oracle: invalid connection string: expected user/password@host:port/service");
    const std::string credentials = rest.substr(0, at);
    // The first "/" ends the user name and the last "@" ends the password:
    // scott/ti@ger/1@db:1521/XE gives user scott, password ti@ger/1 and address db:1521/XE.
    // Nothing is percent-decoded in this form.
    const std::size_t slash = credentials.find('/');
    user = credentials.substr(0, slash);
    if (slash != std::string::npos) password = credentials.substr(slash + 1);
    rest = rest.substr(at + 1);
  }
  if (user.empty()) throw Error("oracle: invalid connection string: missing the user name");
  if (rest.empty() || rest.find('/') == std::string::npos) {
    throw Error("oracle: invalid connection string: missing the service name after host:port/");
  }
  OdbcTarget target;
  target.password = password;
  // DBQ takes the easy-connect address with two leading slashes, as in {//db:1521/XE}. PWD is left
  // out when there is no password.
  target.connection_string =
      "Driver=" + Braced(driver) + ";DBQ=" + Braced("//" + rest) + ";UID=" + Braced(user);
  if (!password.empty()) target.connection_string += ";PWD=" + Braced(password);
  return target;
}

// Scans the text once and turns each placeholder into "?", while `order` records the zero-based
// argument behind each one. "a=@p2 AND b=@p1 AND c=@p2" becomes "a=? AND b=? AND c=?" with order
// 1, 0, 1. Run() needs this list because ODBC binds by position and can't reuse a number.
Placeholders RewritePlaceholders(const std::string& statement) {
  Placeholders out;
  std::size_t plain = 0;
  // Characters that may belong to a name. A marker right after one of them or with one right after
  // its digits is part of a name, so x$1, @@p1 and @p1x stay as they are.
  const auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '$';
  };
  for (std::size_t i = 0; i < statement.size();) {
    const char c = statement[i];
    const char next = i + 1 < statement.size() ? statement[i + 1] : '\0';
    // Quoted text, quoted names and comments are copied unchanged.
    const char* close = c == '\''                   ? "'"
                        : c == '"'                  ? "\""
                        : c == '['                  ? "]"
                        : (c == '-' && next == '-') ? "\n"
                        : (c == '/' && next == '*') ? "*/"
                                                    : nullptr;
    if (close) {
      std::size_t end = statement.find(close, i + 1 + (c == '/' ? 1 : 0));
      end = end == std::string::npos ? statement.size() : end + std::strlen(close);
      out.statement.append(statement, i, end - i);
      i = end;
      continue;
    }
    const bool after_ident = i > 0 && ident(statement[i - 1]);
    std::size_t digits_at = std::string::npos;
    if (!after_ident && c == '@' && (next == 'p' || next == 'P')) digits_at = i + 2;
    if (!after_ident && c == '$') digits_at = i + 1;
    if (digits_at != std::string::npos) {
      std::size_t end = digits_at;
      while (end < statement.size() && std::isdigit(static_cast<unsigned char>(statement[end]))) ++end;
      // At least one digit is required and the name must end there. @price has no digit after the
      // "p", so it remains a variable name.
      const bool whole = end > digits_at && (end == statement.size() || !ident(statement[end]));
      if (whole) {
        const unsigned long n = std::stoul(statement.substr(digits_at, end - digits_at));
        // Numbering starts at 1. @p0 isn't a placeholder and is copied as text; the test also
        // keeps n - 1 from wrapping around.
        if (n >= 1) {
          out.statement += '?';
          out.order.push_back(n - 1);
          i = end;
          continue;
        }
      }
    }
    // Plain "?" marks take arguments 0, 1, 2 and so on by their own count, which numbered
    // placeholders don't advance. The "?" itself is copied by the next line.
    if (c == '?') out.order.push_back(plain++);
    out.statement += c;
    ++i;
  }
  return out;
}

namespace {

// Lets unique_ptr<void> own ODBC handles. SQLFreeHandle has to be told the kind of handle, so the
// kind is stored in the deleter.
struct HandleDeleter {
  SQLSMALLINT type;
  void operator()(SQLHANDLE h) const {
    if (h) SQLFreeHandle(type, h);
  }
};

// The diagnostics of `handle`, "[FreeTDS][SQL Server]text" joined by "; ".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, const std::string& prefix) {
  std::string out;
  SQLCHAR state[6];
  SQLCHAR text[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // Diagnostic records are numbered from 1, and the call stops returning SQL_SUCCESS once they run
  // out. They belong to the handle whose call failed and must be read before that handle is used
  // again or freed.
  for (SQLSMALLINT i = 1;
       SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length) == SQL_SUCCESS; ++i) {
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<const char*>(text);
  }
  return out.empty() ? prefix + ": the ODBC call failed" : out;
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

enum class Kind { kInt, kFloat, kBool, kBytes, kDate, kText };

// Decides which C type Read() asks the driver for. Decimal and numeric columns reach the default
// branch on purpose of exactness: as text they keep all their digits, which a double would not.
Kind Classify(SQLSMALLINT type) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return Kind::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Kind::kFloat;
    case SQL_BIT:
      return Kind::kBool;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::kBytes;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
      return Kind::kDate;
    default:
      return Kind::kText;
  }
}

// Holds one open connection. The constructor connects, and every Ping, Exec and Query works on a
// fresh statement handle that is freed when the call ends, also when it throws.
class OdbcConnection final : public Connection {
 public:
  OdbcConnection(std::string prefix, const OdbcTarget& target, std::string ping)
      : prefix_(std::move(prefix)), password_(target.password), ping_(std::move(ping)) {
    SQLHANDLE env = nullptr, dbc = nullptr;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      throw Error(prefix_ + ": no ODBC environment");
    // Each handle gets its owner as soon as it exists. If a later step throws, the destructor of
    // the half-built object doesn't run, but the members do free their handles.
    env_.reset(env);
    // The ODBC version must be set before a connection handle is allocated from the environment;
    // the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) throw Error(prefix_ + ": no ODBC connection handle");
    dbc_.reset(dbc);
    // ODBC takes integer attributes in the pointer argument itself, hence the casts. The login
    // timeout only has an effect if set before connecting.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(target.login_timeout)), 0);
    const SQLRETURN rc = SQLDriverConnect(
        dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(target.connection_string.c_str())),
        SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
      // Driver messages may repeat parts of the connection string, so the whole text goes through
      // MaskSecret before it leaves the class.
      throw Error(MaskSecret(prefix_ + ": " + Diagnostics(SQL_HANDLE_DBC, dbc, prefix_), password_));
    }
    connected_ = true;
  }
  ~OdbcConnection() override {
    // ODBC doesn't free a connection handle that is still connected, so this has to come before
    // the members are destroyed. The result is ignored because a destructor must not throw.
    if (connected_) SQLDisconnect(dbc_.get());
  }

  void Ping() override {
    Stmt st = NewStatement();
    Check(SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(ping_.data()), SQL_NTS), st.get());
  }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    Stmt st = NewStatement();
    // Run() hands ODBC pointers into this object and the driver reads them on execution, so the
    // caller owns it rather than Run() itself.
    Bound bound;
    Run(st.get(), statement, params, bound);
    ExecResult result;
    result.last_insert_id_error = "LastInsertId is not supported by this driver";
    SQLLEN rows = 0;
    SQLRowCount(st.get(), &rows);
    // ODBC reports -1 when the number of rows isn't known, for instance after some DDL statements;
    // that becomes 0.
    result.rows_affected = rows < 0 ? 0 : static_cast<std::int64_t>(rows);
    // A batch can yield several results. Stepping through them lets its later statements run
    // before the handle is freed, while rows_affected keeps the count of the first.
    while (Ok(SQLMoreResults(st.get()))) {
    }
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    Stmt st = NewStatement();
    Bound bound;
    Run(st.get(), statement, params, bound);
    SQLSMALLINT count = 0;
    Check(SQLNumResultCols(st.get(), &count), st.get());
    // Statements without a result set, such as an UPDATE, end here and the sink is never called.
    if (count == 0) return;
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    for (SQLSMALLINT i = 1; i <= count; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      Check(SQLDescribeCol(st.get(), i, name, sizeof name, &length, &type, &size, &digits, &nullable),
            st.get());
      names.emplace_back(reinterpret_cast<const char*>(name));
      kinds.push_back(Classify(type));
    }
    // The sink can stop the query by returning false, here or after any row. Leaving early needs
    // no cleanup because freeing the statement handle also closes its cursor.
    if (!sink.Columns(names)) return;
    std::vector<Value> row(static_cast<std::size_t>(count));
    for (;;) {
      const SQLRETURN rc = SQLFetch(st.get());
      // The end of the rows must be caught before Check(), which lets SQL_NO_DATA pass; the loop
      // would otherwise read columns without a current row.
      if (rc == SQL_NO_DATA) break;
      Check(rc, st.get());
      // Columns are read from left to right because many drivers allow SQLGetData only in
      // ascending order. ODBC counts them from 1, hence i + 1.
      for (SQLSMALLINT i = 0; i < count; ++i)
        row[static_cast<std::size_t>(i)] = Read(st.get(), i + 1, kinds[i]);
      if (!sink.Row(row)) break;
    }
  }

  void Close() override {
    if (!connected_) return;
    // Cleared before the disconnect, so the destructor doesn't try a second time even if the call
    // below fails and throws. A repeated Close() does nothing.
    connected_ = false;
    if (!Ok(SQLDisconnect(dbc_.get())))
      throw Error(prefix_ + ": " + Diagnostics(SQL_HANDLE_DBC, dbc_.get(), prefix_));
  }

 private:
  using Stmt = std::unique_ptr<void, HandleDeleter>;
  // Parameter buffers, alive while the statement runs.
  struct Bound {
    // One copy per "?" in the rewritten statement, not per argument: an argument used twice
    // appears twice.
    std::vector<Value> values;
    std::vector<SQL_TIMESTAMP_STRUCT> times;
    std::vector<SQLLEN> lengths;
  };

  Stmt NewStatement() {
    SQLHANDLE h = nullptr;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &h))) {
      // Without a statement handle there is nothing to ask for diagnostics, so they come from the
      // connection.
      throw Error(prefix_ + ": " + Diagnostics(SQL_HANDLE_DBC, dbc_.get(), prefix_));
    }
    return Stmt(h, HandleDeleter{SQL_HANDLE_STMT});
  }

  void Check(SQLRETURN rc, SQLHANDLE stmt) const {
    // SQL_NO_DATA is no failure here: ODBC 3 returns it when an UPDATE or DELETE matches no rows.
    if (!Ok(rc) && rc != SQL_NO_DATA) throw Error(Diagnostics(SQL_HANDLE_STMT, stmt, prefix_));
  }

  void Run(SQLHANDLE st, const std::string& statement, const std::vector<Value>& params, Bound& bound) {
    // Without arguments the text goes to the driver unchanged and in one step. Placeholders are
    // neither rewritten nor counted in this case.
    if (params.empty()) {
      Check(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.c_str())), SQL_NTS), st);
      return;
    }
    Placeholders rewritten = RewritePlaceholders(statement);
    std::size_t needed = 0;
    // The highest number used decides how many arguments are expected, so order 1, 0, 1 needs two,
    // and a lone @p2 also needs two. Too many arguments are refused just like too few.
    for (const std::size_t n : rewritten.order) needed = std::max(needed, n + 1);
    if (needed != params.size()) {
      throw Error("sql: expected " + std::to_string(needed) + " arguments, got " +
                  std::to_string(params.size()));
    }
    const std::size_t count = rewritten.order.size();
    // SQLBindParameter keeps addresses of elements in these three vectors. They get their full
    // size before the first bind and must not grow afterwards, or the addresses would dangle.
    bound.values.reserve(count);
    bound.times.resize(count);
    bound.lengths.resize(count);
    for (const std::size_t n : rewritten.order) bound.values.push_back(params[n]);
    Check(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(rewritten.statement.data()), SQL_NTS), st);
    for (std::size_t i = 0; i < count; ++i) {
      Value& v = bound.values[i];
      SQLLEN& length = bound.lengths[i];
      // These defaults serve the null case, which only sets the length marker: a null still has to
      // be bound with some type and a size above zero.
      SQLSMALLINT c_type = SQL_C_CHAR, sql_type = SQL_VARCHAR;
      SQLULEN size = 1;
      SQLSMALLINT digits = 0;
      SQLPOINTER data = nullptr;
      SQLLEN buffer_length = 0;
      length = 0;
      if (std::holds_alternative<std::monostate>(v)) {
        length = SQL_NULL_DATA;
      } else if (auto* n = std::get_if<std::int64_t>(&v)) {
        c_type = SQL_C_SBIGINT;
        sql_type = SQL_BIGINT;
        size = 19;
        data = n;
      } else if (auto* d = std::get_if<double>(&v)) {
        c_type = SQL_C_DOUBLE;
        sql_type = SQL_DOUBLE;
        size = 15;
        data = d;
      } else if (auto* b = std::get_if<bool>(&v)) {
        // The bool is replaced in place by the text "1" or "0", bound as SQL_BIT. *b is read
        // before the assignment; afterwards `b` no longer points to a live bool, so the text is
        // fetched from `v` anew.
        v = std::string(*b ? "1" : "0");
        c_type = SQL_C_CHAR;
        sql_type = SQL_BIT;
        auto& s = std::get<std::string>(v);
        data = s.data();
        length = static_cast<SQLLEN>(s.size());
        buffer_length = length;
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // Text is sent as a Unicode type, and above 4000 bytes as a long one, since nvarchar(n)
        // ends at 4000. The size is counted in UTF-8 bytes, which is never less than the number of
        // characters. An empty text declares size 1 with length 0.
        sql_type = s->size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        size = std::max<SQLULEN>(s->size(), 1);
        data = s->data();
        length = static_cast<SQLLEN>(s->size());
        buffer_length = length;
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        c_type = SQL_C_BINARY;
        // Follows varbinary(n), which ends at 8000 bytes; longer data is bound as a long type.
        sql_type = bytes->size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        size = std::max<SQLULEN>(bytes->size(), 1);
        data = bytes->data();
        length = static_cast<SQLLEN>(bytes->size());
        buffer_length = length;
      } else if (auto* t = std::get_if<DateTime>(&v)) {
        std::int64_t ms = t->unix_ms % 1000;
        auto seconds = static_cast<std::time_t>(t->unix_ms / 1000);
        // Division rounds toward zero, so times before 1970 leave a negative rest. -1 ms gives 0
        // seconds and -1, corrected to second -1 and 999 ms, that is 1969-12-31 23:59:59.999.
        if (ms < 0) {
          ms += 1000;
          --seconds;
        }
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        // tm counts years from 1900 and months from 0, ODBC uses calendar numbers. The fraction is
        // in nanoseconds, so 500 ms is stored as 500000000.
        bound.times[i] = SQL_TIMESTAMP_STRUCT{
            static_cast<SQLSMALLINT>(tm.tm_year + 1900), static_cast<SQLUSMALLINT>(tm.tm_mon + 1),
            static_cast<SQLUSMALLINT>(tm.tm_mday),       static_cast<SQLUSMALLINT>(tm.tm_hour),
            static_cast<SQLUSMALLINT>(tm.tm_min),        static_cast<SQLUSMALLINT>(tm.tm_sec),
            static_cast<SQLUINTEGER>(ms * 1000000)};
        c_type = SQL_C_TYPE_TIMESTAMP;
        sql_type = SQL_TYPE_TIMESTAMP;
        // 23 is the length of "yyyy-mm-dd hh:mm:ss.mmm", and the 3 digits after the point match
        // the milliseconds of DateTime.
        size = 23;
        digits = 3;
        data = &bound.times[i];
      }
      // This only registers addresses; values and lengths are read by SQLExecute below. Parameters
      // are numbered from 1.
      Check(SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, c_type, sql_type, size,
                             digits, data, buffer_length, &length),
            st);
    }
    Check(SQLExecute(st), st);
  }

  // Reads column `column` of the current row, in pieces when it is long.
  Value Read(SQLHANDLE st, SQLUSMALLINT column, Kind kind) {
    SQLLEN indicator = 0;
    switch (kind) {
      case Kind::kInt: {
        SQLBIGINT n = 0;
        Check(SQLGetData(st, column, SQL_C_SBIGINT, &n, sizeof n, &indicator), st);
        // The value variable isn't meaningful for a null column; only the indicator tells null
        // from 0.
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        return static_cast<std::int64_t>(n);
      }
      case Kind::kFloat: {
        double d = 0;
        Check(SQLGetData(st, column, SQL_C_DOUBLE, &d, sizeof d, &indicator), st);
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        return d;
      }
      case Kind::kBool: {
        unsigned char b = 0;
        Check(SQLGetData(st, column, SQL_C_BIT, &b, sizeof b, &indicator), st);
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        return b != 0;
      }
      case Kind::kDate: {
        SQL_TIMESTAMP_STRUCT t{};
        Check(SQLGetData(st, column, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &indicator), st);
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        const std::chrono::year_month_day date{std::chrono::year(t.year), std::chrono::month(t.month),
                                               std::chrono::day(t.day)};
        // A date that doesn't exist in the calendar, such as month 0, becomes null instead of a
        // wrong point in time.
        if (!date.ok()) return std::monostate{};
        const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
        // Counts up from days to milliseconds: 1970-01-02 00:00:01.5 is 1 day, so 86400000 + 1000
        // + 500 = 86401500. Fractions below a millisecond are cut off. Days are negative before
        // 1970 and the sum still holds.
        return DateTime{((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 +
                        t.fraction / 1000000};
      }
      case Kind::kBytes:
      case Kind::kText:
        break;
    }
    const bool binary = kind == Kind::kBytes;
    std::string out;
    char buffer[8192];
    for (;;) {
      // Repeated calls for the same column continue where the last one stopped.
      // SQL_SUCCESS_WITH_INFO means more data is waiting, SQL_SUCCESS that this was the last
      // piece.
      const SQLRETURN rc =
          SQLGetData(st, column, binary ? SQL_C_BINARY : SQL_C_CHAR, buffer, sizeof buffer, &indicator);
      if (rc == SQL_NO_DATA) break;
      Check(rc, st);
      if (indicator == SQL_NULL_DATA) return std::monostate{};
      // A piece fills the buffer (less the text's terminating zero) unless it is the last.
      const std::size_t room = binary ? sizeof buffer : sizeof buffer - 1;
      // The indicator tells how much was left before this call, not how much was copied. For 10000
      // bytes of text the first call says 10000, of which 8191 fit, and the second says 1809.
      // SQL_NO_TOTAL means the driver doesn't know, and then the buffer is taken as full.
      const std::size_t got = indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room
                                  ? room
                                  : static_cast<std::size_t>(indicator);
      out.append(buffer, got);
      if (rc == SQL_SUCCESS) break;
    }
    if (binary) return Bytes(out.begin(), out.end());
    return out;
  }

  std::string prefix_;
  std::string password_;
  std::string ping_;
  // Declared before dbc_ because members are destroyed in reverse order: ODBC wants the connection
  // handle freed before its environment.
  std::unique_ptr<void, HandleDeleter> env_{nullptr, HandleDeleter{SQL_HANDLE_ENV}};
  std::unique_ptr<void, HandleDeleter> dbc_{nullptr, HandleDeleter{SQL_HANDLE_DBC}};
  bool connected_ = false;
};

// The installed ODBC drivers' names (odbcinst.ini).
std::vector<std::string> InstalledDrivers() {
  std::vector<std::string> names;
  SQLHANDLE env = nullptr;
  // A failure gives an empty list, which both callers report as a driver that isn't installed.
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return names;
  std::unique_ptr<void, HandleDeleter> owner(env, HandleDeleter{SQL_HANDLE_ENV});
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[256], attributes[1024];
  SQLSMALLINT name_length = 0, attributes_length = 0;
  // The first call starts the list and later ones continue it, so the direction is switched inside
  // the loop. SQLDrivers returns SQL_NO_DATA at the end, which Ok() turns into a stop.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (Ok(SQLDrivers(env, direction, name, sizeof name, &name_length, attributes, sizeof attributes,
                       &attributes_length))) {
    names.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

}  // namespace

// The connection is opened in the constructor, so the result is already connected and a failed
// login throws from here. The ping statement is only kept for Ping().
std::unique_ptr<Connection> OpenOdbc(const std::string& prefix, const OdbcTarget& target,
                                     const std::string& ping) {
  return std::make_unique<OdbcConnection>(prefix, target, ping);
}

std::unique_ptr<Connection> OpenMssql(const std::string& connection_string) {
  const std::vector<std::string> drivers = InstalledDrivers();
  // Translate first: a malformed string is reported as such also where FreeTDS is missing.
  const OdbcTarget target = MssqlOdbcTarget(connection_string, "FreeTDS");
  // The name must match the odbcinst.ini entry exactly, including case, since the same name goes
  // into the Driver attribute.
  if (std::find(drivers.begin(), drivers.end(), "FreeTDS") == drivers.end()) {
    throw Error("mssql: the FreeTDS ODBC driver is not installed (Debian package tdsodbc)");
  }
  return OpenOdbc("mssql", target, "SELECT 1");
}

std::unique_ptr<Connection> OpenOracle(const std::string& connection_string) {
  std::string driver;
  // Oracle's driver is registered under names that vary, so the first one containing "oracle" in
  // any case is taken, in the order the driver manager lists them.
  for (const std::string& name : InstalledDrivers()) {
    if (Lower(name).find("oracle") != std::string::npos) {
      driver = name;
      break;
    }
  }
  // Without a driver the name "Oracle" only fills the gap so that the string can still be checked;
  // a malformed one is reported ahead of the missing driver.
  const OdbcTarget target = OracleOdbcTarget(connection_string, driver.empty() ? "Oracle" : driver);
  if (driver.empty()) {
    throw Error(
        "oracle: no Oracle ODBC driver is installed: install Oracle Instant Client with its ODBC driver and "
        "register it in odbcinst.ini");
  }
  // The ping selects from DUAL, Oracle's one-row table, because Oracle has long required a FROM
  // clause.
  return OpenOdbc("oracle", target, "SELECT 1 FROM DUAL");
}

}  // namespace ombrix::library::sql
