// Two real service nodes on one PostgreSQL database (the peer of tests/peers), each
// with a configuration directory of its own, called over TLS: jobs, lists, halts, cron,
// tokens and a node killed under load.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "support/background_process.h"
#include "support/cluster_schema.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One node: `ombrix serve` with its own configuration directory in the cluster.
class Node {
 public:
  Node(const std::string& cluster, const std::string& cert, const std::string& key, int runners) {
    port_ = testing::FreeLoopbackPort();
    ::setenv("XDG_CONFIG_DIRS", (root_.path() / "xdg").c_str(), 1);
    process_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{testing::OmbrixBinary(), "serve", "--port", std::to_string(port_),
                                 "--runners", std::to_string(runners), "--cert", cert, "--key", key,
                                 "--cluster", cluster, "--clustertimeout", "2", "--ratelim", "100000"},
        root_.path());
    ready_ = testing::WaitForPort(port_);
    cert_ = cert;
  }
  bool ready() const { return ready_; }
  void Kill9() { process_->Kill(SIGKILL); }

  HttpResponse Call(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                    const std::string& body = {}) const {
    return Perform({.method = method,
                    .url = "https://127.0.0.1:" + std::to_string(port_) + path,
                    .headers = headers,
                    .body = body,
                    .ca_file = cert_});
  }
  Json Get(const std::string& path, const HttpHeaders& auth) const {
    HttpResponse r = Call("GET", path, auth);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  std::string PostJob(const HttpHeaders& auth, const std::string& script) const {
    HttpResponse r =
        Call("POST", "/v1/adm/jobs", auth, R"({"jobType":"SCRIPT","scriptId":")" + script + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? Json::parse(r.body).value("jobID", "") : "";
  }

 private:
  testing::TempDir root_;
  int port_ = 0;
  bool ready_ = false;
  std::string cert_;
  std::unique_ptr<testing::BackgroundProcess> process_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(peer_);
    schema_ = std::make_unique<testing::ClusterSchema>(peer_);
    auto made = testing::RunProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", Key(), "-out", Cert()},
        certs_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  std::string Cert() const { return (certs_.path() / "server.crt").string(); }
  std::string Key() const { return (certs_.path() / "server.key").string(); }
  std::unique_ptr<Node> StartNode(int runners) {
    auto node = std::make_unique<Node>(schema_->conninfo(), Cert(), Key(), runners);
    EXPECT_TRUE(node->ready());
    return node;
  }

  // Initialises the cluster through `node` and logs in there.
  static HttpHeaders InitAndLogin(const Node& node) {
    HttpResponse init = node.Call("POST", "/init", {}, R"({"user":"admin","pass":"pw"})");
    EXPECT_EQ(init.status, 200) << init.body;
    HttpResponse r = node.Call("GET", "/login", {{"Authorization", "Basic YWRtaW46cHc="}});  // admin:pw
    EXPECT_EQ(r.status, 200) << r.body;
    return {{"Authorization", "Bearer " + (r.status == 200 ? Json::parse(r.body).value("token", "") : "")}};
  }
  static std::string StoreScript(const Node& node, const HttpHeaders& admin, const std::string& code) {
    OrderedJson body = {{"id", ""}, {"scriptType", 0}, {"description", "cluster"}, {"scriptCode", code}};
    HttpResponse r = node.Call("POST", "/v1/adm/scripts", admin, ToJsonText(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? Json::parse(r.body)["script"]["id"].get<std::string>() : "";
  }
  // Polls until `done` holds or `limit` passes.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Job ID -> node of every job in the list of `node`.
  static std::map<std::string, std::string> NodesOfJobs(const Node& node, const HttpHeaders& auth) {
    std::map<std::string, std::string> out;
    for (const Json& job : node.Get("/v1/adm/jobs", auth)) out[job["jobID"]] = job.value("node", "");
    return out;
  }
  static std::string StatusOf(const Node& node, const HttpHeaders& auth, const std::string& id) {
    return node.Get("/v1/adm/jobs/" + id, auth).value("jobStatusString", "");
  }

  testing::PostgresPeer peer_ = testing::FindPostgresPeer();
  std::unique_ptr<testing::ClusterSchema> schema_;
  testing::TempDir certs_;
};

// A full node hands its jobs to the other; both list the same jobs, each with its node;
// records, scripts and tokens made on one node work on the other.
TEST_F(ClusterTest, JobsRunWhereWorkersAreFreeAndListsAgree) {
  auto a = StartNode(1);
  auto b = StartNode(2);
  HttpHeaders admin = InitAndLogin(*a);
  std::string script = StoreScript(*a, admin, "Sleep(1500)");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(a->PostJob(admin, script));

  ASSERT_TRUE(WaitUntil([&] {
    auto on = NodesOfJobs(*b, admin);
    return on.size() == 3 && std::all_of(on.begin(), on.end(), [](auto& j) { return !j.second.empty(); });
  }));
  std::map<std::string, std::string> seen_by_a = NodesOfJobs(*a, admin);
  std::map<std::string, std::string> seen_by_b = NodesOfJobs(*b, admin);
  EXPECT_EQ(seen_by_a, seen_by_b);
  std::map<std::string, int> per_node;
  for (const auto& [id, node] : seen_by_a) ++per_node[node];
  ASSERT_EQ(per_node.size(), 2u) << "A has one worker: two of the three jobs run on B";
  EXPECT_EQ(per_node.begin()->second + std::next(per_node.begin())->second, 3);
  EXPECT_TRUE(per_node.begin()->second == 1 || per_node.begin()->second == 2);

  for (const std::string& id : ids) {
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(*b, admin, id) == "Done"; })) << id;
  }
  Json gauges = b->Get("/v1/adm/gauges", admin);
  EXPECT_EQ(gauges.value("maxJobs", 0), 3);
  EXPECT_EQ(gauges.value("runningJobs", -1), 0);
}

// A halt sent to A stops a job that runs on B; a logout on A ends the token on B.
TEST_F(ClusterTest, HaltsAndLogoutsReachTheOtherNode) {
  auto a = StartNode(1);
  auto b = StartNode(1);
  HttpHeaders admin = InitAndLogin(*a);
  std::string script = StoreScript(*a, admin, "Sleep(60000)");
  std::string first = a->PostJob(admin, script);
  std::string second = a->PostJob(admin, script);
  ASSERT_TRUE(WaitUntil(
      [&] { return StatusOf(*a, admin, first) == "Running" && StatusOf(*a, admin, second) == "Running"; }));
  // A had a free worker for the first job only: the second runs on B.
  std::map<std::string, std::string> nodes = NodesOfJobs(*a, admin);
  ASSERT_NE(nodes[first], nodes[second]);

  ASSERT_EQ(a->Call("DELETE", "/v1/adm/jobs/" + second, admin).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(*a, admin, second) == "Halted"; }, 5s));
  EXPECT_EQ(StatusOf(*b, admin, first), "Running");
  ASSERT_EQ(b->Call("DELETE", "/v1/adm/jobs/" + first, admin).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(*b, admin, first) == "Halted"; }, 5s));
  EXPECT_EQ(a->Call("DELETE", "/v1/adm/jobs/no-such-job", admin).status, 404);

  EXPECT_EQ(b->Call("GET", "/v1/adm/jobs", admin).status, 200);
  ASSERT_EQ(a->Call("GET", "/logout", admin).status, 200);
  EXPECT_EQ(b->Call("GET", "/v1/adm/jobs", admin).status, 401);
}

// Both nodes schedule an entry made on B; each activation runs one job in the cluster.
TEST_F(ClusterTest, CronActivationsFireOnceInTheCluster) {
  auto a = StartNode(2);
  auto b = StartNode(2);
  HttpHeaders admin = InitAndLogin(*a);
  std::string script = StoreScript(*b, admin, "1");
  HttpResponse made =
      b->Call("POST", "/v1/adm/cronjobs", admin,
              R"({"ID":"tick","cronDef":"@every 1s","jobType":"SCRIPT","scriptId":")" + script + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4500ms);
  ASSERT_EQ(b->Call("DELETE", "/v1/adm/cronjobs/tick", admin).status, 200);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

  std::set<std::string> cron_jobs;
  std::set<std::string> nodes;
  for (const Json& job : a->Get("/v1/adm/jobs", admin)) {
    if (job.value("runBy", "") != "cron") continue;
    cron_jobs.insert(job.value("jobID", ""));
    nodes.insert(job.value("node", ""));
  }
  // Once per activation: one job a second at most (twice as many if both nodes fired).
  EXPECT_GE(cron_jobs.size(), 3u);
  EXPECT_LE(cron_jobs.size(), static_cast<std::size_t>(seconds) + 1);
}

// A node killed during a load of 1,000 jobs loses none: every job ends Done, or
// Crashed when the killed node was running it.
TEST_F(ClusterTest, AKilledNodeLosesNoJob) {
  auto a = StartNode(4);
  auto b = StartNode(4);
  HttpHeaders admin = InitAndLogin(*a);
  std::string script = StoreScript(*a, admin, "Sleep(20)");
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back((i % 2 == 0 ? *a : *b).PostJob(admin, script));
    ASSERT_FALSE(ids.back().empty());
  }
  b->Kill9();

  std::map<std::string, std::string> status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status.clear();
        for (const Json& job : a->Get("/v1/adm/jobs", admin)) status[job["jobID"]] = job["jobStatusString"];
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          return status[id] == "Done" || status[id] == "Crashed" || status[id] == "Halted" ||
                 status[id] == "Failed";
        });
      },
      60s));
  int done = 0, crashed = 0;
  for (const std::string& id : ids) {
    EXPECT_TRUE(status[id] == "Done" || status[id] == "Crashed") << id << ": " << status[id];
    done += status[id] == "Done";
    crashed += status[id] == "Crashed";
  }
  EXPECT_EQ(done + crashed, 1000);
  EXPECT_LE(crashed, 4) << "only the jobs B was running when killed may crash";
}

}  // namespace
}  // namespace ombrix::e2e
