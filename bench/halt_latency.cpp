// Halt latency, run by bench/halt_latency.sh against a running service:
//   halt_latency BASE_URL CA_FILE TOKEN WORK_FOLDER ROUNDS
// For each waiting state (script code, Sleep, a program started with Run) it starts a
// FILE job, waits until the job is Running and inside its wait, sends DELETE
// /v1/adm/jobs/ID and polls GET /v1/adm/jobs/ID until the record leaves Running, over
// one keep-alive connection; prints p50/p99/max of that time per state, and of the
// DELETE's own round trip within it. The reference
// is the same halt in-process: the job runner on a thread of this program, the halt
// stored in its registry, the time until its record leaves Running. BASE_URL "-" runs
// the references alone.
#include <filesystem>
#include <iostream>
#include <thread>

#include "bench/service_client.h"
#include "core/process_state.h"
#include "library/library.h"
#include "script/interpreter.h"
#include "script/job_runner.h"

using namespace ombrix;
using namespace ombrix::bench;
using namespace std::chrono_literals;

namespace {

struct State {
  const char* name;
  const char* source;
};
const State kStates[] = {
    {"script code", "while (true) {}\n"},
    {"Sleep", "Sleep(600000);\n"},
    {"Run (child process)", "Run('sleep 600');\n"},
};
// Time given to a Running job to reach its wait (Sleep, the program's start).
constexpr auto kSettle = 20ms;

void Report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s %8.2f %8.2f %8.2f\n", what, Percentile(ms, 50), Percentile(ms, 99), Percentile(ms, 100));
}

std::vector<double> ThroughService(const Service& service, const std::string& file, int rounds,
                                   std::vector<double>& answers) {
  HttpSession session;
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    std::string id = service.StartFileJob(session, file);
    auto status = [&] {
      return service.Call(session, "GET", "/v1/adm/jobs/" + id).at("jobStatus").get<int>();
    };
    for (auto until = SteadyClock::now() + 10s; status() != 2;) {
      if (SteadyClock::now() > until) throw std::runtime_error("job " + id + " never ran");
    }
    std::this_thread::sleep_for(kSettle);
    auto asked = SteadyClock::now();
    service.Call(session, "DELETE", "/v1/adm/jobs/" + id);
    answers.push_back(Milliseconds(SteadyClock::now() - asked));
    while (status() == 2) {
    }
    out.push_back(Milliseconds(SteadyClock::now() - asked));
  }
  return out;
}

std::vector<double> InProcess(const std::string& file, const std::string& work, int rounds) {
  ProcessState process;
  DiscardLog log;
  script::JobEnvironment env{.process = process,
                             .log = log,
                             .config = ConfigDir{std::filesystem::path(work) / "reference"},
                             .install_library = library::InstallLibrary};
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    std::string id = "REF" + std::to_string(i);
    script::FileRunner task{file, {}, id};
    std::thread job([&] { task.Run(env); });
    auto status = [&] {
      auto r = process.jobs.Get(id);
      return r ? r->Status : -1;
    };
    while (status() != 2) std::this_thread::sleep_for(20us);
    std::this_thread::sleep_for(kSettle);
    auto asked = SteadyClock::now();
    process.halts.Store(id);
    while (status() == 2) std::this_thread::sleep_for(20us);
    out.push_back(Milliseconds(SteadyClock::now() - asked));
    job.join();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: halt_latency BASE_URL CA_FILE TOKEN WORK_FOLDER ROUNDS\n";
    return 2;
  }
  Service service{argv[1], argv[2], argv[3]};
  std::string work = argv[4];
  int rounds = std::max(1, std::atoi(argv[5]));
  std::filesystem::create_directories(work);
  script::InitEngine();
  std::printf("%d halts per state; milliseconds from the halt request until the record leaves Running\n\n",
              rounds);
  std::printf("%-44s %8s %8s %8s\n", "waiting in", "p50", "p99", "max");
  int n = 0;
  for (const State& state : kStates) {
    std::string file = work + "/halt" + std::to_string(++n) + ".js";
    WriteFile(file, state.source);
    if (service.base != "-") {  // "-": the references alone (for profiling the job runner)
      std::vector<double> answers;
      Report((std::string(state.name) + ", DELETE over HTTPS").c_str(),
             ThroughService(service, file, rounds, answers));
      Report("  of which the DELETE's own answer", answers);
    }
    Report((std::string(state.name) + ", in-process (reference)").c_str(), InProcess(file, work, rounds));
  }
  script::ShutdownEngine();
  return 0;
}
