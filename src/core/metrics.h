// Metrics: counters, gauges, histograms and summaries, optionally split by labels,
// gathered by a Registry and written in the Prometheus text exposition format 0.0.4
// (the body of GET /metrics).
//
// Thread-safety: every method of every type here may be called from any thread. Updates
// take no registry-wide lock: counters, gauges and histogram buckets are atomics, a
// summary locks only itself, and a family takes its own reader lock to find a labelled
// cell. References returned by Family::With stay valid for the life of the family.
//
// Typical use:
//   auto on_hold = std::make_shared<metrics::GaugeFamily>(
//       metrics::BuildName("zelqo", "", "tasks_on_hold"), "Number of queued tasks.");
//   metrics::DefaultRegistry().Register(on_hold);   // throws on a clash or a bad name
//   on_hold->With().Set(3);
//
//   auto requests = std::make_shared<metrics::CounterFamily>(
//       "requests_total", "Requests served.", std::vector<std::string>{"code", "method"});
//   requests->With({"200", "GET"}).Inc();           // values in declared label order
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::metrics {

enum class Type { kCounter, kGauge, kHistogram, kSummary };

// Label name -> value pairs, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// What a collector promises to produce: checked by Registry::Register.
struct Desc {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::string> label_names;
};

// One sample line: the family name plus `suffix` ("", "_bucket", "_sum", "_count").
struct Sample {
  std::string suffix;
  Labels labels;
  double value = 0;
};

// The current values of one family, as produced at exposition time.
struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Sample> samples;
};

// Anything that contributes families to a registry. Collect runs on every exposition,
// so a collector may refresh its values there (the process collector reads /proc).
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector produces; must not change over its life.
  virtual std::vector<Desc> Describe() const = 0;
  // REQUIRES: does not throw; yields only families named by Describe.
  virtual std::vector<FamilySnapshot> Collect() const = 0;
};

// "namespace_subsystem_name", leaving out empty parts; "" when `name` is empty.
std::string BuildName(std::string_view name_space, std::string_view subsystem, std::string_view name);

// The usual Prometheus latency buckets: .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10.
std::vector<double> DefaultBuckets();

// ---- Cells: the values behind one label set ----

struct NoOptions {};

// Monotonic. Whole increments are exact up to 2^64; fractional ones add as doubles.
class Counter {
 public:
  using Options = NoOptions;
  static constexpr Type kType = Type::kCounter;
  explicit Counter(const Options& = {}) {}
  // REQUIRES: v >= 0; throws std::invalid_argument otherwise (a counter never goes down).
  void Inc(double v = 1);
  double Value() const;

 private:
  std::atomic<std::uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

class Gauge {
 public:
  using Options = NoOptions;
  static constexpr Type kType = Type::kGauge;
  explicit Gauge(const Options& = {}) {}
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

struct HistogramOptions {
  // Upper bounds, strictly increasing; "+Inf" is always added as the last bucket.
  std::vector<double> buckets = DefaultBuckets();
};

class Histogram {
 public:
  using Options = HistogramOptions;
  static constexpr Type kType = Type::kHistogram;
  // Throws std::invalid_argument when the bounds do not strictly increase or hold NaN.
  explicit Histogram(const Options& options = {});
  void Observe(double v);

  struct Reading {
    std::vector<double> bounds;             // without +Inf
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    std::uint64_t count = 0;
  };
  Reading Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

struct SummaryOptions {
  std::vector<double> quantiles = {0.5, 0.9, 0.99};
  // Quantiles cover the observations of the last `max_age`, kept in `age_buckets` slots
  // that expire one at a time: the window is between max_age minus one slot and max_age.
  std::chrono::seconds max_age{600};
  int age_buckets = 5;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Quantiles over a sliding time window (nearest rank), with all-time sum and count.
// Each age slot keeps up to 1024 observations; beyond that it keeps a uniform random
// sample of them, so memory stays bounded and quantiles become estimates.
class Summary {
 public:
  using Options = SummaryOptions;
  static constexpr Type kType = Type::kSummary;
  // Throws std::invalid_argument for a quantile outside [0, 1], a repeated quantile, or a
  // window that is not positive.
  explicit Summary(Options options = {});
  void Observe(double v);

  struct Reading {
    std::vector<std::pair<double, double>> quantiles;  // (quantile, value); NaN when empty
    double sum = 0;
    std::uint64_t count = 0;
  };
  Reading Read() const;

 private:
  struct AgeSlot {
    std::int64_t tick = -1;  // which slot-length period of time it holds
    std::uint64_t seen = 0;
    std::vector<double> kept;
  };
  std::int64_t Tick() const;

  Options options_;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::nanoseconds slot_length_;
  mutable std::mutex mutex_;  // one per summary: guards everything below
  std::vector<AgeSlot> slots_;
  std::minstd_rand random_;
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// ---- Families: a named metric, one cell per label set ----

// A family declared without labels has exactly one cell, present from the start and
// reached with With(). Cells are written sorted by their label values.
template <typename M>
class Family final : public Collector {
 public:
  // Throws std::invalid_argument for options the cell type refuses. Names are checked
  // when the family is registered.
  Family(std::string name, std::string help, std::vector<std::string> label_names = {},
         typename M::Options options = {});

  // The cell for these label values, given in the declared label order; created on
  // first use. Throws std::invalid_argument when the number of values is wrong.
  // The lookup takes the family's reader lock; a hot path may keep the reference.
  M& With(std::initializer_list<std::string_view> label_values = {});

  std::vector<Desc> Describe() const override { return {desc_}; }
  std::vector<FamilySnapshot> Collect() const override;

 private:
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  Desc desc_;
  typename M::Options options_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<M>, ValuesLess> cells_;
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;
extern template class Family<Summary>;
using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;
using SummaryFamily = Family<Summary>;

// ---- Registry ----

class Registry {
 public:
  // Adds `collector`. Throws std::invalid_argument, naming the offender, for an invalid
  // metric or label name, a label name reserved for the type ("le", "quantile", "__*"),
  // or a name (including the _bucket/_sum/_count lines a histogram or summary writes)
  // already taken in this registry.
  void Register(std::shared_ptr<Collector> collector);
  // False when `collector` was not registered here.
  bool Unregister(const Collector& collector);

  // The text exposition format 0.0.4: families sorted by name, empty families left out.
  std::string Expose() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> claimed;  // every sample name it may write
  };
  mutable std::mutex mutex_;  // guards the list only; never held while collecting
  std::vector<Entry> entries_;
};

// The process-wide registry that GET /metrics exposes.
Registry& DefaultRegistry();

// The standard process_* metrics, read from `proc_root`/self and `proc_root`/stat at each
// exposition: CPU seconds, resident and virtual memory, open and maximum file
// descriptors, start time. A value that cannot be read is left out.
std::shared_ptr<Collector> MakeProcessCollector(std::filesystem::path proc_root = "/proc");
void RegisterProcessCollector(Registry& registry);

// The Content-Type of Expose's output.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ombrix::metrics
