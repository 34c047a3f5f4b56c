// The process_* metrics, read from the proc file system at each exposition: see metrics.h.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/metrics.h"

namespace ombrix::metrics {
namespace {

// Reports the process's CPU time, memory, descriptors and start time as metric families. Nothing
// is cached between expositions: each Collect reads the files again, parses them into optional
// numbers and emits a family only for the numbers it got. The names below tie the descriptions to
// the values, and both Describe and Collect draw on the same table, so what is produced matches
// what was declared. The collector's own state is just the root path, which stays as constructed,
// so concurrent collections do not interfere.
constexpr std::string_view kCpu = "process_cpu_seconds_total";
constexpr std::string_view kResident = "process_resident_memory_bytes";
constexpr std::string_view kVirtual = "process_virtual_memory_bytes";
constexpr std::string_view kOpenFds = "process_open_fds";
constexpr std::string_view kMaxFds = "process_max_fds";
constexpr std::string_view kStartTime = "process_start_time_seconds";

// Built once, on first use, with the thread-safe initialization of a function-local static.
const std::vector<Desc>& ProcessDescs() {
  static const std::vector<Desc> descs{
      {std::string(kCpu), "Total user and system CPU time spent in seconds.", Type::kCounter, {}},
      {std::string(kResident), "Resident memory size in bytes.", Type::kGauge, {}},
      {std::string(kVirtual), "Virtual memory size in bytes.", Type::kGauge, {}},
      {std::string(kOpenFds), "Number of open file descriptors.", Type::kGauge, {}},
      {std::string(kMaxFds), "Maximum number of open file descriptors.", Type::kGauge, {}},
      {std::string(kStartTime), "Start time of the process since unix epoch in seconds.", Type::kGauge, {}},
  };
  return descs;
}

std::optional<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streams to the end of the file instead of asking for its size, which proc files report as 0.
  // An empty file yields an empty string, which both parsers then treat as having no value.
  text << in.rdbuf();
  return text.str();
}

std::optional<double> ParseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: an empty string, "12x" or a value beyond int64 gives no
  // result rather than a partial one.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// The fields of /proc/<pid>/stat that we use, in clock ticks, bytes and pages.
struct ProcStat {
  double utime, stime, starttime, vsize, rss;
};

// The command name (field 2) is in parentheses and may itself hold spaces and ')', so
// the fields are counted from the last ')'. The first field after it is field 3.
std::optional<ProcStat> ParseProcStat(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  auto field = [&](std::size_t number) -> std::optional<double> {
    // Field 3 sits at index 0, so field 14 is fields[11]. A short line gives nothing instead of
    // reading past the end.
    return number - 3 < fields.size() ? ParseNumber(fields[number - 3]) : std::nullopt;
  };
  auto utime = field(14), stime = field(15), starttime = field(22), vsize = field(23), rss = field(24);
  // One missing field discards the whole record, so CPU, memory and start time are left out
  // together.
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *starttime, *vsize, *rss};
}

// Seconds since the epoch at which the machine booted: the "btime" line of /proc/stat.
std::optional<double> BootTime(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space in the prefix keeps longer keywords from matching, and its length of 6 is where
    // the number starts: "btime 1700000000" gives 1700000000.
    if (line.starts_with("btime ")) return ParseNumber(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<double> CountEntries(const std::filesystem::path& folder) {
  // With an error code, a folder that is missing or may not be read gives no value instead of an
  // exception, which Collect is not allowed to let out.
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  double count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

  std::vector<Desc> Describe() const override { return ProcessDescs(); }

  std::vector<FamilySnapshot> Collect() const override {
    std::vector<FamilySnapshot> out;
    // Drops a missing value; otherwise it takes the help and type from the table. A name absent
    // from the table produces nothing, so a new metric needs an entry there as well.
    auto add = [&](std::string_view name, std::optional<double> value) {
      if (!value) return;
      for (const Desc& desc : ProcessDescs()) {
        if (desc.name == name) out.push_back({desc.name, desc.help, desc.type, {{"", {}, *value}}});
      }
    };
    // These two units, and the descriptor limit below, come from the running system and not from
    // root_, so another root changes only what is read from files.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const auto text = ReadText(root_ / "self" / "stat");
    if (const auto stat = text ? ParseProcStat(*text) : std::nullopt) {
      // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make
      // 3 seconds.
      add(kCpu, (stat->utime + stat->stime) / ticks);
      // Resident size is given in pages, so 1000 pages of 4096 bytes become 4096000, whereas the
      // virtual size is already in bytes.
      add(kResident, stat->rss * page);
      add(kVirtual, stat->vsize);
      const auto system = ReadText(root_ / "stat");
      // The start time counts ticks since boot and needs the boot time to become a date: boot at
      // 1700000000 plus 5000 ticks at 100 a second is 1700000050. Without a boot time only this
      // metric is left out.
      if (const auto boot = system ? BootTime(*system) : std::nullopt)
        add(kStartTime, *boot + stat->starttime / ticks);
    }
    // Outside the block above, so the descriptor metrics still appear when the stat file cannot be
    // read or parsed.
    add(kOpenFds, CountEntries(root_ / "self" / "fd"));
    rlimit files{};
    // Reports the soft limit, the one the kernel enforces when the process opens a descriptor.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) add(kMaxFds, static_cast<double>(files.rlim_cur));
    return out;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<Collector> MakeProcessCollector(std::filesystem::path proc_root) {
  return std::make_shared<ProcessCollector>(std::move(proc_root));
}

// The registry becomes the collector's owner. A second call on the same registry throws, because
// the names are already taken.
void RegisterProcessCollector(Registry& registry) { registry.Register(MakeProcessCollector()); }

}  // namespace ombrix::metrics
