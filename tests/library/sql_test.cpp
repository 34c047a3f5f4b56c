// SqlCli through real script jobs (the job procedure, its crash path included) on real
// SQLite database files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "core/crypto.h"
#include "core/http_client.h"
#include "library/library.h"
#include "library/sql/bigquery_driver.h"
#include "library/sql/odbc_driver.h"
#include "script/job_runner.h"
#include "support/engine.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;

class NullLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson&) override {}
};

// Runs `source` as a file job with the whole library; Log(text) lines land in LogTail.
class SqlJob : public ::testing::Test {
 protected:
  JobInfoObj Run(const std::string& source) {
    process.jobs.Remove("SQLJOB");
    script::JobEnvironment env{.process = process,
                               .log = log,
                               .config = ConfigDir{dir.path() / "cfg"},
                               .export_key = Sha256("export"),
                               .install_library = InstallLibrary};
    script::FileRunner task{dir.Write("job.js", source).string(), {}, "SQLJOB"};
    testing::OnJobThread([&] { task.Run(env); });
    return *process.jobs.Get("SQLJOB");
  }
  // A script prologue that opens the SQLite file `name` in the test folder as `db`.
  std::string Open(const std::string& name) const {
    return "var db = new SqlCli(); var ok = db.Driver('sqlite').ConnString('" + (dir.path() / name).string() +
           "').Connect();\n";
  }

  testing::TempDir dir;
  ProcessState process;
  NullLog log;
};

TEST_F(SqlJob, SqliteStatementsQueriesAndTypes) {
  JobInfoObj job = Run(Open("data.db") + R"(
Log('connect ' + ok);
db.Exec('CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, f BOOLEAN, d DATETIME, z TEXT)');
var res = db.Exec('INSERT INTO t (n, r, s, b, f, d, z) VALUES (?, ?, ?, ?, ?, ?, ?)',
                  [42, 2.5, 'héllo', new Uint8Array([0, 1, 255]), true, '2024-05-01 12:30:45.250', null]);
Log('insert ' + res.LastInsertId() + ' ' + res.RowsAffected());
db.Exec('INSERT INTO t (n, s) VALUES (?, ?)', [7, 'seven']);
Log('update ' + db.Exec('UPDATE t SET r = ?', [1.25]).RowsAffected());
var rows = db.Query('SELECT * FROM t ORDER BY id');
Log('rows ' + rows.length);
var r = rows[0];
Log([typeof r.id, typeof r.n, typeof r.r, typeof r.s, r.b instanceof Uint8Array, typeof r.f,
     r.d instanceof Date, r.z === null].join(','));
Log([r.id, r.n, r.r, r.s, Array.prototype.join.call(r.b, '.'), r.f, r.d.toISOString()].join('|'));
Log('second ' + rows[1].n + ' ' + rows[1].s + ' ' + rows[1].b + ' ' + rows[1].f);
var dup = db.Query('SELECT 1 AS a, 2 AS a, 3 AS b');
Log('dup ' + JSON.stringify(dup));
Log('empty ' + JSON.stringify(db.Query('SELECT * FROM t WHERE n = ?', [-1])));
Log('whole ' + typeof db.Query('SELECT ?, ?', [3, 3.5])[0]['?']);
Log('close ' + db.Close());
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{
                             "connect true",
                             "insert 1 1",
                             "update 2",
                             "rows 2",
                             "number,number,number,string,true,boolean,true,true",
                             "1|42|1.25|héllo|0.1.255|true|2024-05-01T12:30:45.250Z",
                             "second 7 seven null null",
                             "dup [{\"a\":2,\"b\":3}]",
                             "empty []",
                             "whole number",
                             "close true",
                         }));
  EXPECT_TRUE(fs::exists(dir.path() / "data.db"));
}

TEST_F(SqlJob, SqliteParametersAreNeverPartOfTheStatement) {
  const std::string nasty[] = {"'; DROP TABLE t; --", "x' OR '1'='1", "\"); DELETE FROM t; --", "?", "$1"};
  std::string values = "[";
  for (const auto& v : nasty) values += OrderedJson(v).dump() + ",";
  values.back() = ']';
  JobInfoObj job = Run(Open("inject.db") + "var values = " + values + R"(;
db.Exec('CREATE TABLE t (v TEXT)');
for (var i = 0; i < values.length; i++) db.Exec('INSERT INTO t (v) VALUES (?)', [values[i]]);
var rows = db.Query('SELECT v FROM t WHERE v = ? OR v = ?', [values[0], values[1]]);
Log(rows.length + ' ' + rows[0].v + ' ' + rows[1].v);
Log(JSON.stringify(db.Query('SELECT v FROM t').map(function (r) { return r.v; })) === JSON.stringify(values));
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{"2 " + nasty[0] + " " + nasty[1], "true"}));
}

TEST_F(SqlJob, CloseAndReconnectKeepTheData) {
  JobInfoObj job = Run(Open("keep.db") + R"(
db.Exec('CREATE TABLE t (v INTEGER)');
db.Exec('INSERT INTO t VALUES (1), (2)');
Log('close ' + db.Close());
Log('again ' + db.Close());
Log('connect ' + db.Connect());
Log('count ' + db.Query('SELECT count(*) AS c FROM t')[0].c);
var fresh = new SqlCli();
Log('never ' + fresh.Close());
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{"close true", "again false", "connect true", "count 2",
                                                   "never false"}));
}

// Every database error, and every misuse the object cannot answer, ends the run past the
// script's own try/catch; the job crashes with the error's text.
TEST_F(SqlJob, FailuresEndTheRunUncatchably) {
  struct Case {
    std::string body;
    std::string stack;
  };
  const std::string open = Open("fail.db");
  const Case cases[] = {
      {open + "db.Exec('SELEC 1');", R"(near "SELEC": syntax error)"},
      {open + "db.Query('SELECT * FROM missing');", "no such table: missing"},
      {open + "db.Exec('CREATE TABLE u (v INTEGER UNIQUE)'); db.Exec('INSERT INTO u VALUES (1)');"
              "db.Exec('INSERT INTO u VALUES (?)', [1]);",
       "UNIQUE constraint failed: u.v"},
      {"new SqlCli().Driver('postgresql').ConnString('x').Connect();",
       R"(sql: unknown driver "postgresql" (forgotten import?))"},
      {"new SqlCli().Driver('sqlite').ConnString('" + (dir.path() / "no/such/dir/x.db").string() +
           "').Connect();",
       "unable to open database file"},
      {open + "db._meta = {}; db.Query('SELECT 1');", "SqlCli metadata type is not *sqlCliMeta"},
      {open + "delete db._meta; db.Close();", "SqlCli metadata type is not *sqlCliMeta"},
      {open + "db.Exec();", "SqlCli.Exec: the parameters are not an array"},
      {open + "db.Query('SELECT ?', 5);", "SqlCli.Query: the parameters are not an array"},
      {open + "db.Query('SELECT ?', [1, 2]);", "sql: expected 1 arguments, got 2"},
      {"new SqlCli().Exec('SELECT 1');", "sql: database is not connected (call Connect first)"},
      {open + "db.Close(); db.Query('SELECT 1');", "sql: database is not connected (call Connect first)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JobInfoObj job =
        Run("try {\n" + c.body +
            "\nLog('went on');\n} catch (e) { Log('caught ' + e); } finally { Log('finally'); }");
    EXPECT_EQ(job.StatusString, "Crashed");
    ASSERT_EQ(job.StackTrace.size(), 1u);
    EXPECT_EQ(job.StackTrace[0], c.stack);
    EXPECT_EQ(job.LogTail, (std::vector<std::string>{"## CRASH - SEE STACK TRACE ##"}));
  }
}

// The same object against the PostgreSQL server of tests/peers/postgresql.sh.
class PostgresJob : public SqlJob {
 protected:
  void SetUp() override { OMBRIX_REQUIRE_PEER(peer); }
  std::string Open() const {
    return "var db = new SqlCli().Driver('postgres').ConnString('" + peer.url() + "'); db.Connect();\n";
  }
  std::string KeyValue(const std::string& password) const {
    return "host=127.0.0.1 port=" + std::to_string(peer.port) + " user=" + peer.user +
           " password=" + password + " dbname=" + peer.database + " sslmode=disable";
  }

  testing::PostgresPeer peer = testing::FindPostgresPeer();
};

TEST_F(PostgresJob, StatementsQueriesAndTypes) {
  JobInfoObj job = Run(Open() + R"(
db.Exec('DROP TABLE IF EXISTS sqlcli_types');
db.Exec('CREATE TABLE sqlcli_types (id SERIAL PRIMARY KEY, i INTEGER, big BIGINT, f DOUBLE PRECISION, ok BOOLEAN, ' +
        's TEXT, b BYTEA, ts TIMESTAMPTZ, d DATE, num NUMERIC(10,2), z TEXT)');
var res = db.Exec('INSERT INTO sqlcli_types (i, big, f, ok, s, b, ts, d, num, z) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)',
                  [42, 9007199254740991, 2.5, true, 'héllo', new Uint8Array([0, 1, 255]), new Date(Date.UTC(2024, 4, 1, 12, 30, 45, 250)),
                   '2024-05-01', '12.34', null]);
Log('insert ' + res.RowsAffected());
try { res.LastInsertId(); Log('no exception'); } catch (e) { Log('caught ' + e.message); }
db.Exec('INSERT INTO sqlcli_types (i) VALUES ($1), ($2)', [7, 8]);
Log('update ' + db.Exec('UPDATE sqlcli_types SET f = $1 WHERE i > $2', [1.5, 0]).RowsAffected());
var rows = db.Query('SELECT * FROM sqlcli_types ORDER BY id');
var r = rows[0];
Log(rows.length + ' ' + [typeof r.i, typeof r.big, typeof r.f, typeof r.ok, typeof r.s, r.b instanceof Uint8Array,
     r.ts instanceof Date, r.d instanceof Date, typeof r.num, r.z === null].join(','));
Log([r.i, r.big, r.f, r.ok, r.s, Array.prototype.join.call(r.b, '.'), r.ts.toISOString(), r.d.toISOString(), r.num].join('|'));
Log('dup ' + JSON.stringify(db.Query('SELECT 1 AS a, 2 AS a, $1::int AS b', [3])));
Log('empty ' + JSON.stringify(db.Query('SELECT * FROM sqlcli_types WHERE i = $1', [-1])));
Log('close ' + db.Close());
db.ConnString(')" + KeyValue(peer.password) +
                       R"(');
Log('reconnect ' + db.Connect());
Log('count ' + db.Query('SELECT count(*) AS c FROM sqlcli_types')[0].c);
db.Close();
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{
                             "insert 1",
                             "caught LastInsertId is not supported by this driver",
                             "update 3",
                             "3 number,number,number,boolean,string,true,true,true,string,true",
                             "42|9007199254740991|1.5|true|héllo|0.1.255|2024-05-01T12:30:45.250Z|"
                             "2024-05-01T00:00:00.000Z|12.34",
                             "dup [{\"a\":2,\"b\":3}]",
                             "empty []",
                             "close true",
                             "reconnect true",
                             "count 3",
                         }));
}

TEST_F(PostgresJob, ParametersAreNeverPartOfTheStatement) {
  const std::string nasty[] = {"'; DROP TABLE sqlcli_inject; --", "x' OR '1'='1", "$1", "\\'; SELECT 1; --"};
  std::string values = "[";
  for (const auto& v : nasty) values += OrderedJson(v).dump() + ",";
  values.back() = ']';
  JobInfoObj job = Run(Open() + "var values = " + values + R"(;
db.Exec('DROP TABLE IF EXISTS sqlcli_inject');
db.Exec('CREATE TABLE sqlcli_inject (n SERIAL, v TEXT)');
for (var i = 0; i < values.length; i++) db.Exec('INSERT INTO sqlcli_inject (v) VALUES ($1)', [values[i]]);
var rows = db.Query('SELECT v FROM sqlcli_inject WHERE v = $1 OR v = $2 ORDER BY n', [values[0], values[1]]);
Log(rows.length + ' ' + rows[0].v + ' ' + rows[1].v);
Log(JSON.stringify(db.Query('SELECT v FROM sqlcli_inject ORDER BY n').map(function (r) { return r.v; })) === JSON.stringify(values));
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{"2 " + nasty[0] + " " + nasty[1], "true"}));
}

TEST_F(PostgresJob, FailuresEndTheRunWithoutShowingThePassword) {
  struct Case {
    std::string body;
    std::string stack;  // the crash text holds this
  };
  const std::string secret = "Sup3rSecret";
  const std::string port = std::to_string(peer.port);
  const Case cases[] = {
      {Open() + "db.Exec('SELEC 1');", R"(pq: syntax error at or near "SELEC")"},
      {Open() + "db.Query('SELECT * FROM sqlcli_missing');",
       R"(pq: relation "sqlcli_missing" does not exist)"},
      {Open() + "db.Query('SELECT 1/0');", "pq: division by zero"},
      {"new SqlCli().Driver('postgres').ConnString('" + KeyValue(secret) + "').Connect();",
       R"(password authentication failed for user "mft")"},
      {"new SqlCli().Driver('postgres').ConnString('host=127.0.0.1 password=" + secret +
           " bogus').Connect();",
       R"(missing "=" after "bogus")"},
      {"new SqlCli().Driver('postgres').ConnString('postgres://mft:" + secret + "@127.0.0.1:" + port +
           "/mftdb?sslmode=disable&nonsense=1').Connect();",
       "nonsense"},
      {"new SqlCli().Driver('postgres').ConnString('postgres://mft:" + secret + "%zz@127.0.0.1:" + port +
           "/mftdb').Connect();",
       "invalid percent-encoded token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JobInfoObj job = Run("try {\n" + c.body + "\nLog('went on');\n} catch (e) { Log('caught ' + e); }");
    EXPECT_EQ(job.StatusString, "Crashed");
    ASSERT_EQ(job.StackTrace.size(), 1u);
    EXPECT_NE(job.StackTrace[0].find(c.stack), std::string::npos) << job.StackTrace[0];
    EXPECT_EQ(job.StackTrace[0].find(secret), std::string::npos) << job.StackTrace[0];
    EXPECT_EQ(job.LogTail, (std::vector<std::string>{"## CRASH - SEE STACK TRACE ##"}));
  }
}

// One real database server as the shared cases below see it: how to reach it, and the
// few things in which the databases differ (DDL, placeholders, texts, types). Their
// tables (sqlcli_shared_*) are theirs alone: tests run in parallel on the same servers.
struct Server {
  std::string driver;
  std::string connect_driver;  // the driver the cases connect with (may create the database)
  bool running = false;
  std::string dsn;                   // a working connection string
  std::string other_dsn;             // another working form of it (for the reconnect)
  bool dollar_placeholders = false;  // $1, $2 (PostgreSQL) rather than ?
  std::string from;                  // what a SELECT without a table needs (" FROM RDB$DATABASE")
  std::string int_param;             // an integer placeholder usable in a select list
  std::vector<std::string>
      create_types;  // creates sqlcli_shared_types (i, big, f, ok, s, b, ts, d, num, txt, z)
  std::vector<std::string> create_inject;  // creates sqlcli_shared_inject (n auto-numbered, v text)
  std::string last_insert_id;              // the log line of LastInsertId() after the first insert
  std::string bool_type;                   // typeof the BOOLEAN column
  std::string bool_value;                  // and its value written as text
  std::string syntax_error;                // the crash text of "SELEC 1" holds this
  // Connection strings holding kSecret that must fail, and what the error must say.
  std::vector<std::pair<std::string, std::string>> refused;
};

constexpr const char* kSecret = "Sup3rSecret";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `test` names the database file of Firebird, which refuses concurrent DDL in one database.
std::vector<Server> Servers(const std::string& test) {
  std::vector<Server> servers;
  {
    const testing::MariadbPeer peer = testing::FindMariadbPeer();
    const std::string at = "@tcp(127.0.0.1:" + std::to_string(peer.port) + ")/" + peer.database;
    Server s;
    s.driver = "mysql";
    s.running = peer.running;
    s.dsn = peer.dsn("timeout=5s&charset=utf8mb4");
    s.other_dsn = peer.user + ":" + peer.password + "@unix(" + peer.socket + ")/" + peer.database;
    s.int_param = "?";
    s.create_types = {
        "DROP TABLE IF EXISTS sqlcli_shared_types",
        "CREATE TABLE sqlcli_shared_types (id INT AUTO_INCREMENT PRIMARY KEY, i INT, big BIGINT, f DOUBLE, "
        "ok BOOLEAN, s VARCHAR(50), b BLOB, ts DATETIME(3), d DATE, num DECIMAL(10,2), txt TEXT, "
        "z VARCHAR(10))"};
    s.create_inject = {
        "DROP TABLE IF EXISTS sqlcli_shared_inject",
        "CREATE TABLE sqlcli_shared_inject (n INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(100))"};
    s.last_insert_id = "id 1";
    s.bool_type = "number";
    s.bool_value = "1";
    s.syntax_error = "Error 1064 (42000): You have an error in your SQL syntax";
    s.refused = {
        {"mft:" + std::string(kSecret) + at, "Access denied for user 'mft'"},
        {"mft:" + std::string(kSecret) + "@tcp(127.0.0.1:3307",
         "missing the slash separating the database name"},
        {"mft:" + std::string(kSecret) + "@tcp(127.0.0.1:3307/mftdb", "network address is not terminated"},
        {"mft:" + std::string(kSecret) + "@udp(127.0.0.1:3307)/mftdb", "unknown network \"udp\""},
        {"mft:" + std::string(kSecret) + "@tcp(127.0.0.1:99999)/mftdb", "is not a number from 1 to 65535"},
        {"mft:" + std::string(kSecret) + at + "?timeout=soon", "\"timeout\" takes a duration"},
        {"mft:" + std::string(kSecret) + at + "?tls=maybe", "\"tls\" takes true, skip-verify"},
        {"mft:" + std::string(kSecret) + at + "?charset=%zz", "not percent-encoded properly"},
    };
    servers.push_back(s);
  }
  {
    const testing::FirebirdPeer peer = testing::FindFirebirdPeer();
    const std::string host = "@127.0.0.1:" + std::to_string(peer.port) + "/";
    Server s;
    s.driver = "firebirdsql";
    s.connect_driver = "firebirdsql_createdb";
    s.running = peer.running;
    const std::string file = "sqlcli-" + test + ".fdb";
    fs::remove(peer.dir / file);
    s.dsn = peer.dsn(file, "column_name_to_lower=true");
    s.other_dsn = peer.dsn(file, "column_name_to_lower=true&charset=UTF8&wire_crypt=false");
    s.from = " FROM RDB$DATABASE";
    s.int_param = "CAST(? AS INTEGER)";
    s.create_types = {
        "RECREATE TABLE sqlcli_shared_types (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
        "i INTEGER, big BIGINT, f DOUBLE PRECISION, ok BOOLEAN, s VARCHAR(50), b BLOB SUB_TYPE BINARY, "
        "ts TIMESTAMP, d DATE, num NUMERIC(10,2), txt BLOB SUB_TYPE TEXT, z VARCHAR(10))"};
    s.create_inject = {
        "RECREATE TABLE sqlcli_shared_inject (n INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
        "v VARCHAR(100))"};
    s.last_insert_id = "caught LastInsertId is not supported by this driver";
    s.bool_type = "boolean";
    s.bool_value = "true";
    s.syntax_error = "Token unknown";
    s.refused = {
        {"MFT:" + std::string(kSecret) + host + (peer.dir / "mftdb.fdb").string(),
         "Your user name and password are not defined"},
        {"MFT:" + std::string(kSecret) + "@127.0.0.1:3051", "missing the database path"},
        {"MFT:" + std::string(kSecret) + "@127.0.0.1:port/x.fdb", "is not a number from 1 to 65535"},
        {"MFT:" + std::string(kSecret) + "%zz@127.0.0.1:3051/x.fdb", "not percent-encoded properly"},
        {"MFT:" + std::string(kSecret) + host + "x.fdb?bogus=1", "unknown parameter \"bogus\""},
        {"MFT:" + peer.password + host + (peer.dir / "sqlcli-missing.fdb").string() + "?role=" + kSecret,
         "sqlcli-missing.fdb"},
    };
    servers.push_back(s);
  }
  {
    const testing::PostgresPeer peer = testing::FindPostgresPeer();
    Server s;
    s.driver = "postgres";
    s.running = peer.running;
    s.dsn = peer.url();
    s.other_dsn = "host=127.0.0.1 port=" + std::to_string(peer.port) + " user=" + peer.user +
                  " password=" + peer.password + " dbname=" + peer.database + " sslmode=disable";
    s.dollar_placeholders = true;
    s.int_param = "$1::int";
    s.create_types = {
        "DROP TABLE IF EXISTS sqlcli_shared_types",
        "CREATE TABLE sqlcli_shared_types (id SERIAL PRIMARY KEY, i INTEGER, big BIGINT, f DOUBLE PRECISION, "
        "ok BOOLEAN, s TEXT, b BYTEA, ts TIMESTAMPTZ, d DATE, num NUMERIC(10,2), txt TEXT, z TEXT)"};
    s.create_inject = {"DROP TABLE IF EXISTS sqlcli_shared_inject",
                       "CREATE TABLE sqlcli_shared_inject (n SERIAL, v TEXT)"};
    s.last_insert_id = "caught LastInsertId is not supported by this driver";
    s.bool_type = "boolean";
    s.bool_value = "true";
    s.syntax_error = R"(pq: syntax error at or near "SELEC")";
    s.refused = {
        {"postgres://mft:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(peer.port) + "/mftdb",
         "password authentication failed"}};
    servers.push_back(s);
  }
  return servers;
}

// A script prologue: `db` connected to `s`, and P(n), the n-th placeholder.
std::string Prologue(const Server& s, const std::string& dsn) {
  const std::string driver = s.connect_driver.empty() ? s.driver : s.connect_driver;
  return "var db = new SqlCli().Driver('" + driver + "').ConnString(" + OrderedJson(dsn).dump() +
         "); db.Connect();\nfunction P(n) { return " + (s.dollar_placeholders ? "'$' + n" : "'?'") +
         "; }\nfunction Ps(k) { var a = []; for (var n = 1; n <= k; n++) a.push(P(n)); return a.join(', '); "
         "}\n";
}

std::string Statements(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& st : statements) out += "db.Exec(" + OrderedJson(st).dump() + ");\n";
  return out;
}

// Runs `check` for every server of Servers() that runs; a stopped one fails the test when
// the peers are required, and the test is skipped when none runs.
class SqlServersJob : public SqlJob {
 protected:
  template <typename Check>
  void ForEachServer(Check check) {
    bool any = false;
    for (const Server& s : Servers(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      SCOPED_TRACE(s.driver);
      if (!s.running) {
        if (testing::PeersRequired())
          ADD_FAILURE() << s.driver << " peer not running (bash tests/peers/peers.sh start)";
        continue;
      }
      any = true;
      check(s);
    }
    if (!any) GTEST_SKIP() << "no database peer running (bash tests/peers/peers.sh start)";
  }
};

TEST_F(SqlServersJob, StatementsQueriesAndTypes) {
  ForEachServer([&](const Server& s) {
    const std::string columns = "id, i, big, f, ok, s, b, ts, d, num, txt, z";
    JobInfoObj job = Run(Prologue(s, s.dsn) + Statements(s.create_types) + R"(
var res = db.Exec('INSERT INTO sqlcli_shared_types (i, big, f, ok, s, b, ts, d, num, txt, z) VALUES (' + Ps(11) + ')',
                  [42, 9007199254740991, 2.5, true, 'héllo', new Uint8Array([0, 1, 255]),
                   new Date(Date.UTC(2024, 4, 1, 12, 30, 45, 250)), '2024-05-01', '12.34', new Array(41).join('long text '), null]);
Log('insert ' + res.RowsAffected());
try { Log('id ' + res.LastInsertId()); } catch (e) { Log('caught ' + e.message); }
db.Exec('INSERT INTO sqlcli_shared_types (i) VALUES (' + P(1) + ')', [7]);
db.Exec('INSERT INTO sqlcli_shared_types (i) VALUES (' + P(1) + ')', [8]);
Log('update ' + db.Exec('UPDATE sqlcli_shared_types SET f = ' + P(1) + ' WHERE i > ' + P(2), [1.5, 0]).RowsAffected());
function Show(rows) {
  var r = rows[0];
  return rows.length + ' ' + [typeof r.id, typeof r.i, typeof r.big, typeof r.f, typeof r.ok, typeof r.s,
      r.b instanceof Uint8Array, r.ts instanceof Date, r.d instanceof Date, typeof r.num, typeof r.txt, r.z === null].join(',') +
      ' ' + [r.i, r.big, r.f, r.ok, r.s, Array.prototype.join.call(r.b, '.'), r.ts.toISOString(), r.d.toISOString(),
      r.num, r.txt.length, r.txt.slice(0, 10)].join('|');
}
Log('plain ' + Show(db.Query('SELECT )" +
                         columns + R"( FROM sqlcli_shared_types ORDER BY id')));
Log('bound ' + Show(db.Query('SELECT )" +
                         columns + R"( FROM sqlcli_shared_types WHERE id > ' + P(1) + ' ORDER BY id', [0])));
Log('dup ' + JSON.stringify(db.Query('SELECT 1 AS a, 2 AS a, )" +
                         s.int_param + R"( AS b)" + s.from + R"(', [3])));
Log('empty ' + JSON.stringify(db.Query('SELECT * FROM sqlcli_shared_types WHERE i = ' + P(1), [-1])));
Log('empty plain ' + JSON.stringify(db.Query('SELECT * FROM sqlcli_shared_types WHERE i = -1')));
Log('close ' + db.Close());
db.ConnString()" + OrderedJson(s.other_dsn).dump() +
                         R"();
Log('reconnect ' + db.Connect());
Log('count ' + db.Query('SELECT count(*) AS c FROM sqlcli_shared_types')[0].c);
Log('close ' + db.Close());
)");
    EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
    const std::string shown =
        "3 number,number,number,number," + s.bool_type +
        ",string,true,true,true,string,string,true 42|9007199254740991|1.5|" + s.bool_value +
        "|héllo|0.1.255|2024-05-01T12:30:45.250Z|2024-05-01T00:00:00.000Z|12.34|400|long text ";
    EXPECT_EQ(job.LogTail, (std::vector<std::string>{
                               "insert 1",
                               s.last_insert_id,
                               "update 3",
                               "plain " + shown,
                               "bound " + shown,
                               "dup [{\"a\":2,\"b\":3}]",
                               "empty []",
                               "empty plain []",
                               "close true",
                               "reconnect true",
                               "count 3",
                               "close true",
                           }));
  });
}

TEST_F(SqlServersJob, InjectionTextIsStoredAsPlainValues) {
  const std::string nasty[] = {
      "'; DROP TABLE sqlcli_shared_inject; --",   "x' OR '1'='1", "\\'; SELECT 1; --", "?", "$1",
      "\"); DELETE FROM sqlcli_shared_inject; --"};
  std::string values = "[";
  for (const auto& v : nasty) values += OrderedJson(v).dump() + ",";
  values.back() = ']';
  ForEachServer([&](const Server& s) {
    JobInfoObj job = Run(Prologue(s, s.dsn) + Statements(s.create_inject) + "var values = " + values + R"(;
for (var i = 0; i < values.length; i++) db.Exec('INSERT INTO sqlcli_shared_inject (v) VALUES (' + P(1) + ')', [values[i]]);
var rows = db.Query('SELECT v FROM sqlcli_shared_inject WHERE v = ' + P(1) + ' OR v = ' + P(2) + ' ORDER BY n', [values[0], values[1]]);
Log(rows.length + ' ' + rows[0].v + ' ' + rows[1].v);
Log(JSON.stringify(db.Query('SELECT v FROM sqlcli_shared_inject ORDER BY n').map(function (r) { return r.v; })) === JSON.stringify(values));
)");
    EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
    EXPECT_EQ(job.LogTail, (std::vector<std::string>{"2 " + nasty[0] + " " + nasty[1], "true"}));
  });
}

// Database errors end the run past the script's try/catch; refused and malformed
// connection strings say why without showing the password.
TEST_F(SqlServersJob, FailuresEndTheRunWithoutShowingThePassword) {
  ForEachServer([&](const Server& s) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {Prologue(s, s.dsn) + "db.Exec('SELEC 1');", s.syntax_error},
        {Prologue(s, s.dsn) + "db.Query('SELEC 1 ' + P(1), [1]);", s.syntax_error},
        {Prologue(s, s.dsn) + "db.Query('SELECT * FROM sqlcli_missing');", "sqlcli_missing"},
    };
    for (const auto& [dsn, text] : s.refused) {
      cases.emplace_back(
          "new SqlCli().Driver('" + s.driver + "').ConnString(" + OrderedJson(dsn).dump() + ").Connect();",
          text);
    }
    for (const auto& [body, text] : cases) {
      SCOPED_TRACE(body);
      JobInfoObj job = Run("try {\n" + body + "\nLog('went on');\n} catch (e) { Log('caught ' + e); }");
      EXPECT_EQ(job.StatusString, "Crashed");
      ASSERT_EQ(job.StackTrace.size(), 1u);
      // Databases differ in the case they write names in (SQLCLI_MISSING, sqlcli_missing).
      EXPECT_NE(Lower(job.StackTrace[0]).find(Lower(text)), std::string::npos) << job.StackTrace[0];
      EXPECT_EQ(job.StackTrace[0].find(kSecret), std::string::npos) << job.StackTrace[0];
      EXPECT_EQ(job.LogTail, (std::vector<std::string>{"## CRASH - SEE STACK TRACE ##"}));
    }
  });
}

// firebirdsql_createdb creates a missing database file on the server, and attaches to it
// (keeping its data) once it exists; firebirdsql alone refuses a missing file.
TEST_F(SqlJob, FirebirdCreatesAMissingDatabase) {
  const testing::FirebirdPeer peer = testing::FindFirebirdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  const std::string file = "sqlcli-created-" + std::to_string(::getpid()) + ".fdb";
  fs::remove(peer.dir / file);
  const std::string dsn = OrderedJson(peer.dsn(file)).dump();
  JobInfoObj job = Run("var db = new SqlCli().Driver('firebirdsql_createdb').ConnString(" + dsn + R"();
Log('create ' + db.Connect());
// BIGINT exists in dialect 3 only: the new database has the dialect CREATE DATABASE gives.
db.Exec('CREATE TABLE t (n BIGINT GENERATED BY DEFAULT AS IDENTITY, v VARCHAR(20))');
Log('returning ' + JSON.stringify(db.Query('INSERT INTO t (v) VALUES (?) RETURNING n AS "n", v AS "v"', ['kept'])));
Log('close ' + db.Close());
Log('again ' + db.Connect());
Log('rows ' + db.Query('SELECT count(*) AS "c" FROM t')[0].c);
db.Close();
db.Driver('firebirdsql');
Log('plain ' + db.Connect());
Log('value ' + db.Query('SELECT v AS "v" FROM t')[0].v);
Log('close ' + db.Close());
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail,
            (std::vector<std::string>{"create true", "returning [{\"n\":1,\"v\":\"kept\"}]", "close true",
                                      "again true", "rows 1", "plain true", "value kept", "close true"}));
  EXPECT_TRUE(fs::exists(peer.dir / file));
  fs::remove(peer.dir / file);
}

// A loopback port nothing listens on (bound, then released).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// No SQL Server or Oracle database runs here: the translation of their connection strings
// into ODBC ones is checked as text, and Connect against a closed port (SQL Server through
// FreeTDS) or without an Oracle ODBC driver must fail clearly.
TEST(SqlOdbcStrings, SqlServerFormsTranslate) {
  const std::string tail = ";TDS_Version=7.4;ClientCharset=UTF-8";
  const std::pair<std::string, std::string> cases[] = {
      {"sqlserver://sa:p%40ss;w}rd@db.example:1433?database=sales&encrypt=disable",
       "Driver={FreeTDS};Server={db.example};Port=1433;Database={sales};UID={sa};PWD={p@ss;w}}rd}" + tail +
           ";Encryption=off"},
      {"sqlserver://sa:pw@host/SQLEXPRESS?database=db&connection+timeout=5&app+name=ombrix",
       "Driver={FreeTDS};Server={host\\SQLEXPRESS};Database={db};UID={sa};PWD={pw}" + tail + ";APP={ombrix}"},
      {"sqlserver://[::1]:1444?encrypt=true",
       "Driver={FreeTDS};Server={::1};Port=1444" + tail + ";Encryption=require"},
      {"server=localhost\\SQLExpress;user id=sa;database=master;app name=MyApp;password=\"a;b\"\"c\"",
       "Driver={FreeTDS};Server={localhost\\SQLExpress};Database={master};UID={sa};PWD={a;b\"c}" + tail +
           ";APP={MyApp}"},
      {"Server=tcp:10.0.0.5,1500; Initial Catalog=db; User ID=u; Password=pw; Encrypt=false",
       "Driver={FreeTDS};Server={10.0.0.5};Port=1500;Database={db};UID={u};PWD={pw}" + tail +
           ";Encryption=request"},
      {"odbc:server=(local);uid=u;pwd={x}}y;z};database={d b}",
       "Driver={FreeTDS};Server={localhost};Database={d b};UID={u};PWD={x}}y;z}" + tail},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(sql::MssqlOdbcTarget(input, "FreeTDS").connection_string, expected);
  }
  EXPECT_EQ(sql::MssqlOdbcTarget("sqlserver://sa:p%40ss@h", "FreeTDS").password, "p@ss");
  EXPECT_EQ(sql::MssqlOdbcTarget("server=h;connection timeout=7", "FreeTDS").login_timeout, 7u);
}

TEST(SqlOdbcStrings, OracleFormsTranslate) {
  EXPECT_EQ(sql::OracleOdbcTarget("oracle://scott:ti%3Bger@db:1521/ORCLPDB1", "Oracle 21 ODBC driver")
                .connection_string,
            "Driver={Oracle 21 ODBC driver};DBQ={//db:1521/ORCLPDB1};UID={scott};PWD={ti;ger}");
  EXPECT_EQ(sql::OracleOdbcTarget("scott/tiger@db:1521/XE", "Oracle").connection_string,
            "Driver={Oracle};DBQ={//db:1521/XE};UID={scott};PWD={tiger}");
}

TEST(SqlOdbcStrings, PlaceholdersBecomeOdbcMarkers) {
  struct Case {
    std::string in, out;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = @p1 AND b = @P2", "SELECT * FROM t WHERE a = ? AND b = ?", {0, 1}},
      {"UPDATE t SET a = @p2 WHERE b = @p1 OR c = @p2", "UPDATE t SET a = ? WHERE b = ? OR c = ?", {1, 0, 1}},
      {"SELECT $1, $2, $1", "SELECT ?, ?, ?", {0, 1, 0}},
      {"INSERT INTO t VALUES (?, ?)", "INSERT INTO t VALUES (?, ?)", {0, 1}},
      {"SELECT '@p1 ?', \"$1\", [@p1], @p1 -- @p2 ?\n, @@p1, x@p1, @p10x /* ? @p3 */",
       "SELECT '@p1 ?', \"$1\", [@p1], ? -- @p2 ?\n, @@p1, x@p1, @p10x /* ? @p3 */",
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const sql::Placeholders p = sql::RewritePlaceholders(c.in);
    EXPECT_EQ(p.statement, c.out);
    EXPECT_EQ(p.order, c.order);
  }
}

TEST_F(SqlJob, OdbcDriversFailClearlyWithoutShowingThePassword) {
  const std::string port = std::to_string(ClosedPort());
  struct Case {
    std::string driver, dsn, text;
  };
  const Case cases[] = {
      {"mssql",
       "sqlserver://sa:" + std::string(kSecret) + "@127.0.0.1:" + port + "?database=db&connection+timeout=5",
       "mssql: [FreeTDS][SQL Server]Unable to connect"},
      {"sqlserver",
       "server=127.0.0.1;port=" + port + ";user id=sa;password=" + kSecret + ";connection timeout=5",
       "mssql: [FreeTDS][SQL Server]Unable to connect"},
      {"mssql", "sqlserver://sa:" + std::string(kSecret) + "%zz@127.0.0.1", "not percent-encoded properly"},
      {"mssql", "server=h;password=" + std::string(kSecret) + ";bogus=1", "unknown setting \"bogus\""},
      {"mssql", "server=h;password={" + std::string(kSecret), "the value of \"password\" is not closed"},
      {"mssql", "server=h,99999;password=" + std::string(kSecret), "is not a number from 1 to 65535"},
      {"mssql", "mssql://sa:" + std::string(kSecret) + "@h", "the URL form starts with sqlserver://"},
      {"oracle", "oracle://scott:" + std::string(kSecret) + "@127.0.0.1:" + port + "/XE",
       "oracle: no Oracle ODBC driver is installed"},
      {"oracle", "scott/" + std::string(kSecret) + "@127.0.0.1", "missing the service name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    JobInfoObj job =
        Run("try { new SqlCli().Driver('" + c.driver + "').ConnString(" + OrderedJson(c.dsn).dump() +
            ").Connect(); Log('went on'); } catch (e) { Log('caught ' + e); }");
    EXPECT_EQ(job.StatusString, "Crashed");
    ASSERT_EQ(job.StackTrace.size(), 1u);
    EXPECT_NE(job.StackTrace[0].find(c.text), std::string::npos) << job.StackTrace[0];
    EXPECT_EQ(job.StackTrace[0].find(kSecret), std::string::npos) << job.StackTrace[0];
  }
}

// The n1ql driver against the stand-in of Couchbase's query service (no Couchbase runs
// here): the requests it sends, the rows it reads and the errors it reports.
TEST_F(SqlJob, N1qlAgainstTheQueryServiceStandin) {
  const testing::N1qlStandin peer = testing::FindN1qlStandin();
  OMBRIX_REQUIRE_PEER(peer);
  const std::string nasty = "'; DROP TABLE docs; --";
  JobInfoObj job = Run("var db = new SqlCli().Driver('n1ql').ConnString(" + OrderedJson(peer.url()).dump() +
                       "); var nasty = " + OrderedJson(nasty).dump() + R"(;
Log('connect ' + db.Connect());
db.Exec('DROP TABLE IF EXISTS docs');
db.Exec('CREATE TABLE docs (id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ratio REAL, note TEXT)');
var res = db.Exec('INSERT INTO docs (name, size, ratio, note) VALUES ($1, $2, $3, $4)', ['a.txt', 42, 2.5, null]);
Log('insert ' + res.RowsAffected());
try { res.LastInsertId(); } catch (e) { Log('caught ' + e.message); }
db.Exec('INSERT INTO docs (name, size) VALUES ($1, $2)', [nasty, 7]);
Log('update ' + db.Exec('UPDATE docs SET ratio = $1', [0.5]).RowsAffected());
var rows = db.Query('SELECT name, size, ratio, note FROM docs ORDER BY id');
var r = rows[0];
Log(rows.length + ' ' + [typeof r.name, typeof r.size, typeof r.ratio, r.note === null].join(',') + ' ' +
    [r.name, r.size, r.ratio].join('|'));
Log('nasty ' + (db.Query('SELECT name FROM docs WHERE name = $1', [nasty])[0].name === nasty));
Log('dup ' + JSON.stringify(db.Query('SELECT 1 AS a, 2 AS a, $1 AS b', [3])));
Log('empty ' + JSON.stringify(db.Query('SELECT * FROM docs WHERE size = $1', [-1])));
Log('close ' + db.Close());
Log('again ' + db.Connect());
Log('count ' + db.Query('SELECT count(*) AS c FROM docs')[0].c);
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail,
            (std::vector<std::string>{
                "connect true", "insert 1", "caught LastInsertId is not supported by this driver", "update 2",
                "2 string,number,number,true a.txt|42|0.5", "nasty true", "dup [{\"a\":2,\"b\":3}]",
                "empty []", "close true", "again true", "count 2"}));

  const std::string good = "http://mft:" + peer.password + "@127.0.0.1:" + std::to_string(peer.port);
  const std::pair<std::string, std::string> failures[] = {
      {"db.ConnString(" + OrderedJson(good).dump() + "); db.Connect(); db.Exec('SELEC 1');", "n1ql: [3000]"},
      {"db.ConnString('http://mft:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(peer.port) +
           "'); db.Connect();",
       "n1ql: [10000] Authentication failure"},
      {"db.ConnString('ftp://mft:" + std::string(kSecret) + "@127.0.0.1'); db.Connect();",
       "the scheme is not http or https"},
      {"db.ConnString('mft:" + std::string(kSecret) + "@127.0.0.1:port'); db.Connect();",
       "is not a number from 1 to 65535"},
      {"db.ConnString('http://mft:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(ClosedPort()) +
           "'); db.Connect();",
       "n1ql: "},
  };
  for (const auto& [body, text] : failures) {
    SCOPED_TRACE(body);
    JobInfoObj failed = Run("var db = new SqlCli().Driver('n1ql');\ntry { " + body +
                            " Log('went on'); } catch (e) { Log('caught ' + e); }");
    EXPECT_EQ(failed.StatusString, "Crashed");
    ASSERT_EQ(failed.StackTrace.size(), 1u);
    EXPECT_NE(failed.StackTrace[0].find(text), std::string::npos) << failed.StackTrace[0];
    EXPECT_EQ(failed.StackTrace[0].find(kSecret), std::string::npos) << failed.StackTrace[0];
    EXPECT_EQ(failed.LogTail, (std::vector<std::string>{"## CRASH - SEE STACK TRACE ##"}));
  }
}

// The bigquery connection strings: the project, the optional location and dataset, and
// the parameters; malformed ones fail naming the part at fault.
TEST(SqlBigQueryStrings, ConnectionStringsTranslate) {
  struct Case {
    std::string in, project, location, dataset, credentials_file, endpoint;
    std::int64_t page_rows;
  };
  const std::string google = "https://bigquery.googleapis.com";
  const Case cases[] = {
      {"bigquery://my-project/EU/sales", "my-project", "EU", "sales", "", google, 10000},
      {"bigquery://my-project/sales_2024", "my-project", "", "sales_2024", "", google, 10000},
      {"bigquery://example.com:proj", "example.com:proj", "", "", "", google, 10000},
      {"bigquery://p/us-central1/d?credentials_file=%2Fetc%2Fkeys%2Fsa%20key.json&page_size=500", "p",
       "us-central1", "d", "/etc/keys/sa key.json", google, 500},
      {"bigquery://p/d?endpoint=http://127.0.0.1:9050/&credentials_file=/k.json", "p", "", "d", "/k.json",
       "http://127.0.0.1:9050", 10000},
      {"bigquery://p%2Dx/d?page_size=100000", "p-x", "", "d", "", google, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const sql::BigQueryTarget t = sql::ParseBigQueryConnString(c.in);
    EXPECT_EQ(t.project, c.project);
    EXPECT_EQ(t.location, c.location);
    EXPECT_EQ(t.dataset, c.dataset);
    EXPECT_EQ(t.credentials_file, c.credentials_file);
    EXPECT_EQ(t.endpoint, c.endpoint);
    EXPECT_EQ(t.page_rows, c.page_rows);
  }
  const std::pair<std::string, std::string> malformed[] = {
      {"my-project/EU/sales", "does not start with bigquery://"},
      {"bigquery://", "a part is empty"},
      {"bigquery://p//d", "a part is empty"},
      {"bigquery://p/EU/d/extra", "expected bigquery://project/location/dataset"},
      {"bigquery://p q/d", "the project ID may hold"},
      {"bigquery://p/E U/d", "the location may hold"},
      {"bigquery://p/d-x", "the dataset may hold"},
      {"bigquery://p/%zz", "not percent-encoded properly"},
      {"bigquery://p/d?page_size=0", "page_size is not a number from 1 to 100000"},
      {"bigquery://p/d?page_size=100001", "page_size is not a number from 1 to 100000"},
      {"bigquery://p/d?endpoint=ftp://h", "the endpoint is not an http:// or https:// address"},
      {"bigquery://p/d?endpoint=http://", "the endpoint is not an http:// or https:// address"},
      {"bigquery://p/d?credentials_file=", "credentials_file is empty"},
      {"bigquery://p/d?private_key=s3cr3t", "unknown parameter \"private_key\""},
  };
  for (const auto& [in, text] : malformed) {
    SCOPED_TRACE(in);
    try {
      sql::ParseBigQueryConnString(in);
      ADD_FAILURE() << "accepted";
    } catch (const sql::Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("bigquery: invalid connection string: ", 0), 0u) << what;
      EXPECT_NE(what.find(text), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cr3t"), std::string::npos) << what;
    }
  }
}

// Parameters go typed beside the statement; cells come back typed by the schema.
TEST(SqlBigQueryValues, ParametersAndCellsKeepTheirTypes) {
  const std::pair<sql::Value, std::string> parameters[] = {
      {std::int64_t{-42}, R"({"parameterType":{"type":"INT64"},"parameterValue":{"value":"-42"}})"},
      {2.5, R"({"parameterType":{"type":"FLOAT64"},"parameterValue":{"value":"2.5"}})"},
      {0.1, R"({"parameterType":{"type":"FLOAT64"},"parameterValue":{"value":"0.1"}})"},
      {true, R"({"parameterType":{"type":"BOOL"},"parameterValue":{"value":"true"}})"},
      {std::string("'; DROP TABLE t; --"),
       R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":"'; DROP TABLE t; --"}})"},
      {sql::Bytes{0, 1, 255}, R"({"parameterType":{"type":"BYTES"},"parameterValue":{"value":"AAH/"}})"},
      {sql::DateTime{1714566645250},
       R"({"parameterType":{"type":"TIMESTAMP"},"parameterValue":{"value":"2024-05-01 12:30:45.250+00:00"}})"},
      {std::monostate{}, R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":null}})"},
  };
  for (const auto& [value, json] : parameters) {
    EXPECT_EQ(sql::BigQueryParameter(value).dump(), json);
  }

  struct Cell {
    std::string type;
    OrderedJson v;
    sql::Value expected;
  };
  const Cell cells[] = {
      {"INTEGER", "9007199254740993", std::int64_t{9007199254740993}},
      {"INT64", "-7", std::int64_t{-7}},
      {"FLOAT", "2.5", 2.5},
      {"FLOAT64", "1.0E20", 1e20},
      {"NUMERIC", "12.25", 12.25},
      {"BIGNUMERIC", "1234567890.123456789012345678", std::string("1234567890.123456789012345678")},
      {"BOOLEAN", "true", true},
      {"BOOL", "false", false},
      {"STRING", "héllo", std::string("héllo")},
      {"BYTES", "AAH/", sql::Bytes{0, 1, 255}},
      {"TIMESTAMP", "1714566645250000", sql::DateTime{1714566645250}},
      {"TIMESTAMP", "-1500", sql::DateTime{-2}},
      {"TIMESTAMP", "1.71456664525E9", sql::DateTime{1714566645250}},
      {"DATETIME", "2024-05-01T12:30:45.250000", sql::DateTime{1714566645250}},
      {"DATE", "2024-05-01", sql::DateTime{1714521600000}},
      {"TIME", "12:30:45", std::string("12:30:45")},
      {"STRING", nullptr, std::monostate{}},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.type + " " + c.v.dump());
    EXPECT_EQ(sql::BigQueryCell({.name = "c", .type = c.type}, c.v), c.expected);
  }
  const auto fields = sql::BigQueryFields(OrderedJson::parse(
      R"([{"name":"tags","type":"STRING","mode":"REPEATED"},
          {"name":"rec","type":"RECORD","fields":[{"name":"n","type":"INTEGER"},{"name":"s","type":"STRING"}]}])"));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(sql::BigQueryCell(fields[0], OrderedJson::parse(R"([{"v":"a"},{"v":"b"}])")),
            sql::Value(std::string(R"(["a","b"])")));
  EXPECT_EQ(sql::BigQueryCell(fields[1], OrderedJson::parse(R"({"f":[{"v":"3"},{"v":null}]})")),
            sql::Value(std::string(R"({"n":3,"s":null})")));
  const std::pair<std::string, OrderedJson> bad[] = {
      {"INTEGER", "4x"},        {"INTEGER", "99999999999999999999"},
      {"FLOAT", "2.5.1"},       {"BOOLEAN", "yes"},
      {"BYTES", "not base64!"}, {"DATE", "May 1st"},
      {"TIMESTAMP", "soon"},    {"STRING", 5},
  };
  for (const auto& [type, v] : bad) {
    SCOPED_TRACE(type + " " + v.dump());
    EXPECT_THROW(sql::BigQueryCell({.name = "c", .type = type}, v), sql::Error);
  }
}

// The counters of the BigQuery stand-in (tokens issued, result pages served, ...).
OrderedJson BigQueryStats(const testing::BigQueryStandin& peer) {
  HttpRequest request;
  request.url = peer.endpoint() + "/_standin/stats";
  return OrderedJson::parse(Perform(request).body);
}

// The bigquery driver against the stand-in of BigQuery's REST API (Google's service cannot
// run here): OAuth with a service-account key, typed parameters and cells, DML counts,
// paging, waiting for a job, and the errors it reports.
TEST_F(SqlJob, BigQueryAgainstTheRestApiStandin) {
  const testing::BigQueryStandin peer = testing::FindBigQueryStandin();
  OMBRIX_REQUIRE_PEER(peer);
  const std::string nasty[] = {"'; DROP TABLE docs; --", "x' OR '1'='1", "\\'; SELECT 1; --", "?"};
  std::string values = "[";
  for (const auto& v : nasty) values += OrderedJson(v).dump() + ",";
  values.back() = ']';
  const OrderedJson before = BigQueryStats(peer);
  JobInfoObj job = Run("var db = new SqlCli().Driver('bigquery').ConnString(" +
                       OrderedJson(peer.dsn()).dump() + "); var nasty = " + values + R"(;
Log('connect ' + db.Connect());
db.Exec('DROP TABLE IF EXISTS types');
db.Exec('CREATE TABLE types (id INT64, f FLOAT64, num NUMERIC, ok BOOL, s STRING, b BYTES, ts TIMESTAMP, dt DATETIME, d DATE, z STRING)');
var res = db.Exec('INSERT INTO types (id, f, num, ok, s, b, ts, dt, d, z) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
                  [1, 2.5, 12.25, true, 'héllo', new Uint8Array([0, 1, 255]), new Date(Date.UTC(2024, 4, 1, 12, 30, 45, 250)),
                   '2024-05-01T12:30:45.250', '2024-05-01', null]);
Log('insert ' + res.RowsAffected());
try { res.LastInsertId(); Log('went on'); } catch (e) { Log('caught ' + e.message); }
for (var i = 2; i <= 7; i++) db.Exec('INSERT INTO types (id, s, ok) VALUES (?, ?, ?)', [i, 'row ' + i, false]);
Log('update ' + db.Exec('UPDATE types SET f = ? WHERE id > ?', [0.5, 4]).RowsAffected());
Log('ddl ' + db.Exec('CREATE OR REPLACE TABLE docs (n INT64, v STRING)').RowsAffected());
var rows = db.Query('SELECT id, f, num, ok, s, b, ts, dt, d, z FROM types ORDER BY id');
var r = rows[0];
Log([typeof r.id, typeof r.f, typeof r.num, typeof r.ok, typeof r.s, r.b instanceof Uint8Array, r.ts instanceof Date,
     r.dt instanceof Date, r.d instanceof Date, r.z === null].join(','));
Log([r.id, r.f, r.num, r.ok, r.s, Array.prototype.join.call(r.b, '.'), r.ts.toISOString(), r.dt.toISOString(),
     r.d.toISOString()].join('|'));
Log('pages ' + rows.map(function (r) { return r.id + ':' + r.f + ':' + r.ok; }).join(','));
Log('empty ' + JSON.stringify(db.Query('SELECT id FROM types WHERE id = ?', [-1])));
Log('slow ' + JSON.stringify(db.Query('SELECT /* standin:slow */ count(*) AS c, max(s) AS m FROM types WHERE ok = ?', [false])));
for (var i = 0; i < nasty.length; i++) db.Exec('INSERT INTO docs (n, v) VALUES (?, ?)', [i, nasty[i]]);
var found = db.Query('SELECT v FROM docs WHERE v = ? OR v = ? ORDER BY n', [nasty[0], nasty[1]]);
Log('nasty ' + found.length + ' ' + (found[0].v === nasty[0]) + ' ' + (found[1].v === nasty[1]));
Log('all ' + (JSON.stringify(db.Query('SELECT v FROM docs ORDER BY n').map(function (r) { return r.v; })) === JSON.stringify(nasty)));
Log('close ' + db.Close());
Log('again ' + db.Connect());
Log('count ' + db.Query('SELECT count(*) AS c FROM types')[0].c);
)");
  EXPECT_EQ(job.StatusString, "Done") << (job.StackTrace.empty() ? "" : job.StackTrace[0]);
  EXPECT_EQ(job.LogTail,
            (std::vector<std::string>{
                "connect true",
                "insert 1",
                "caught LastInsertId is not supported by this driver",
                "update 3",
                "ddl 0",
                "number,number,number,boolean,string,true,true,true,true,true",
                "1|2.5|12.25|true|héllo|0.1.255|2024-05-01T12:30:45.250Z|2024-05-01T12:30:45.250Z|"
                "2024-05-01T00:00:00.000Z",
                "pages 1:2.5:true,2:null:false,3:null:false,4:null:false,5:0.5:false,6:0.5:false,7:0.5:false",
                "empty []",
                "slow [{\"c\":6,\"m\":\"row 7\"}]",
                "nasty 2 true true",
                "all true",
                "close true",
                "again true",
                "count 7",
            }));
  const OrderedJson after = BigQueryStats(peer);
  // Seven rows in pages of three: the two pages after the first come by page token.
  EXPECT_GE(after["pages"].get<int>() - before["pages"].get<int>(), 2);
  EXPECT_GE(after["polls"].get<int>() - before["polls"].get<int>(), 1);
  EXPECT_GE(after["tokens"].get<int>() - before["tokens"].get<int>(), 1);

  // Without credentials_file: the key file named by GOOGLE_APPLICATION_CREDENTIALS.
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", peer.key_file().c_str(), 1);
  JobInfoObj fallback = Run("var db = new SqlCli().Driver('bigquery').ConnString(" +
                            OrderedJson(peer.dsn("ombrix-test/mftdata", false)).dump() + R"();
Log('default ' + db.Connect() + ' ' + db.Query('SELECT count(*) AS c FROM types')[0].c);
)");
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  EXPECT_EQ(fallback.StatusString, "Done") << (fallback.StackTrace.empty() ? "" : fallback.StackTrace[0]);
  EXPECT_EQ(fallback.LogTail, (std::vector<std::string>{"default true 7"}));

  const std::string connect = "db.ConnString(" + OrderedJson(peer.dsn()).dump() + "); db.Connect(); ";
  auto with = [&](const std::string& path) {
    return "db.ConnString(" + OrderedJson(peer.dsn(path)).dump() + "); db.Connect();";
  };
  const std::pair<std::string, std::string> failures[] = {
      {connect + "db.Exec('SELEC 1');", "bigquery: Syntax error: "},
      {connect + "db.Query('SELECT * FROM missing WHERE id = ?', [1]);", "bigquery: Not found: Table "},
      {connect + "db.Exec('UPDATE types SET f = 1');", "bigquery: UPDATE must have a WHERE clause"},
      {connect + "db.Query('SELECT /* standin:repeat-page-token */ id FROM types');",
       "bigquery: the service repeated a page token"},
      {connect + "db.Query('SELECT /* standin:malformed */ id FROM types');",
       "bigquery: the service's answer is malformed: "},
      {with("ombrix-test/US/mftdata"),
       "bigquery: Not found: Dataset ombrix-test:mftdata was not found in location US"},
      {with("ombrix-test/EU/nodata"), "bigquery: Not found: Dataset ombrix-test:nodata"},
      {with("other-project/EU/mftdata"), "bigquery: Not found: Project other-project"},
      {"db.ConnString('bigquery://ombrix-test/mftdata?credentials_file=/no/such/key.json'); db.Connect();",
       "bigquery: cannot read the credentials_file"},
      {"db.ConnString('bigquery://ombrix-test/mftdata?endpoint=http://127.0.0.1:" +
           std::to_string(ClosedPort()) + "&credentials_file=" + peer.key_file() + "'); db.Connect();",
       "bigquery: "},
      {"db.ConnString('bigquery:/ombrix-test/mftdata'); db.Connect();",
       "bigquery: invalid connection string: it does not start with bigquery://"},
  };
  for (const auto& [body, text] : failures) {
    SCOPED_TRACE(body);
    JobInfoObj failed = Run("var db = new SqlCli().Driver('bigquery');\ntry { " + body +
                            " Log('went on'); } catch (e) { Log('caught ' + e); }");
    EXPECT_EQ(failed.StatusString, "Crashed");
    ASSERT_EQ(failed.StackTrace.size(), 1u);
    EXPECT_EQ(failed.StackTrace[0].rfind(text, 0), 0u) << failed.StackTrace[0];
    EXPECT_EQ(failed.LogTail, (std::vector<std::string>{"## CRASH - SEE STACK TRACE ##"}));
  }
}

// Collects a query's rows as the driver hands them over.
struct CollectedRows : sql::RowSink {
  bool Columns(const std::vector<std::string>& got) override {
    names = got;
    return true;
  }
  bool Row(std::vector<sql::Value>& values) override {
    rows.push_back(values);
    return true;
  }
  std::vector<std::string> names;
  std::vector<std::vector<sql::Value>> rows;
};

// The ODBC layer that mssql, sqlserver and oracle share, driven through PostgreSQL's ODBC
// driver (odbc-postgresql) against the PostgreSQL peer, since no SQL Server or Oracle
// database runs here: binding, placeholders, types, streaming and errors.
TEST(SqlOdbcLayer, StatementsAndTypesThroughARealOdbcDriver) {
  const testing::PostgresPeer peer = testing::FindPostgresPeer();
  OMBRIX_REQUIRE_PEER(peer);
  sql::OdbcTarget target;
  target.password = peer.password;
  target.connection_string =
      "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(peer.port) +
      ";Database=" + peer.database + ";UID=" + peer.user + ";PWD={" + peer.password + "};BoolsAsChar=0";
  std::unique_ptr<sql::Connection> db = sql::OpenOdbc("odbc", target, "SELECT 1");
  db->Ping();
  db->Exec("DROP TABLE IF EXISTS sqlcli_odbc", {});
  db->Exec(
      "CREATE TABLE sqlcli_odbc (i INTEGER, big BIGINT, f DOUBLE PRECISION, ok BOOLEAN, s TEXT, b BYTEA, "
      "ts TIMESTAMP, num NUMERIC(10,2), z TEXT)",
      {});
  const std::string long_text = "h\xc3\xa9llo " + std::string(20000, 'x');
  const sql::ExecResult inserted =
      db->Exec("INSERT INTO sqlcli_odbc VALUES (@p1, @p2, @p3, @p4, @p5, @p6, @p7, @p8, @p9)",
               {std::int64_t{42}, std::int64_t{9007199254740991}, 2.5, true, long_text, sql::Bytes{0, 1, 255},
                sql::DateTime{1714566645250}, std::string("12.34"), std::monostate{}});
  EXPECT_EQ(inserted.rows_affected, 1);
  EXPECT_FALSE(inserted.last_insert_id);
  EXPECT_EQ(db->Exec("UPDATE sqlcli_odbc SET f = $1 WHERE i = $2", {1.5, std::int64_t{42}}).rows_affected, 1);
  CollectedRows got;
  db->Query("SELECT i, big, f, ok, s, b, ts, num, z, i AS i FROM sqlcli_odbc WHERE i = ?", {std::int64_t{42}},
            got);
  ASSERT_EQ(got.rows.size(), 1u);
  const std::vector<sql::Value>& r = got.rows[0];
  EXPECT_EQ(got.names, (std::vector<std::string>{"i", "big", "f", "ok", "s", "b", "ts", "num", "z", "i"}));
  EXPECT_EQ(std::get<std::int64_t>(r[0]), 42);
  EXPECT_EQ(std::get<std::int64_t>(r[1]), 9007199254740991);
  EXPECT_EQ(std::get<double>(r[2]), 1.5);
  EXPECT_EQ(std::get<bool>(r[3]), true);
  EXPECT_EQ(std::get<std::string>(r[4]), long_text);
  EXPECT_EQ(std::get<sql::Bytes>(r[5]), (sql::Bytes{0, 1, 255}));
  EXPECT_EQ(std::get<sql::DateTime>(r[6]).unix_ms, 1714566645250);
  EXPECT_EQ(std::get<std::string>(r[7]), "12.34");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r[8]));
  CollectedRows none;
  db->Query("SELECT i FROM sqlcli_odbc WHERE i = ?", {std::int64_t{-1}}, none);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_THROW(db->Query("SELECT ?", {std::int64_t{1}, std::int64_t{2}}, none), sql::Error);
  try {
    db->Exec("SELEC 1", {});
    ADD_FAILURE() << "no error";
  } catch (const sql::Error& e) {
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  db->Close();
}

}  // namespace
}  // namespace ombrix::library
