// The "postgres" driver on libpq.
//
// Connection string: libpq's own syntax, both the URL form
// ("postgres://user:password@host:5432/db?sslmode=disable") and the key=value form
// ("host=... port=... user=... password=... dbname=... sslmode=..."). Placeholders are
// $1, $2, ...
//
// Statements without parameters go through the simple query protocol (several statements
// separated by semicolons are allowed); with parameters, libpq binds them through the
// extended protocol, as text with the type left to the server (byte arrays in binary).
// Queries read in single-row mode, so each row reaches the script before the next is read.
//
// Types by column type: bool as booleans; int2, int4, int8 and oid as integers; float4 and
// float8 as floating-point numbers; bytea as byte arrays; date, timestamp and timestamptz
// as date-times (timestamp without zone read as UTC); everything else (numeric, text,
// json, uuid, time, ...) as text.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/connection_secrets.h"
#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The parameters in libpq's arrays; the texts live here while the call runs.
struct BoundParams {
  explicit BoundParams(const std::vector<Value>& params) {
    texts.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      int length = 0, format = 0;
      const char* value = nullptr;
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        texts[i] = std::to_string(*n);
      } else if (auto* d = std::get_if<double>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        texts[i] = buf;
      } else if (auto* b = std::get_if<bool>(&v)) {
        texts[i] = *b ? "true" : "false";
      } else if (auto* s = std::get_if<std::string>(&v)) {
        texts[i] = *s;
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        texts[i].assign(bytes->begin(), bytes->end());
        format = 1;
      } else if (auto* t = std::get_if<DateTime>(&v)) {
        texts[i] = FormatDateTime(*t, 'T', "Z");
      }
      if (!std::holds_alternative<std::monostate>(v)) {
        value = texts[i].data();
        length = static_cast<int>(texts[i].size());
      }
      values.push_back(value);
      lengths.push_back(length);
      formats.push_back(format);
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Value Read(const PGresult* r, int row, int column, Oid type) {
  if (PQgetisnull(r, row, column)) return std::monostate{};
  const char* text = PQgetvalue(r, row, column);
  const auto length = static_cast<std::size_t>(PQgetlength(r, row, column));
  switch (type) {
    case kBool:
      return text[0] == 't';
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case kFloat4:
    case kFloat8:
      return std::strtod(text, nullptr);
    case kBytea: {
      std::size_t size = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
      if (!raw) throw Error("pq: could not decode a bytea value");
      Bytes bytes(raw, raw + size);
      PQfreemem(raw);
      return bytes;
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto t = ParseDateTime(std::string(text, length))) return *t;
      break;
    default:
      break;
  }
  return std::string(text, length);
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(const std::string& connection_string) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &parse_error);
    if (!options) {
      std::string text = parse_error ? parse_error : "pq: malformed connection string";
      PQfreemem(parse_error);
      throw Error(MaskConnectionSecrets(text, connection_string));
    }
    PQconninfoFree(options);
    conn_ = PQconnectdb(connection_string.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      const std::string text = conn_ ? PQerrorMessage(conn_) : "pq: out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      throw Error(MaskConnectionSecrets(text, connection_string));
    }
    PQsetClientEncoding(conn_, "UTF8");
    // Server notices (NOTICE: table ... does not exist, skipping) are not errors; libpq
    // would print them on standard error.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PostgresConnection() override { PQfinish(conn_); }

  void Ping() override {
    Result r(PQexec(conn_, ""));
    Check(r.get());
  }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    Result r;
    if (params.empty()) {
      r.reset(PQexec(conn_, statement.c_str()));
    } else {
      BoundParams bound(params);
      r.reset(PQexecParams(conn_, statement.c_str(), bound.count(), nullptr, bound.values.data(),
                           bound.lengths.data(), bound.formats.data(), 0));
    }
    Check(r.get());
    ExecResult result;
    result.last_insert_id_error = "LastInsertId is not supported by this driver";
    const char* tuples = PQcmdTuples(r.get());
    result.rows_affected = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    int sent;
    if (params.empty()) {
      sent = PQsendQueryParams(conn_, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      BoundParams bound(params);
      sent = PQsendQueryParams(conn_, statement.c_str(), bound.count(), nullptr, bound.values.data(),
                               bound.lengths.data(), bound.formats.data(), 0);
    }
    if (!sent) throw Error(Message());
    PQsetSingleRowMode(conn_);
    // Every result is read to the end, also when the receiver stopped or a row failed,
    // so that the connection is ready for the next statement.
    std::string error;
    bool reading = true, described = false;
    std::vector<Oid> types;
    std::vector<Value> row;
    while (PGresult* raw = PQgetResult(conn_)) {
      Result r(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        if (error.empty()) error = Message(raw);
        continue;
      }
      if (!reading || !error.empty()) continue;
      try {
        if (!described && status != PGRES_COMMAND_OK) {
          described = true;
          const int columns = PQnfields(raw);
          std::vector<std::string> names;
          for (int i = 0; i < columns; ++i) {
            names.emplace_back(PQfname(raw, i));
            types.push_back(PQftype(raw, i));
          }
          row.resize(types.size());
          reading = sink.Columns(names);
        }
        for (int n = 0; reading && n < PQntuples(raw); ++n) {
          for (std::size_t i = 0; i < types.size(); ++i) row[i] = Read(raw, n, static_cast<int>(i), types[i]);
          reading = sink.Row(row);
        }
      } catch (const Error& e) {
        error = e.what();
      }
    }
    if (!error.empty()) throw Error(error);
  }

  void Close() override {
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  // "pq: " and the server's primary message; libpq's own text when the server sent none.
  std::string Message(const PGresult* r = nullptr) const {
    if (const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr) {
      return std::string("pq: ") + primary;
    }
    std::string text = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
    if (text.empty()) text = PQerrorMessage(conn_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "pq: the statement failed" : text;
  }

  void Check(const PGresult* r) const {
    if (!r) throw Error(Message());
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      throw Error(Message(r));
    }
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const std::string& connection_string) {
  return std::make_unique<PostgresConnection>(connection_string);
}

}  // namespace ombrix::library::sql
