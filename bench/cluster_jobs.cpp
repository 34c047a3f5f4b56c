// Cluster throughput and cross-node halts, run by bench/cluster_jobs.sh against running
// nodes:
//   cluster_jobs jobs URL[,URL...] CA_FILE TOKEN WORK_FOLDER JOBS POSTERS
//     POSTERS keep-alive posters spread over the nodes' URLs start JOBS trivial FILE
//     jobs; prints jobs run to Done per second (until the gauges show no unended job,
//     every job checked Done).
//   cluster_jobs halt RUN_URL HALT_URL CA_FILE TOKEN WORK_FOLDER ROUNDS
//     ROUNDS times: a Sleep job started on RUN_URL's node (which has a free worker, so
//     runs it), then DELETE sent to HALT_URL; the time until the job no longer shows
//     Running, p50/p99/max.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench/service_client.h"

using namespace ombrix;
using namespace ombrix::bench;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

int Jobs(const std::vector<Service>& nodes, const std::string& work, int jobs, int posters) {
  std::string file = work + "/trivial.js";
  WriteFile(file, "var x = 1;\n");
  HttpSession session;
  auto done_count = [&] {
    return nodes[0].Call(session, "GET", "/v1/adm/jobs?minstatus=100&maxstatus=100").size();
  };
  std::size_t done_before = done_count();
  std::atomic<int> next{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      HttpSession poster;
      const Service& node = nodes[static_cast<std::size_t>(p) % nodes.size()];
      while (next.fetch_add(1) < jobs) node.StartFileJob(poster, file);
    });
  }
  for (auto& t : threads) t.join();
  while (nodes[0].Call(session, "GET", "/v1/adm/gauges").at("runningJobs").get<int>() > 0) {
    std::this_thread::sleep_for(1ms);
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::size_t done = done_count() - done_before;
  if (done != static_cast<std::size_t>(jobs)) {
    std::cerr << "error: " << done << " of " << jobs << " jobs ended Done\n";
    return 1;
  }
  std::printf("%-44s %10.0f   (%d jobs, %d posters, %zu node(s))\n", "jobs run to Done per second",
              jobs / seconds, jobs, posters, nodes.size());
  return 0;
}

int Halts(const Service& run_on, const Service& halt_through, const std::string& work, int rounds) {
  std::string file = work + "/sleep.js";
  WriteFile(file, "Sleep(600000);\n");
  HttpSession run_session, halt_session;
  std::vector<double> latencies;
  for (int i = 0; i < rounds; ++i) {
    std::string id = run_on.StartFileJob(run_session, file);
    auto status = [&] {
      return halt_through.Call(halt_session, "GET", "/v1/adm/jobs/" + id).at("jobStatus").get<int>();
    };
    for (auto until = SteadyClock::now() + 10s; status() != 2;) {
      if (SteadyClock::now() > until) throw std::runtime_error("job " + id + " never ran");
    }
    std::this_thread::sleep_for(20ms);
    auto asked = SteadyClock::now();
    halt_through.Call(halt_session, "DELETE", "/v1/adm/jobs/" + id);
    while (status() == 2) {
    }
    latencies.push_back(Milliseconds(SteadyClock::now() - asked));
  }
  std::printf(
      "%-44s %8.2f %8.2f %8.2f ms (p50 p99 max, %d halts)\n",
      run_on.base == halt_through.base ? "halt sent to the job's own node" : "halt sent to the other node",
      Percentile(latencies, 50), Percentile(latencies, 99), Percentile(latencies, 100), rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "jobs" && argc == 8) {
    std::vector<Service> nodes;
    for (const std::string& url : Split(argv[2])) nodes.push_back({url, argv[3], argv[4]});
    std::filesystem::create_directories(argv[5]);
    return Jobs(nodes, argv[5], std::max(1, std::atoi(argv[6])), std::max(1, std::atoi(argv[7])));
  }
  if (mode == "halt" && argc == 8) {
    std::filesystem::create_directories(argv[6]);
    return Halts({argv[2], argv[4], argv[5]}, {argv[3], argv[4], argv[5]}, argv[6],
                 std::max(1, std::atoi(argv[7])));
  }
  std::cerr << "usage: cluster_jobs jobs URL[,URL...] CA_FILE TOKEN WORK_FOLDER JOBS POSTERS\n"
               "       cluster_jobs halt RUN_URL HALT_URL CA_FILE TOKEN WORK_FOLDER ROUNDS\n";
  return 2;
}
