// The dashboard gauges and the version information.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "api/job_handlers.h"
#include "core/rate_counter.h"
#include "core/semver.h"

namespace ombrix::api {
namespace {

// Answers the dashboard's gauge and version requests. For the gauges, texts read from /proc pass
// through small parsers into one sample, which a mutex-guarded sampler shares between requests,
// while transfer totals and job counts are read anew each time. Processor load needs two readings
// of /proc/stat, so the sampler keeps the previous text. A /proc file that cannot be opened reads
// as an empty text, which the parsers turn into zeros, so a missing figure does not fail the
// request.
std::string ReadProcFile(const char* name) {
  std::ifstream in(name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The per-processor lines ("cpu0", "cpu1", ...) of a /proc/stat text, by number.
std::map<int, CpuTimes> PerProcessor(const std::string& stat) {
  std::map<int, CpuTimes> out;
  std::istringstream lines(stat);
  for (std::string line; std::getline(lines, line);) {
    // Requiring a digit after "cpu" leaves out the summary line, whose first figure would
    // otherwise be taken for a processor number.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int number = 0;
    fields >> number;
    // user nice system idle iowait irq softirq steal; guest time is part of user time.
    std::uint64_t value[8] = {};
    int read = 0;
    while (read < 8 && fields >> value[read]) ++read;
    if (read < 4) continue;
    CpuTimes t;
    for (int i = 0; i < read; ++i) t.total += value[i];
    // Busy is what remains after idle and iowait: the figures 10 0 5 80 5 give total 100 and busy
    // 15. A line of four figures has no iowait to subtract.
    t.busy = t.total - value[3] - (read > 4 ? value[4] : 0);
    out[number] = t;
  }
  return out;
}

// A figure of /proc/meminfo in bytes, or 0.
std::uint64_t MemInfoBytes(const std::string& meminfo, std::string_view name) {
  std::istringstream lines(meminfo);
  for (std::string line; std::getline(lines, line);) {
    // The colon must follow the name directly, so a longer name that starts the same is passed
    // over.
    if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() || line[name.size()] != ':')
      continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return 0;
}

// Resident memory of this process in bytes, or 0.
std::uint64_t ProcessMemory() {
  std::istringstream statm(ReadProcFile("/proc/self/statm"));
  std::uint64_t size = 0, resident = 0;
  // The first two figures of statm are the total size and the resident part, both in pages: 500
  // resident pages of 4096 bytes make 2048000.
  if (!(statm >> size >> resident)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

int DigitsOfIntegerPart(double value) {
  int digits = 1;
  for (double v = value; v >= 10; v /= 10) ++digits;
  return digits;
}

// The figures of the system and of this process that the gauges show. Reading them
// costs a handful of /proc files, more than the rest of a gauges request, so a sample
// serves every request for kSampleEvery; the processor load is then the load over the
// time between two samples, never over a few microseconds of a busy dashboard.
struct SystemSample {
  std::uint64_t process_memory = 0;
  std::uint64_t total_memory = 0;
  std::uint64_t free_memory = 0;
  double cpu = 0;
};

class SystemSampler {
 public:
  static constexpr std::chrono::milliseconds kSampleEvery{250};

  SystemSample Get() {
    // Held while the files are read, so requests that arrive together wait for one sample instead
    // of each taking their own.
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (taken_ && now - *taken_ < kSampleEvery) return sample_;
    std::string stat = ReadProcFile("/proc/stat");
    std::string meminfo = ReadProcFile("/proc/meminfo");
    sample_ = {.process_memory = ProcessMemory(),
               .total_memory = MemInfoBytes(meminfo, "MemTotal"),
               .free_memory = MemInfoBytes(meminfo, "MemFree"),
               .cpu = CpuLoadBetween(previous_stat_, stat)};
    previous_stat_ = std::move(stat);
    taken_ = now;
    return sample_;
  }

 private:
  std::mutex mutex_;
  // Read at construction, so that the first sample already has an earlier text to compare with.
  std::string previous_stat_ = ReadProcFile("/proc/stat");
  std::optional<std::chrono::steady_clock::time_point> taken_;
  SystemSample sample_;
};

}  // namespace

ScaledRate ScaleRate(double bytes_per_second) {
  static const char* const kLabels[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  ScaledRate rate;
  rate.value = bytes_per_second;
  int unit = 0;
  // Exactly 1024 stays in its unit, and GB/s is the last one: 1536 becomes 1.5 KB/s with a gauge
  // maximum of 11.
  while (unit < 3 && rate.value > 1024) {
    rate.value /= 1024;
    ++unit;
  }
  rate.label = kLabels[unit];
  int digits = DigitsOfIntegerPart(rate.value);
  rate.max = digits == 1 ? 11 : digits == 2 ? 102 : 1024;
  return rate;
}

double CpuLoadBetween(const std::string& earlier_stat, const std::string& later_stat) {
  std::map<int, CpuTimes> before = PerProcessor(earlier_stat);
  std::map<int, CpuTimes> after = PerProcessor(later_stat);
  double sum = 0;
  int counted = 0;
  for (const auto& [number, later] : after) {
    CpuTimes earlier = before.count(number) ? before[number] : CpuTimes{};
    // Skipping a processor whose counters stood still or went back avoids a division by zero and
    // an unsigned wrap-around; it does not count in the average either.
    if (later.total <= earlier.total || later.busy < earlier.busy) continue;
    // Busy 15 of 100 growing to 65 of 200 gives 100 * 50 / 100 = 50 percent.
    sum += 100.0 * static_cast<double>(later.busy - earlier.busy) /
           static_cast<double>(later.total - earlier.total);
    ++counted;
  }
  // The cap is needed because iowait can shrink between readings, and busy may then grow by more
  // than total.
  return counted == 0 ? 0.0 : std::min(100.0, sum / counted);
}

Handler GetGauges(const JobApi& api) {
  // Copies of the handler share this one sampler, so its sample and its previous /proc/stat text
  // are common to their requests.
  auto system = std::make_shared<SystemSampler>();
  return [api, system](Context& ctx) {
    ScaledRate up = ScaleRate(static_cast<double>(UploadRate().Total()) / 5.0);
    ScaledRate down = ScaleRate(static_cast<double>(DownloadRate().Total()) / 5.0);
    service::JobCounts counts = api.board.Counts();
    SystemSample sample = system->Get();
    ctx.response.Json(200, {{"runningJobs", counts.on_hold + counts.running},
                            {"maxJobs", counts.capacity},
                            {"bpsUp", up.value},
                            {"maxBpsUp", up.max},
                            {"lblBpsUp", up.label},
                            {"bpsDown", down.value},
                            {"maxBpsDown", down.max},
                            {"lblBpsDown", down.label},
                            {"procMemory", sample.process_memory},
                            {"sysTotMemory", sample.total_memory},
                            {"sysFreeMemory", sample.free_memory},
                            {"cpu", sample.cpu}});
  };
}

Handler GetInfo(const JobApi& api) {
  return [api](Context& ctx) {
    RemoteVer latest = api.version_check ? api.version_check->Latest() : RemoteVer{};
    bool newer = false;
    try {
      // Version texts that cannot be compared count as "no newer version" instead of failing the
      // request.
      newer = IsThereANewVersion(api.version, latest.SemVer);
    } catch (const std::invalid_argument&) {
      newer = false;
    }
    ctx.response.Json(200, {{"version", api.version},
                            {"mostRecentVersion", latest.SemVer},
                            {"linkToReleaseNotes", newer ? latest.RelNotes : ""},
                            {"displayLink", newer}});
  };
}

}  // namespace ombrix::api
