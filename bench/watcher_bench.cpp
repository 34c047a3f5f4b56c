// The two watchers on one folder of many files (100,000 by default): FsWatcher, which the
// kernel tells of changes (inotify), against a RemoteWatcher that polls the same folder
// through the local-folder member of tests/remote (a remote file client whose "server" is
// the local disk, so the figures show the watcher and the listing, not a network).
//
// Two figures per watcher:
//   latency   time from a new file's creation to its CREATE in Events(), with a loop that
//             calls Events() back to back (no pause): the watcher's own delay. A script
//             that sleeps P between polls adds P/2 on average to both.
//   idle CPU  processor time of the whole process (every thread) while nothing changes and
//             the loop polls once a second as scripts do (Events(); Sleep(1000)),
//             measured over IDLE_SECONDS and scaled to one minute.
//
// Usage: build/bench/watcher_bench [FILES] [SAMPLES] [IDLE_SECONDS]   (100000 20 30)
// The folder lives below ${TMPDIR:-/tmp} and is removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/program_log.h"
#include "library/fs_watcher.h"
#include "library/remote_watcher.h"
#include "local_folder_member.h"
#include "script/job_context.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class DiscardingLog final : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson&) override {}
};

// A registered job as library calls see it; its log tail and counters are kept as in a
// real job, program-log records are discarded.
class BenchJob final : public script::JobContext {
 public:
  BenchJob() {
    JobInfoObj record;
    record.JobID = id_;
    record.SetStatus(JobStatus::Running);
    process_.jobs.Set(record);
  }
  std::string CurrentJobID() const override { return id_; }
  const std::string& BoundJobID() const override { return id_; }
  bool ConsoleFeedback() const override { return false; }
  void SetLastError(const std::string& text) override { last_error = text; }
  ProgramLog& Log() override { return log_; }
  ProcessState& Process() override { return process_; }
  const RecordStore* Store() const override { return nullptr; }
  std::string last_error;

 private:
  std::string id_ = "BENCHJOB";
  DiscardingLog log_;
  ProcessState process_;
};

void Touch(const fs::path& file) {
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using Poll = std::function<std::vector<library::Notification>()>;

// Milliseconds from each new file's creation to its CREATE in `poll`'s result.
// `named` (the watcher) prefixes the new files' names: each watcher sees files of its own.
std::vector<double> Latencies(const fs::path& folder, const std::string& prefix, const std::string& named,
                              int samples, const Poll& poll) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const std::string name = named + "-new-" + std::to_string(i);
    const std::string wanted = prefix + name;
    auto start = Clock::now();
    Touch(folder / name);
    bool seen = false;
    while (!seen && Clock::now() - start < std::chrono::seconds(60)) {
      for (const library::Notification& n : poll())
        seen = seen || (n.Event == "CREATE" && n.Object == wanted);
    }
    if (!seen) std::fprintf(stderr, "%s: %s not reported within 60 s\n", named.c_str(), wanted.c_str());
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poll();  // what else the creation gave (a CHMOD, say) is not the next sample's
  }
  std::sort(out.begin(), out.end());
  return out;
}

double IdleCpuPerMinute(int seconds, const Poll& poll) {
  double before = CpuSeconds();
  for (int i = 0; i < seconds; ++i) {
    poll();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return (CpuSeconds() - before) / seconds * 60;
}

void Row(const char* watcher, const std::vector<double>& ms, double cpu) {
  std::printf("%-36s %10.2f %10.2f %10.2f %14.3f\n", watcher, ms.front(), ms[ms.size() / 2], ms.back(), cpu);
}

int Main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 30;
  if (files < 0 || samples < 1 || idle < 1) {
    std::fprintf(stderr, "usage: %s [FILES] [SAMPLES] [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("ombrix-watcher-bench-" + std::to_string(getpid()));
  fs::path folder = root / "watched";
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) Touch(folder / ("file-" + std::to_string(i) + ".dat"));
  std::printf("folder of %d files, %d samples, idle CPU over %d s (1 poll per second)\n\n", files, samples,
              idle);
  std::printf("%-36s %10s %10s %10s %14s\n", "watcher", "min ms", "median ms", "max ms", "idle CPU s/min");

  BenchJob job;
  {
    auto watcher = library::FsWatcher::Open(job);
    if (!watcher || watcher->WatchDir(folder.string(), false) != library::FsWatcher::Added::Yes) {
      std::fprintf(stderr, "cannot watch %s\n", folder.c_str());
      return 1;
    }
    watcher->Start(library::WatchSettings{});
    Poll poll = [&] { return watcher->Events(job, 0); };
    auto ms = Latencies(folder, folder.string() + "/", "FsWatcher", samples, poll);
    Row("FsWatcher (inotify)", ms, IdleCpuPerMinute(idle, poll));
  }
  {
    testing::LocalFolderClient client(job);
    client.Root = folder.string();
    client.Connect(job);
    library::RemoteWatcher watcher(client);
    library::RemoteWatchSettings settings;
    watcher.WatchDir("/", false);
    auto start = Clock::now();
    watcher.Start(job, settings);
    double listing = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Poll poll = [&] { return watcher.Events(job, settings); };
    auto ms = Latencies(folder, "/", "RemoteWatcher", samples, poll);
    Row("RemoteWatcher (polling, local folder)", ms, IdleCpuPerMinute(idle, poll));
    std::printf("\none listing of the folder (Start): %.1f ms\n", listing);
  }
  if (!job.last_error.empty()) std::printf("LastError: %s\n", job.last_error.c_str());
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) { return ombrix::Main(argc, argv); }
