// Jobs per second, run by bench/jobs_per_second.sh against a running service:
//   jobs_per_second BASE_URL CA_FILE TOKEN WORK_FOLDER JOBS POSTERS
// POSTERS threads, each on its own keep-alive connection, start JOBS trivial FILE jobs
// with POST /v1/adm/jobs; a reader meanwhile alternates GET /v1/adm/jobs?maxstatus=2
// (the live jobs) and GET /v1/adm/jobs (every record). The figure is JOBS divided by
// the time from the first post until the gauges show no unended job, with every job
// checked Done; then the list reads' p50/p99. The reference is the job context alone:
// a trivial job's interpreter with the whole function library, set up, run and ended in
// process on one thread, which keeps its engine context from job to job as a runner
// does.
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench/service_client.h"
#include "core/process_state.h"
#include "library/library.h"
#include "script/binding.h"
#include "script/globals.h"
#include "script/interpreter.h"

using namespace ombrix;
using namespace ombrix::bench;
using namespace std::chrono_literals;

namespace {

double ContextsPerSecond(int count) {
  ProcessState process;
  DiscardLog log;
  double per_second = 0;
  std::thread([&] {
    auto start = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
      script::Interpreter interpreter({.job_id = "CONTEXT"}, process, log);
      interpreter.Prepare([](script::Binder& bind) {
        script::InstallGlobals(bind);
        library::InstallLibrary(bind);
      });
      interpreter.Run("trivial.js", "var x = 1;\n");
    }
    per_second = count / std::chrono::duration<double>(SteadyClock::now() - start).count();
  }).join();
  return per_second;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: jobs_per_second BASE_URL CA_FILE TOKEN WORK_FOLDER JOBS POSTERS\n";
    return 2;
  }
  Service service{argv[1], argv[2], argv[3]};
  std::string work = argv[4];
  int jobs = std::max(1, std::atoi(argv[5]));
  int posters = std::max(1, std::atoi(argv[6]));
  std::filesystem::create_directories(work);
  std::string file = work + "/trivial.js";
  WriteFile(file, "var x = 1;\n");

  script::InitEngine();
  double contexts = ContextsPerSecond(200);
  script::ShutdownEngine();

  std::atomic<int> next{0};
  std::atomic<bool> posting{true};
  std::vector<double> live_reads, full_reads;
  // The reader's connection is open (TLS and all) before the posting starts, as an
  // operator's keep-alive monitor would be.
  std::promise<void> reader_ready;
  std::thread reader([&] {
    HttpSession session;
    service.Call(session, "GET", "/v1/adm/jobs?maxstatus=2");
    reader_ready.set_value();
    for (bool live = true; posting.load(); live = !live) {
      auto t = SteadyClock::now();
      service.Call(session, "GET", live ? "/v1/adm/jobs?maxstatus=2" : "/v1/adm/jobs");
      (live ? live_reads : full_reads).push_back(Milliseconds(SteadyClock::now() - t));
      std::this_thread::sleep_for(5ms);
    }
  });
  reader_ready.get_future().wait();
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&] {
      HttpSession session;
      while (next.fetch_add(1) < jobs) service.StartFileJob(session, file);
    });
  }
  for (auto& t : threads) t.join();
  HttpSession session;
  while (service.Call(session, "GET", "/v1/adm/gauges").at("runningJobs").get<int>() > 0) {
    std::this_thread::sleep_for(1ms);
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  posting = false;
  reader.join();
  std::size_t done = service.Call(session, "GET", "/v1/adm/jobs?minstatus=100&maxstatus=100").size();
  if (done != static_cast<std::size_t>(jobs)) {
    std::cerr << "error: " << done << " of " << jobs << " jobs ended Done\n";
    return 1;
  }
  std::printf("%d trivial FILE jobs from %d keep-alive posters\n\n", jobs, posters);
  std::printf("%-44s %10.0f\n", "jobs run to Done per second", jobs / seconds);
  std::printf("%-44s %10.0f\n", "job contexts per second, alone (reference)", contexts);
  std::printf("%-44s %10.2f ms\n", "job context alone, each (reference)", 1000.0 / contexts);
  std::printf("%-44s %10.2f / %.2f ms (%zu reads)\n", "live list (maxstatus=2) p50 / p99",
              Percentile(live_reads, 50), Percentile(live_reads, 99), live_reads.size());
  std::printf("%-44s %10.2f / %.2f ms (%zu reads)\n", "full list p50 / p99", Percentile(full_reads, 50),
              Percentile(full_reads, 99), full_reads.size());
  return 0;
}
