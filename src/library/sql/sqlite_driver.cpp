// The "sqlite" driver on libsqlite3.
//
// Connection string: a file path, optionally followed by "?" and parameters, or a
// "file:" URI. SQLite's own URI parameters (mode, cache, immutable, ...) are honoured;
// "_busy_timeout" (milliseconds, default 5000) and "_foreign_keys" (on/off) are applied
// as the connection's settings. The file is created when it does not exist (unless
// mode=ro).
//
// Types: INTEGER, REAL, TEXT and BLOB values come as integers, floating-point numbers,
// text and byte arrays; an integer in a column declared BOOLEAN comes as a boolean, and
// text in a column declared DATE, DATETIME or TIMESTAMP as a date-time when it reads as one.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

// Takes each byte as unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of `key` in a query string "a=1&b=2"; empty when absent.
std::string QueryParam(const std::string& query, const std::string& key) {
  // For "a=1&b=2" and key "b", the first pass cuts out "a=1" and moves `at` to 4; the second cuts
  // out "b=2" and returns "2". The first match wins, values are not percent-decoded, and a key
  // without "=" gives the same empty result as an absent one.
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return "";
}

// Escapes the characters that have a meaning in a URI, so that a plain path survives being put
// behind "file:": "a#1.db" becomes "a%231.db". "%" must be escaped too, or SQLite would decode a
// literal "%41" in a file name to "A".
std::string EncodePath(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Finalizes the statement on every way out of a scope, including a throw or an early return when
// the sink stops.
struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Owns one sqlite3 handle. `db_` is null after a successful or failed Close, which makes the
// destructor's close a no-op.
class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::string& connection_string) {
    const std::size_t q = connection_string.find('?');
    const std::string path = connection_string.substr(0, q);
    const std::string query = q == std::string::npos ? "" : connection_string.substr(q + 1);
    // A "file:" URI goes through untouched, since its writer has already escaped it. A plain
    // "data.db?mode=ro" is rebuilt as "file:data.db?mode=ro". The underscore parameters may stay
    // in the URI because SQLite ignores parameters it does not know.
    const std::string uri = path.rfind("file:", 0) == 0
                                ? connection_string
                                : "file:" + EncodePath(path) + (query.empty() ? "" : "?" + query);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and it must still be closed.
      // The message belongs to that handle, so it is copied first.
      const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw Error(text);
    }
    const std::string timeout = QueryParam(query, "_busy_timeout");
    sqlite3_busy_timeout(db_, timeout.empty() ? 5000 : std::atoi(timeout.c_str()));
    const std::string fk = Lower(QueryParam(query, "_foreign_keys"));
    // Foreign key enforcement is a per-connection setting in SQLite; any other value leaves the
    // library's default in place.
    if (fk == "1" || fk == "on" || fk == "true" || fk == "yes") Run("PRAGMA foreign_keys = ON");
  }
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  void Ping() override { Run("SELECT 1"); }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    // Runs every statement of the text in turn, binding the parameters in order.
    const char* tail = statement.c_str();
    const char* end = tail + statement.size();
    std::size_t used = 0;
    std::int64_t changes = 0;
    while (tail < end) {
      // Statements are prepared one at a time, after the previous one has run, because a later one
      // may need a table that an earlier one creates. Prepare moves `tail` past the statement it
      // compiled.
      Statement stmt = Prepare(tail, end, &tail);
      if (!stmt) continue;  // white space or a comment
      // `used` carries over between statements: if the first has two placeholders, the second
      // starts at params[2].
      used += Bind(stmt.get(), params, used);
      int rc;
      // Rows are stepped over and dropped, as a statement takes full effect only once it has run
      // to SQLITE_DONE.
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db_));
      // Overwritten on each pass, so the result reports SQLite's count after the last statement,
      // not a sum.
      changes = sqlite3_changes64(db_);
    }
    CheckAllUsed(params, used);
    ExecResult result;
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
    result.rows_affected = changes;
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    const char* tail = statement.c_str();
    Statement stmt = Prepare(tail, tail + statement.size(), &tail);
    if (!stmt) throw Error("sql: the query holds no statement");
    CheckAllUsed(params, Bind(stmt.get(), params, 0));
    const int count = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    std::vector<std::string> declared;
    for (int i = 0; i < count; ++i) {
      names.emplace_back(sqlite3_column_name(stmt.get(), i));
      // SQLite gives no declared type for an expression such as count(*); the empty string then
      // makes Read return the value by its storage class alone.
      const char* decl = sqlite3_column_decltype(stmt.get(), i);
      declared.push_back(decl ? Lower(decl) : "");
    }
    if (!sink.Columns(names)) return;
    // One row buffer serves the whole query. The sink may move values out of it, since every slot
    // is assigned again before the next Row call.
    std::vector<Value> row(static_cast<std::size_t>(count));
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      for (int i = 0; i < count; ++i) row[static_cast<std::size_t>(i)] = Read(stmt.get(), i, declared[i]);
      if (!sink.Row(row)) return;
    }
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db_));
  }

  void Close() override {
    // Plain sqlite3_close refuses while statements are still open, which is how a failure becomes
    // visible here. The text is copied before sqlite3_close_v2 gives up the handle.
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      const std::string text = sqlite3_errmsg(db_);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw Error(text);
    }
    db_ = nullptr;
  }

 private:
  void Run(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // `message` is allocated by SQLite and must go back through sqlite3_free, so the text is
      // copied out before the throw.
      const std::string text = message ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw Error(text);
    }
  }

  Statement Prepare(const char* from, const char* end, const char** tail) {
    sqlite3_stmt* raw = nullptr;
    // On failure SQLite leaves `raw` null, so there is nothing to finalize before throwing.
    if (sqlite3_prepare_v2(db_, from, static_cast<int>(end - from), &raw, tail) != SQLITE_OK) {
      throw Error(sqlite3_errmsg(db_));
    }
    return Statement(raw);
  }

  // Binds the statement's placeholders from params[first...]; returns how many it took.
  std::size_t Bind(sqlite3_stmt* stmt, const std::vector<Value>& params, std::size_t first) {
    const auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    // With first = 2, two placeholders and three parameters, this throws "expected 4 arguments,
    // got 3" before anything is bound.
    if (first + count > params.size()) {
      throw Error("sql: expected " + std::to_string(first + count) + " arguments, got " +
                  std::to_string(params.size()));
    }
    for (std::size_t i = 0; i < count; ++i) {
      // SQLite numbers placeholders from 1, while `params` is indexed from 0.
      const int at = static_cast<int>(i + 1);
      const Value& v = params[first + i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(stmt, at);
      } else if (auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, at, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, at, *d);
      } else if (auto* b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int(stmt, at, *b ? 1 : 0);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // SQLITE_TRANSIENT makes SQLite take its own copy. The date-time branch below depends on
        // this, because its `text` is gone before the statement is stepped.
        rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        rc = sqlite3_bind_blob64(stmt, at, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
      } else if (auto* t = std::get_if<DateTime>(&v)) {
        // The epoch value 0 is bound as "1970-01-01 00:00:00.000+00:00".
        const std::string text = FormatDateTime(*t, ' ', "+00:00");
        rc = sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
    }
    return count;
  }

  // Bind catches too few arguments; this catches the surplus, once the caller knows the total
  // taken.
  static void CheckAllUsed(const std::vector<Value>& params, std::size_t used) {
    if (used != params.size()) {
      throw Error("sql: expected " + std::to_string(used) + " arguments, got " +
                  std::to_string(params.size()));
    }
  }

  static bool IsDateType(const std::string& declared) {
    // Compares the whole lower-cased type, so "timestamp with time zone" does not match and such a
    // column stays text.
    return declared == "date" || declared == "datetime" || declared == "timestamp";
  }

  static Value Read(sqlite3_stmt* stmt, int i, const std::string& declared) {
    // The storage class belongs to the value, not the column, so one column may yield different
    // types from row to row.
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: {
        const std::int64_t n = sqlite3_column_int64(stmt, i);
        if (declared == "boolean" || declared == "bool") return n != 0;
        return n;
      }
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // sqlite3_column_text comes first so that sqlite3_column_bytes measures the UTF-8 form.
        // Using that length keeps embedded NUL bytes.
        std::string text(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (IsDateType(declared)) {
          if (auto t = ParseDateTime(text)) return *t;
        }
        return text;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        // For a zero-length blob SQLite returns a null pointer and a length of 0, which gives
        // empty Bytes, not NULL.
        return Bytes(p, p + sqlite3_column_bytes(stmt, i));
      }
      default:
        return std::monostate{};
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::string& connection_string) {
  return std::make_unique<SqliteConnection>(connection_string);
}

}  // namespace ombrix::library::sql
