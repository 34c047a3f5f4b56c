// SqlCli through real script jobs (the job procedure, its crash path included) on real
// SQLite database files.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "library/library.h"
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

}  // namespace
}  // namespace ombrix::library
