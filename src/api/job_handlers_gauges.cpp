// The dashboard gauges and the version information.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "api/job_handlers.h"
#include "core/rate_counter.h"
#include "core/semver.h"

namespace ombrix::api {
namespace {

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
    t.busy = t.total - value[3] - (read > 4 ? value[4] : 0);
    out[number] = t;
  }
  return out;
}

// A figure of /proc/meminfo in bytes, or 0.
std::uint64_t MemInfoBytes(const std::string& meminfo, std::string_view name) {
  std::istringstream lines(meminfo);
  for (std::string line; std::getline(lines, line);) {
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
  if (!(statm >> size >> resident)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

int DigitsOfIntegerPart(double value) {
  int digits = 1;
  for (double v = value; v >= 10; v /= 10) ++digits;
  return digits;
}

struct CpuSampler {
  std::mutex mutex;
  std::string previous = ReadProcFile("/proc/stat");

  double Load() {
    std::string now = ReadProcFile("/proc/stat");
    std::lock_guard lock(mutex);
    double load = CpuLoadBetween(previous, now);
    previous = std::move(now);
    return load;
  }
};

}  // namespace

ScaledRate ScaleRate(double bytes_per_second) {
  static const char* const kLabels[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  ScaledRate rate;
  rate.value = bytes_per_second;
  int unit = 0;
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
    if (later.total <= earlier.total || later.busy < earlier.busy) continue;
    sum += 100.0 * static_cast<double>(later.busy - earlier.busy) /
           static_cast<double>(later.total - earlier.total);
    ++counted;
  }
  return counted == 0 ? 0.0 : std::min(100.0, sum / counted);
}

Handler GetGauges(const JobApi& api) {
  auto cpu = std::make_shared<CpuSampler>();
  return [api, cpu](Context& ctx) {
    ScaledRate up = ScaleRate(static_cast<double>(UploadRate().Total()) / 5.0);
    ScaledRate down = ScaleRate(static_cast<double>(DownloadRate().Total()) / 5.0);
    std::int64_t running = api.process.jobs.NotEnded();
    std::string meminfo = ReadProcFile("/proc/meminfo");
    ctx.response.Json(200, {{"runningJobs", running},
                            {"maxJobs", api.runners},
                            {"bpsUp", up.value},
                            {"maxBpsUp", up.max},
                            {"lblBpsUp", up.label},
                            {"bpsDown", down.value},
                            {"maxBpsDown", down.max},
                            {"lblBpsDown", down.label},
                            {"procMemory", ProcessMemory()},
                            {"sysTotMemory", MemInfoBytes(meminfo, "MemTotal")},
                            {"sysFreeMemory", MemInfoBytes(meminfo, "MemFree")},
                            {"cpu", cpu->Load()}});
  };
}

Handler GetInfo(const JobApi& api) {
  return [api](Context& ctx) {
    RemoteVer latest = api.version_check ? api.version_check->Latest() : RemoteVer{};
    bool newer = false;
    try {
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
