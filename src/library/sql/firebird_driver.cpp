// The "firebirdsql" and "firebirdsql_createdb" drivers on the Firebird client library
// (libfbclient, its ISC interface).
//
// Connection string: user:password@host[:port]/database[?param=value&...]; the port
// defaults to 3050, user and password are percent-decoded, and the one "/" after the host
// separates it from the database, which is an alias or a path as the server sees it
// ("host:3050/employee", "host:3050//var/lib/db/x.fdb", "host:3050/C:/db/x.fdb").
// Parameters: role, charset (the connection's character set, default UTF8),
// column_name_to_lower (true: column names in lower case), wire_crypt (false: no wire
// encryption), auth_plugin_name (the client's authentication plugin, such as Srp).
// "firebirdsql_createdb" creates the database (character set UTF8) when the server has no
// such file.
//
// Every Exec and Query runs in its own read-committed transaction, committed when the
// statement (or the last row) is done and rolled back on an error. Placeholders are "?";
// values are bound in the statement's message, never pasted into the text (text and byte
// arrays for a BLOB parameter are written into a new blob). Rows are fetched one by one.
//
// Types by column type: SMALLINT, INTEGER and BIGINT as integers; NUMERIC and DECIMAL as
// text ("12.34"); FLOAT and DOUBLE PRECISION as floating-point numbers; BOOLEAN as
// booleans; CHAR (trailing blanks removed) and VARCHAR as text, or byte arrays in the
// OCTETS character set; BLOB SUB_TYPE TEXT as text and other blobs as byte arrays; DATE
// and TIMESTAMP as date-times (read as UTC); TIME as text "hh:mm:ss[.ffff]".
// The server does not report generated keys: LastInsertId() throws (use RETURNING).
//
// The Firebird client library rather than SOCI: SOCI's Firebird backend turns NUMERIC and
// BLOB values into text and has no way to create a database.
#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "library/sql/sql_driver.h"

namespace ombrix::library::sql {
namespace {

constexpr const char* kPrefix = "firebirdsql";
// Dialect 3, handed to each prepare, describe, execute and fetch call below and stored in a newly
// created database, so one set of SQL rules holds throughout: double quotes mark identifiers and
// DATE has no time part.
constexpr short kDialect = SQL_DIALECT_V6;
constexpr int kOctets = 1;  // the character set id of binary strings
// Days from Firebird's day zero (17 November 1858) to 1 January 1970.
constexpr std::int64_t kUnixEpochDay = 40587;

// Being noreturn lets ParseDsn go straight on after a check, for instance dereferencing the
// decoded user and password without an else branch.
[[noreturn]] void Invalid(const std::string& why) {
  throw Error(std::string(kPrefix) + ": invalid connection string: " + why);
}

// The parsed connection string. The constructor turns most of it into a parameter block, and
// lower_names is read later, whenever a statement names its columns. An empty user, password, role
// or config is left out of that block.
struct Dsn {
  std::string user;
  std::string password;
  std::string host;
  std::string port = "3050";
  std::string database;
  std::string role;
  std::string charset = "UTF8";
  std::string config;  // firebird.conf lines for this connection
  bool lower_names = false;

  // The server's name for the database: "host/port:database".
  std::string Target() const {
    // ParseDsn strips the brackets from an IPv6 host, so they are put back here to keep its colons
    // apart from the one before the database: "::1", port 3050 and "employee" give
    // "[::1]/3050:employee".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + "/" + port + ":" + database;
  }
};

// Cuts the string from the outside in: parameters off at the first "?", credentials off at the
// last "@", then address and database at the first "/" after that. A "?" in a password must
// therefore be written as %3F.
Dsn ParseDsn(const std::string& text) {
  Dsn dsn;
  const std::size_t question = text.find('?');
  const std::string main = text.substr(0, question);
  std::size_t rest = 0;
  // The last "@" ends the credentials, so "sysdba:a@b@db1/employee" gives the password "a@b" and
  // the host "db1". Without an "@" the user and password stay empty.
  if (const std::size_t at = main.rfind('@'); at != std::string::npos) {
    const std::string credentials = main.substr(0, at);
    // The first colon separates user from password: a password may hold plain colons, while one in
    // the user name has to be percent-encoded. The split comes before decoding, so an encoded
    // colon cannot act as the separator.
    const std::size_t colon = credentials.find(':');
    auto user = PercentDecode(credentials.substr(0, colon), false);
    auto password = PercentDecode(colon == std::string::npos ? "" : credentials.substr(colon + 1), false);
    if (!user || !password) Invalid("the user or password is not percent-encoded properly");
    dsn.user = *user;
    dsn.password = *password;
    rest = at + 1;
  }
  const std::size_t slash = main.find('/', rest);
  if (slash == std::string::npos || slash + 1 >= main.size())
    Invalid("missing the database path after the host");
  std::string address = main.substr(rest, slash - rest);
  // Only the separating "/" is dropped; "host//var/lib/x.fdb" keeps "/var/lib/x.fdb" as an
  // absolute path, and "host/employee" gives the alias "employee".
  dsn.database = main.substr(slash + 1);
  // The bracketed form is tried first because an IPv6 address has colons of its own: "[::1]:3051"
  // gives the host "::1" and the port "3051", and "[::1]" alone keeps the default port.
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos) Invalid("the IPv6 address lacks its closing \"]\"");
    dsn.host = address.substr(1, close - 1);
    address = address.substr(close + 1);
    if (!address.empty() && address.front() != ':') Invalid("the address is not host:port");
    if (!address.empty()) dsn.port = address.substr(1);
  } else if (const std::size_t colon = address.find(':'); colon != std::string::npos) {
    dsn.host = address.substr(0, colon);
    dsn.port = address.substr(colon + 1);
  } else {
    dsn.host = address;
  }
  if (dsn.host.empty()) Invalid("missing the host name");
  char* end = nullptr;
  const long port = std::strtol(dsn.port.c_str(), &end, 10);
  // An address ending in a bare colon, such as "host:", replaces the default port with an empty
  // text and is refused here. Testing *end refuses trailing characters, as in "3050x". The port
  // stays a string, since Target() only pastes it in.
  if (dsn.port.empty() || *end != '\0' || port < 1 || port > 65535) {
    Invalid("the port \"" + dsn.port + "\" is not a number from 1 to 65535");
  }
  if (question == std::string::npos) return dsn;
  for (const auto& [key, value] : ParseQueryString(text.substr(question + 1), kPrefix)) {
    if (key == "role") {
      dsn.role = value;
    } else if (key == "charset") {
      // The unsigned char parameter matters: isalnum is undefined for negative values, which plain
      // char can give for bytes above 127.
      if (value.empty() || !std::all_of(value.begin(), value.end(),
                                        [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
        Invalid("the charset \"" + value + "\" is not a character set name");
      }
      dsn.charset = value;
    } else if (key == "column_name_to_lower") {
      dsn.lower_names = ParseBoolParam(kPrefix, key, value);
    } else if (key == "wire_crypt") {
      // Each setting in config is one line closed by a newline, so wire_crypt and auth_plugin_name
      // can be given together in either order.
      dsn.config +=
          std::string("WireCrypt = ") + (ParseBoolParam(kPrefix, key, value) ? "Enabled" : "Disabled") + "\n";
    } else if (key == "auth_plugin_name") {
      // The value is pasted into a configuration line, so a line break in it would begin a setting
      // of its own; letters, digits, "_" and "," suffice for a list of plugins such as
      // "Srp256,Srp".
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == ',';
          })) {
        Invalid("the auth_plugin_name \"" + value + "\" is not a plugin name");
      }
      dsn.config += "AuthClient = " + value + "\n";
    } else {
      Invalid("unknown parameter \"" + key + "\"");
    }
  }
  return dsn;
}

// A database parameter block.
class Dpb {
 public:
  // A parameter block is one version byte followed by items of the form code, length byte, value.
  // The version must come first, so it is written on construction.
  Dpb() { bytes_.push_back(isc_dpb_version1); }
  void Add(char item, const std::string& value) {
    // An empty setting is omitted rather than sent with length zero, so the role, for one, is
    // simply not mentioned when the string names none.
    if (value.empty()) return;
    // The length has a single byte in this format; a longer value would wrap round and make its
    // remaining bytes read as further items. The limit applies to config as a whole, with all its
    // lines together.
    if (value.size() > 255)
      throw Error(std::string(kPrefix) + ": a connection setting is longer than 255 bytes");
    bytes_.push_back(item);
    bytes_.push_back(static_cast<char>(value.size()));
    bytes_.append(value);
  }
  void AddByte(char item, char value) {
    bytes_.push_back(item);
    bytes_.push_back(1);
    bytes_.push_back(value);
  }
  const char* data() const { return bytes_.data(); }
  short size() const { return static_cast<short>(bytes_.size()); }

 private:
  std::string bytes_;
};

// The status vector that a client call fills in. Callers test the call's return value and come
// here for the details, so a Status must live until its text has been taken.
struct Status {
  ISC_STATUS_ARRAY vector{};
  ISC_STATUS* v() { return vector; }
  bool failed() const { return vector[0] == 1 && vector[1] != 0; }
  // Walks the vector as (kind, value) pairs and looks for an error code anywhere in the chain, not
  // just in first place. A counted string holds kind, length and pointer, hence the extra step
  // that keeps the walk aligned.
  bool Has(ISC_STATUS code) const {
    for (std::size_t i = 0; i + 1 < ISC_STATUS_LENGTH && vector[i] != isc_arg_end; i += 2) {
      if (vector[i] == isc_arg_gds && vector[i + 1] == code) return true;
      if (vector[i] == isc_arg_cstring) ++i;  // that argument takes two slots
    }
    return false;
  }
  // The server's messages, joined by "; ".
  std::string Text() const {
    std::string out;
    const ISC_STATUS* cursor = vector;
    char buffer[1024];
    // fb_interpret writes one message per call and moves the cursor to the next, returning 0 at
    // the end. The cursor is a separate pointer, so the vector itself stays unchanged and Text()
    // can be called again.
    while (fb_interpret(buffer, sizeof buffer, &cursor) > 0) {
      if (!out.empty()) out += "; ";
      out += buffer;
    }
    return out.empty() ? std::string(kPrefix) + ": the statement failed" : out;
  }
};

// An XSQLDA with room for `count` columns, and the buffers its columns point into.
class Sqlda {
 public:
  // Order of use: construct, let the library describe into get(), Resize and describe again if
  // there were too few slots, then Allocate. The descriptors hold raw pointers into buffers_ and
  // nulls_, so a copy of this object would still point into the original's memory.
  explicit Sqlda(short count) { Resize(count); }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(raw_.data()); }
  XSQLVAR& var(int i) { return get()->sqlvar[i]; }
  // sqld is how many columns the library described, which may exceed sqln, the number of slots
  // there is room for. Until a describe call has run it is 0.
  short count() { return get()->sqld; }
  void Resize(short count) {
    // Zeroes everything, including earlier descriptions and buffer pointers, so a describe call
    // and Allocate must follow. At least one slot is kept even for a count of 0.
    raw_.assign(XSQLDA_LENGTH(std::max<short>(count, 1)), 0);
    get()->version = SQLDA_VERSION1;
    get()->sqln = std::max<short>(count, 1);
  }
  // Points every described column at a buffer of its size.
  void Allocate() {
    const short n = count();
    buffers_.assign(static_cast<std::size_t>(n), {});
    nulls_.assign(static_cast<std::size_t>(n), 0);
    for (short i = 0; i < n; ++i) {
      XSQLVAR& v = var(i);
      // The two extra bytes hold the length prefix of a VARYING value, which sqllen does not
      // count: a column with sqllen 40 needs 42 bytes.
      buffers_[i].assign(static_cast<std::size_t>(v.sqllen) + 2, 0);
      v.sqldata = buffers_[i].data();
      v.sqlind = &nulls_[i];
    }
  }
  std::vector<char>& buffer(int i) { return buffers_[static_cast<std::size_t>(i)]; }
  short& null(int i) { return nulls_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<char> raw_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> nulls_;
};

// Writes a scaled integer as exact decimal text without passing through floating point. Expects a
// negative scale: 1234 with scale -2 gives "12.34".
std::string Decimal(std::int64_t n, int scale) {
  const bool negative = n < 0;
  // The magnitude as unsigned, so that the smallest BIGINT has one too.
  const unsigned long long magnitude =
      negative ? static_cast<unsigned long long>(-(n + 1)) + 1 : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(magnitude);
  const auto places = static_cast<std::size_t>(-scale);
  // Pads with zeros until one digit is left before the point: 5 with scale -2 has one digit for
  // two places, gets two zeros to become "005", and ends as "0.05".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return (negative ? "-" : "") + digits;
}

// Takes days counted from Firebird's day zero and returns Unix milliseconds: day 40588 gives
// 86400000, the start of 2 January 1970. Earlier days give negative results.
std::int64_t FromUnixDays(std::int64_t firebird_days, std::int64_t fraction_ms = 0) {
  return (firebird_days - kUnixEpochDay) * 86400000 + fraction_ms;
}

// One attachment to a database, opened by the constructor and ended by Close or the destructor.
// Exec and Query follow the same path: start a Transaction, build a Statement (which prepares and
// binds), execute, read the outcome, free the statement, commit. An exception on the way skips the
// commit, and the destructors then clean up, the statement before the transaction because it is
// declared later.
class FirebirdConnection final : public Connection {
 public:
  FirebirdConnection(const std::string& connection_string, bool create_missing)
      : dsn_(ParseDsn(connection_string)) {
    Dpb dpb;
    dpb.Add(isc_dpb_user_name, dsn_.user);
    dpb.Add(isc_dpb_password, dsn_.password);
    dpb.Add(isc_dpb_lc_ctype, dsn_.charset);
    dpb.Add(isc_dpb_sql_role_name, dsn_.role);
    dpb.Add(isc_dpb_config, dsn_.config);
    const std::string target = dsn_.Target();
    Status status;
    // The length 0 tells the library that the target is a zero-terminated string.
    if (isc_attach_database(status.v(), 0, target.c_str(), &db_, dpb.size(), dpb.data()) == 0) return;
    // The create call below needs a null handle to start from.
    db_ = 0;
    // An attach to a file the server cannot open reports an I/O error. Other failures, such as a
    // refused login, do not lead to a create attempt and are thrown with the attach error.
    if (create_missing && status.Has(isc_io_error)) {
      Dpb create = dpb;
      create.Add(isc_dpb_set_db_charset, "UTF8");
      // Dialect 3 as CREATE DATABASE makes it; the call's own default is dialect 1.
      create.AddByte(isc_dpb_sql_dialect, static_cast<char>(kDialect));
      Status created;
      if (isc_create_database(created.v(), 0, target.c_str(), &db_, create.size(), create.data(), 0) == 0)
        return;
      db_ = 0;
      // The error of the create attempt is reported here, not that of the attach before it. Both
      // go through MaskSecret with the password before they leave the constructor.
      throw Error(MaskSecret(created.Text(), dsn_.password));
    }
    throw Error(MaskSecret(status.Text(), dsn_.password));
  }
  ~FirebirdConnection() override {
    // After Close the handle is 0 and nothing is detached twice. A failure here is dropped, since
    // a destructor must not throw.
    if (db_) {
      Status status;
      isc_detach_database(status.v(), &db_);
    }
  }

  void Ping() override {
    const char items[] = {static_cast<char>(isc_info_ods_version), isc_info_end};
    char answer[32];
    Status status;
    // A small information request about the attachment; its answer is not looked at, only whether
    // the call succeeded.
    if (isc_database_info(status.v(), &db_, sizeof items, items, sizeof answer, answer))
      throw Error(status.Text());
  }

  ExecResult Exec(const std::string& statement, const std::vector<Value>& params) override {
    Transaction tr(*this);
    Statement st(*this, tr, statement, params);
    st.Execute();
    ExecResult result;
    result.last_insert_id_error = "LastInsertId is not supported by this driver";
    // The counts are asked of the statement handle, so this has to come before Free.
    result.rows_affected = st.RowsAffected();
    st.Free();
    tr.Commit();
    return result;
  }

  void Query(const std::string& statement, const std::vector<Value>& params, RowSink& sink) override {
    Transaction tr(*this);
    Statement st(*this, tr, statement, params);
    st.Execute();
    if (st.columns() > 0) {
      std::vector<std::string> names;
      for (short i = 0; i < st.columns(); ++i) names.push_back(st.Name(i));
      // When the sink declines the columns, no row is fetched, yet the statement has run and its
      // transaction is still committed below.
      if (sink.Columns(names)) {
        // One row vector is reused for all rows; each pass overwrites every element, so a sink
        // that wants to keep values must copy them.
        std::vector<Value> row(static_cast<std::size_t>(st.columns()));
        while (st.Fetch()) {
          for (short i = 0; i < st.columns(); ++i) row[static_cast<std::size_t>(i)] = st.Read(i);
          // The sink can end the query early by returning false; Free then drops the open cursor
          // and the commit goes ahead as usual.
          if (!sink.Row(row)) break;
        }
      }
    }
    st.Free();
    tr.Commit();
  }

  void Close() override {
    Status status;
    const bool failed = isc_detach_database(status.v(), &db_) != 0;
    // Cleared even when the detach failed, so that the destructor does not try again.
    db_ = 0;
    if (failed) throw Error(status.Text());
  }

 private:
  // One statement's transaction: committed by Commit, rolled back when left without.
  class Transaction {
   public:
    explicit Transaction(FirebirdConnection& c) : c_(c) {
      // Read-write; on a lock conflict it waits instead of failing at once. With rec_version a
      // read returns the latest committed version of a row, even while another transaction has an
      // uncommitted change to it.
      static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_wait, isc_tpb_read_committed,
                                 isc_tpb_rec_version};
      Status status;
      if (isc_start_transaction(status.v(), &handle, 1, &c_.db_, static_cast<short>(sizeof tpb), tpb)) {
        throw Error(status.Text());
      }
    }
    ~Transaction() {
      // Still set when Commit was not reached or failed, which is when the work must be undone.
      // The rollback's own error is ignored so that the exception already under way is the one
      // reported.
      if (handle) {
        Status status;
        isc_rollback_transaction(status.v(), &handle);
      }
    }
    void Commit() {
      Status status;
      // Throwing before the handle is cleared leaves the rollback to the destructor.
      if (isc_commit_transaction(status.v(), &handle)) throw Error(status.Text());
      handle = 0;
    }
    isc_tr_handle handle = 0;

   private:
    FirebirdConnection& c_;
  };

  // One prepared statement with its bound parameters and its result columns.
  class Statement {
   public:
    Statement(FirebirdConnection& c, Transaction& tr, const std::string& text,
              const std::vector<Value>& params)
        : c_(c), tr_(tr), out_(20), in_(static_cast<short>(std::min<std::size_t>(params.size(), 32767))) {
      Status status;
      if (isc_dsql_allocate_statement(status.v(), &c_.db_, &handle_)) throw Error(status.Text());
      if (isc_dsql_prepare(status.v(), &tr_.handle, &handle_, 0, text.c_str(), kDialect, out_.get())) {
        throw Error(status.Text());
      }
      // With 25 columns, say, the prepare call reports sqld 25 against sqln 20 and cannot describe
      // them all. A describe call into the larger area is enough; the statement stays prepared.
      if (out_.count() > out_.get()->sqln) {
        out_.Resize(out_.count());
        if (isc_dsql_describe(status.v(), &handle_, kDialect, out_.get())) throw Error(status.Text());
      }
      // Must follow the last describe call, because buffer sizes come from sqllen and a Resize
      // would wipe the pointers set here.
      out_.Allocate();
      type_ = StatementType();
      if (isc_dsql_describe_bind(status.v(), &handle_, kDialect, in_.get())) throw Error(status.Text());
      const short wanted = in_.count();
      // Checked before any binding, so Bind can rely on one described slot for each value.
      if (static_cast<std::size_t>(wanted) != params.size()) {
        throw Error("sql: expected " + std::to_string(wanted) + " arguments, got " +
                    std::to_string(params.size()));
      }
      if (wanted > in_.get()->sqln) {
        in_.Resize(wanted);
        if (isc_dsql_describe_bind(status.v(), &handle_, kDialect, in_.get())) throw Error(status.Text());
      }
      // Gives each parameter a valid buffer and null indicator first; Bind writes through both,
      // and a NULL value keeps using this buffer.
      in_.Allocate();
      for (short i = 0; i < wanted; ++i) Bind(i, params[static_cast<std::size_t>(i)]);
    }
    ~Statement() { Free(); }

    // Chooses how results will arrive and records it for Fetch: a SELECT opens a cursor, another
    // statement with result columns fills out_ at once, and the rest return no row.
    void Execute() {
      Status status;
      XSQLDA* in = in_.count() > 0 ? in_.get() : nullptr;
      if (type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd) {
        if (isc_dsql_execute(status.v(), &tr_.handle, &handle_, kDialect, in)) throw Error(status.Text());
        cursor_ = true;
      } else if (out_.count() > 0) {
        // EXECUTE PROCEDURE and INSERT ... RETURNING: one row comes back with the call.
        if (isc_dsql_execute2(status.v(), &tr_.handle, &handle_, kDialect, in, out_.get()))
          throw Error(status.Text());
        singleton_ = true;
      } else {
        if (isc_dsql_execute(status.v(), &tr_.handle, &handle_, kDialect, in)) throw Error(status.Text());
      }
    }

    short columns() { return out_.count(); }

    std::string Name(short i) {
      const XSQLVAR& v = out_.var(i);
      // The alias is the AS name where the query gives one; it has a length and no terminating
      // zero to rely on.
      std::string name(v.aliasname, static_cast<std::size_t>(v.aliasname_length));
      if (c_.dsn_.lower_names) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
      }
      return name;
    }

    bool Fetch() {
      // The single row is already in out_'s buffers, so the first call only reports it; the second
      // finds no cursor and returns false.
      if (singleton_) {
        singleton_ = false;
        return true;
      }
      if (!cursor_) return false;
      Status status;
      const ISC_STATUS rc = isc_dsql_fetch(status.v(), &handle_, kDialect, out_.get());
      // 100 is the fetch call's code for "no more rows", not an error.
      if (rc == 100) return false;
      if (rc != 0) throw Error(status.Text());
      return true;
    }

    // Converts column i of the current row. The buffers are overwritten by the next Fetch, so each
    // value is copied out. Blob columns need another call to the server, which works only while
    // the transaction is open.
    Value Read(short i) {
      XSQLVAR& v = out_.var(i);
      // The lowest bit of sqltype says that the column may be null; only then does the indicator
      // count, with a negative value meaning NULL.
      if ((v.sqltype & 1) && *v.sqlind < 0) return std::monostate{};
      const char* data = v.sqldata;
      switch (v.sqltype & ~1) {
        case SQL_SHORT:
          return Scaled(*reinterpret_cast<const ISC_SHORT*>(data), v.sqlscale);
        case SQL_LONG:
          return Scaled(*reinterpret_cast<const ISC_LONG*>(data), v.sqlscale);
        case SQL_INT64:
          return Scaled(*reinterpret_cast<const ISC_INT64*>(data), v.sqlscale);
        case SQL_FLOAT:
          return static_cast<double>(*reinterpret_cast<const float*>(data));
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
          return *reinterpret_cast<const double*>(data);
        case SQL_BOOLEAN:
          return *reinterpret_cast<const FB_BOOLEAN*>(data) != 0;
        case SQL_TEXT: {
          std::string text(data, static_cast<std::size_t>(v.sqllen));
          // The low byte of the subtype is the character set id and the higher bits are the
          // collation. Binary data is returned before the trimming below, since a trailing 0x20
          // may be real data there.
          if ((v.sqlsubtype & 0xff) == kOctets) return Bytes(text.begin(), text.end());
          while (!text.empty() && text.back() == ' ') text.pop_back();
          return text;
        }
        case SQL_VARYING: {
          // A VARYING buffer starts with a two-byte length, then the text; the bytes after that
          // length can be left over from an earlier row.
          const auto length = static_cast<std::size_t>(*reinterpret_cast<const ISC_USHORT*>(data));
          if ((v.sqlsubtype & 0xff) == kOctets) return Bytes(data + 2, data + 2 + length);
          return std::string(data + 2, length);
        }
        case SQL_TIMESTAMP: {
          const auto* t = reinterpret_cast<const ISC_TIMESTAMP*>(data);
          // The time part counts ten-thousandths of a second, so dividing by 10 gives milliseconds
          // and drops the last digit.
          return DateTime{FromUnixDays(t->timestamp_date, t->timestamp_time / 10)};
        }
        case SQL_TYPE_DATE:
          return DateTime{FromUnixDays(*reinterpret_cast<const ISC_DATE*>(data))};
        case SQL_TYPE_TIME: {
          const ISC_TIME t = *reinterpret_cast<const ISC_TIME*>(data);
          char buf[32];
          // For example 453296789 splits into 45329 seconds and the fraction 6789, which gives
          // "12:35:29.6789". A zero fraction is left off altogether.
          const unsigned seconds = t / 10000, fraction = t % 10000;
          std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
          std::string text = buf;
          if (fraction) {
            std::snprintf(buf, sizeof buf, ".%04u", fraction);
            text += buf;
          }
          return text;
        }
        case SQL_BLOB: {
          const std::string blob = ReadBlob(*reinterpret_cast<const ISC_QUAD*>(data));
          if (v.sqlsubtype == 1) return blob;
          return Bytes(blob.begin(), blob.end());
        }
        case SQL_NULL:
          return std::monostate{};
        default:
          throw Error(std::string(kPrefix) + ": the column \"" + Name(i) +
                      "\" has a type this driver cannot read");
      }
    }

    // Adds up the inserted, updated and deleted rows. The selected count that the server also
    // sends is skipped, and statements without such an answer count as 0.
    std::int64_t RowsAffected() {
      const char items[] = {isc_info_sql_records, isc_info_end};
      char answer[128];
      Status status;
      if (isc_dsql_sql_info(status.v(), &handle_, sizeof items, items, sizeof answer, answer)) {
        throw Error(status.Text());
      }
      std::int64_t count = 0;
      if (answer[0] != isc_info_sql_records) return 0;
      // isc_info_sql_records, length, then (item, length, value) until isc_info_end.
      const char* p = answer + 3;
      const char* end = answer + sizeof answer;
      // Each entry is one item byte, a two-byte length and the value, so three bytes must remain
      // to read a header, and the check below keeps the value inside the buffer too.
      while (p + 3 <= end && *p != isc_info_end) {
        const char item = *p;
        const auto length = static_cast<short>(isc_vax_integer(p + 1, 2));
        if (p + 3 + length > end) break;
        const std::int64_t n = isc_vax_integer(p + 3, length);
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
            item == isc_info_req_delete_count) {
          count += n;
        }
        p += 3 + length;
      }
      return count;
    }

    // Can be called repeatedly: Exec and Query call it before the commit, and the destructor calls
    // it again for the paths that throw, finding a zero handle otherwise.
    void Free() {
      if (handle_) {
        Status status;
        isc_dsql_free_statement(status.v(), &handle_, DSQL_drop);
        handle_ = 0;
      }
    }

   private:
    static Value Scaled(std::int64_t n, short scale) {
      // NUMERIC and DECIMAL arrive as integers with a negative scale and become text; plain
      // integers have scale 0 and stay numbers.
      if (scale >= 0) return n;
      return Decimal(n, scale);
    }

    int StatementType() {
      const char items[] = {isc_info_sql_stmt_type, isc_info_end};
      char answer[16];
      Status status;
      if (isc_dsql_sql_info(status.v(), &handle_, sizeof items, items, sizeof answer, answer)) {
        throw Error(status.Text());
      }
      // With no type in the answer, 0 matches neither SELECT kind, and Execute decides by the
      // number of result columns.
      if (answer[0] != isc_info_sql_stmt_type) return 0;
      const auto length = static_cast<short>(isc_vax_integer(answer + 1, 2));
      return static_cast<int>(isc_vax_integer(answer + 3, length));
    }

    // Points parameter `i` at the value, in the type the value has; the server converts
    // it to the column's.
    void Bind(short i, const Value& value) {
      XSQLVAR& v = in_.var(i);
      const short described = static_cast<short>(v.sqltype & ~1);
      std::vector<char>& buffer = in_.buffer(i);
      // Marks the parameter as nullable so that the server looks at the null indicator, even where
      // the described column is NOT NULL.
      v.sqltype = static_cast<short>(described | 1);
      in_.null(i) = 0;
      // Copies the value into the parameter's buffer and describes it anew. The pointer is set
      // after the copy because assign may move the buffer, and the scale is reset because the
      // value is not scaled, whatever the column is.
      auto put = [&](short type, const void* data, std::size_t size) {
        buffer.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
        v.sqltype = static_cast<short>(type | 1);
        v.sqldata = buffer.data();
        v.sqllen = static_cast<short>(size);
        v.sqlscale = 0;
      };
      if (std::holds_alternative<std::monostate>(value)) {
        in_.null(i) = -1;
      } else if (auto* n = std::get_if<std::int64_t>(&value)) {
        const ISC_INT64 x = *n;
        put(SQL_INT64, &x, sizeof x);
      } else if (auto* d = std::get_if<double>(&value)) {
        put(SQL_DOUBLE, d, sizeof *d);
      } else if (auto* b = std::get_if<bool>(&value)) {
        const FB_BOOLEAN x = *b ? 1 : 0;
        put(SQL_BOOLEAN, &x, sizeof x);
      } else if (auto* t = std::get_if<DateTime>(&value)) {
        std::int64_t days = t->unix_ms / 86400000;
        std::int64_t ms = t->unix_ms % 86400000;
        // Division truncates towards zero, so times before 1970 need a step back: -1 ms gives day
        // 0 and -1, corrected to day -1 and 86399999 ms, the last millisecond of 31 December 1969.
        if (ms < 0) {
          ms += 86400000;
          --days;
        }
        ISC_TIMESTAMP x{static_cast<ISC_DATE>(days + kUnixEpochDay), static_cast<ISC_TIME>(ms * 10)};
        put(SQL_TIMESTAMP, &x, sizeof x);
      } else {
        const std::string* text = std::get_if<std::string>(&value);
        const Bytes* bytes = std::get_if<Bytes>(&value);
        const char* data = text ? text->data() : reinterpret_cast<const char*>(bytes->data());
        const std::size_t size = text ? text->size() : bytes->size();
        // A blob parameter is passed as the id of a blob already written in this same transaction,
        // so the size limit below does not apply to it.
        if (described == SQL_BLOB) {
          const ISC_QUAD id = WriteBlob(data, size);
          put(SQL_BLOB, &id, sizeof id);
          return;
        }
        if (size > 32765) {
          throw Error(std::string(kPrefix) + ": a parameter of " + std::to_string(size) +
                      " bytes is too long for a non-BLOB column");
        }
        // Keeps the character set the server described for a text column. For other targets, byte
        // arrays are marked as OCTETS and text is sent with character set 0.
        const short subtype = described == SQL_TEXT || described == SQL_VARYING ? v.sqlsubtype
                              : bytes                                           ? static_cast<short>(kOctets)
                                                                                : 0;
        put(SQL_TEXT, data, size);
        v.sqlsubtype = subtype;
      }
    }

    // Writes the data as segments of a new blob and returns its id. 70000 bytes go out as 32768,
    // 32768 and 4464; the segment length is an unsigned short, so a chunk must stay below 65536.
    ISC_QUAD WriteBlob(const char* data, std::size_t size) {
      Status status;
      isc_blob_handle blob = 0;
      ISC_QUAD id{};
      if (isc_create_blob2(status.v(), &c_.db_, &tr_.handle, &blob, &id, 0, nullptr))
        throw Error(status.Text());
      for (std::size_t at = 0; at < size || (size == 0 && at == 0);) {
        const auto chunk = static_cast<unsigned short>(std::min<std::size_t>(size - at, 32768));
        if (chunk && isc_put_segment(status.v(), &blob, chunk, data + at)) {
          // A second status keeps the cancel call from overwriting the error that is about to be
          // thrown.
          Status ignored;
          isc_cancel_blob(ignored.v(), &blob);
          throw Error(status.Text());
        }
        at += chunk;
        // Empty data ends the loop without a segment, which stores an empty blob rather than NULL.
        if (chunk == 0) break;
      }
      if (isc_close_blob(status.v(), &blob)) throw Error(status.Text());
      return id;
    }

    std::string ReadBlob(ISC_QUAD id) {
      Status status;
      isc_blob_handle blob = 0;
      if (isc_open_blob2(status.v(), &c_.db_, &tr_.handle, &blob, &id, 0, nullptr))
        throw Error(status.Text());
      std::string out;
      char buffer[32768];
      for (;;) {
        unsigned short got = 0;
        const ISC_STATUS rc = isc_get_segment(status.v(), &blob, &got, sizeof buffer, buffer);
        // isc_segment means the segment was longer than the buffer and only part of it came; the
        // next call delivers more of it, so both results are appended alike.
        if (rc == 0 || rc == isc_segment) {
          out.append(buffer, got);
          continue;
        }
        if (rc == isc_segstr_eof) break;
        // Taken before the blob is closed, so the text is that of the failed read.
        const std::string text = status.Text();
        Status ignored;
        isc_close_blob(ignored.v(), &blob);
        throw Error(text);
      }
      isc_close_blob(status.v(), &blob);
      return out;
    }

    FirebirdConnection& c_;
    Transaction& tr_;
    isc_stmt_handle handle_ = 0;
    Sqlda out_;
    Sqlda in_;
    int type_ = 0;
    // Set by Execute and read by Fetch, at most one of them true: rows come from an open cursor,
    // or one row is already waiting in out_.
    bool cursor_ = false, singleton_ = false;
  };

  Dsn dsn_;
  // 0 means not attached; Transaction and Statement use it through their reference to the
  // connection.
  isc_db_handle db_ = 0;
};

}  // namespace

// Connects at once, so a malformed string or a failed attach throws from here. create_missing
// permits creating the database after an I/O error on attach.
std::unique_ptr<Connection> OpenFirebird(const std::string& connection_string, bool create_missing) {
  return std::make_unique<FirebirdConnection>(connection_string, create_missing);
}

}  // namespace ombrix::library::sql
