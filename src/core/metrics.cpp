// Metrics registry and the Prometheus text exposition: see metrics.h.
#include "core/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace ombrix::metrics {
namespace {

// Turns metric updates into Prometheus text. An update reaches a counter, gauge, histogram or
// summary cell, which a family finds or creates by its label values. On exposition the registry
// asks its collectors for snapshots; a family reads its cells into samples, and the registry sorts
// the families and formats them. Names are checked at registration and not at construction, so a
// family can be updated before it is registered but shows up in the text only afterwards. Bad
// input is refused by throwing.
constexpr std::size_t kKeptPerSlot = 1024;
// Exactly representable as a double, so comparing with < admits just the values that fit a 64-bit
// unsigned integer.
constexpr double kTwoTo64 = 18446744073709551616.0;

// ---- Text format ----

// As Prometheus clients write numbers: integers without a fraction, the special values
// by name, anything else as the shortest text that reads back to the same double.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 2^63 an integral double converts to int64 exactly.
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18) return std::to_string(static_cast<std::int64_t>(v));
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
  // the buffer has room to spare.
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, v);
  return std::string(text, end);
}

// HELP text escapes backslash and newline; label values also escape the double quote.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, which leaves UTF-8 text intact: no byte of a multi-byte character equals a
  // backslash, newline or quote.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
    case Type::kSummary:
      return "summary";
  }
  return "untyped";
}

void WriteFamily(const FamilySnapshot& family, std::string& out) {
  if (!family.help.empty()) out += "# HELP " + family.name + ' ' + Escape(family.help, false) + '\n';
  out += "# TYPE " + family.name + ' ' + std::string(TypeName(family.type)) + '\n';
  for (const Sample& sample : family.samples) {
    out += family.name + sample.suffix;
    if (!sample.labels.empty()) {
      // The first label is preceded by the opening brace and later ones by a comma, giving
      // {code="200",method="GET"}. A sample without labels gets no braces.
      char separator = '{';
      for (const auto& [name, value] : sample.labels) {
        out += separator + name + "=\"" + Escape(value, true) + '"';
        separator = ',';
      }
      out += '}';
    }
    out += ' ' + FormatValue(sample.value) + '\n';
  }
}

// ---- Names ----

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Explicit ranges keep the answer independent of the locale and well defined for negative char
// values, unlike std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Colons are allowed here but not in label names, which is the difference between the two checks.
bool IsMetricName(std::string_view name) {
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

// Names starting with "__" belong to Prometheus itself.
bool IsLabelName(std::string_view name) {
  if (name.empty() || IsDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument("metrics: " + why); }

void CheckDesc(const Desc& desc) {
  if (!IsMetricName(desc.name)) Refuse("invalid metric name \"" + desc.name + "\"");
  // Holds views into desc.label_names, so it must not outlive desc.
  std::set<std::string_view> seen;
  for (const std::string& label : desc.label_names) {
    // AppendSamples adds "le" or "quantile" itself for these types; a declared label of the same
    // name would appear twice on one line.
    const bool reserved = (desc.type == Type::kHistogram && label == "le") ||
                          (desc.type == Type::kSummary && label == "quantile");
    if (!IsLabelName(label) || reserved) {
      Refuse("invalid label name \"" + label + "\" for metric \"" + desc.name + "\"");
    }
    if (!seen.insert(label).second)
      Refuse("label \"" + label + "\" repeated in metric \"" + desc.name + "\"");
  }
}

// Every sample name a family writes, so that, say, a counter "x_count" cannot collide
// with the count line of a summary "x".
std::vector<std::string> SampleNames(const Desc& desc) {
  std::vector<std::string> names{desc.name};
  if (desc.type == Type::kHistogram) names.push_back(desc.name + "_bucket");
  if (desc.type == Type::kHistogram || desc.type == Type::kSummary) {
    names.push_back(desc.name + "_sum");
    names.push_back(desc.name + "_count");
  }
  return names;
}

// ---- Cell readings as samples ----

Labels WithLabel(Labels labels, std::string name, double value) {
  // Labels arrives by value, so the caller's set stays unchanged and can be reused for the next
  // bucket or quantile.
  labels.emplace_back(std::move(name), FormatValue(value));
  return labels;
}

void AppendSamples(const Counter& cell, Labels labels, std::vector<Sample>& out) {
  out.push_back({"", std::move(labels), cell.Value()});
}

void AppendSamples(const Gauge& cell, Labels labels, std::vector<Sample>& out) {
  out.push_back({"", std::move(labels), cell.Value()});
}

void AppendSamples(const Histogram& cell, Labels labels, std::vector<Sample>& out) {
  const Histogram::Reading reading = cell.Read();
  for (std::size_t i = 0; i < reading.bounds.size(); ++i) {
    out.push_back(
        {"_bucket", WithLabel(labels, "le", reading.bounds[i]), static_cast<double>(reading.cumulative[i])});
  }
  // The reading's bounds leave out infinity, so this line is written separately; FormatValue
  // renders the bound as "+Inf".
  out.push_back({"_bucket", WithLabel(labels, "le", INFINITY), static_cast<double>(reading.count)});
  out.push_back({"_sum", labels, reading.sum});
  // Moving the labels is allowed only in this last use; the lines before it need their own copies.
  out.push_back({"_count", std::move(labels), static_cast<double>(reading.count)});
}

void AppendSamples(const Summary& cell, Labels labels, std::vector<Sample>& out) {
  const Summary::Reading reading = cell.Read();
  for (const auto& [quantile, value] : reading.quantiles) {
    out.push_back({"", WithLabel(labels, "quantile", quantile), value});
  }
  out.push_back({"_sum", labels, reading.sum});
  out.push_back({"_count", std::move(labels), static_cast<double>(reading.count)});
}

// Nearest rank over weighted values sorted by value: the first value at which the
// running weight reaches q of the total.
double WeightedQuantile(const std::vector<std::pair<double, double>>& sorted, double total, double q) {
  if (sorted.empty()) return NAN;
  // Without the tolerance, rounding in q * total could step past a rank that is exactly
  // an integer (0.9 of 100 values must be the 90th, not the 91st).
  const double target = q * total * (1 - 1e-12);
  double running = 0;
  for (const auto& [value, weight] : sorted) {
    running += weight;
    if (running >= target) return value;
  }
  // Covers a running sum that rounding leaves just short of the target: the largest value is the
  // answer then.
  return sorted.back().first;
}

}  // namespace

std::string BuildName(std::string_view name_space, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {name_space, subsystem}) {
    if (!part.empty()) (out += part) += '_';
  }
  return out += name;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// ---- Counter ----

void Counter::Inc(double v) {
  // Written as a negated >= so that NaN, for which every ordered comparison is false, is refused
  // too.
  if (!(v >= 0)) Refuse("a counter cannot decrease (increment " + FormatValue(v) + ")");
  // Whole steps, by far the common case, stay exact in an integer; the rest add as doubles.
  if (v < kTwoTo64 && v == std::trunc(v)) {
    whole_.fetch_add(static_cast<std::uint64_t>(v), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(v, std::memory_order_relaxed);
  }
}

double Counter::Value() const {
  // The two loads are not one snapshot, but each increment touches just one of the two atomics, so
  // a concurrent Inc is seen either whole or not at all.
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

// ---- Histogram ----

Histogram::Histogram(const Options& options) : bounds_(options.buckets) {
  if (!bounds_.empty() && bounds_.back() == INFINITY) bounds_.pop_back();  // always added anyway
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Strict order is what lets Observe use a binary search. The NaN test is separate because a
    // single NaN bound has no neighbour to fail against.
    if (std::isnan(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
      Refuse("histogram bucket bounds must strictly increase");
    }
  }
  // One counter more than there are bounds: the last one is the +Inf bucket. make_unique
  // value-initializes the array, so counting starts at zero.
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is >= v; NaN fits none and lands in +Inf.
  auto it = std::partition_point(bounds_.begin(), bounds_.end(), [v](double bound) { return !(bound >= v); });
  // When no bound fits, the iterator is the end and the index is bounds_.size(), the +Inf counter.
  // With bounds 1 and 2.5, a value of 1 goes to index 0, since bounds are inclusive, and 3 goes to
  // index 2.
  counts_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading reading;
  reading.bounds = bounds_;
  // The count is the sum of the buckets read here, so the +Inf bucket and _count always
  // agree, even while other threads observe.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    reading.count += counts_[i].load(std::memory_order_relaxed);
    // Running totals are built here so that Observe has to touch only one bucket. Bucket counts 1,
    // 0 and 1 read as cumulative 1, 1 and 2.
    if (i < bounds_.size()) reading.cumulative.push_back(reading.count);
  }
  reading.cumulative.push_back(reading.count);
  // Loaded apart from the buckets, so during a concurrent Observe the sum may include a value that
  // the count does not, or the other way round.
  reading.sum = sum_.load(std::memory_order_relaxed);
  return reading;
}

// ---- Summary ----

Summary::Summary(Options options) : options_(std::move(options)) {
  // Sorting puts equal quantiles next to each other for the check below and makes Read report them
  // in ascending order.
  std::sort(options_.quantiles.begin(), options_.quantiles.end());
  for (std::size_t i = 0; i < options_.quantiles.size(); ++i) {
    const double q = options_.quantiles[i];
    if (!(q >= 0 && q <= 1)) Refuse("summary quantile " + FormatValue(q) + " is outside [0, 1]");
    if (i > 0 && options_.quantiles[i - 1] == q) Refuse("summary quantile " + FormatValue(q) + " repeated");
  }
  if (options_.age_buckets < 1 || options_.max_age.count() <= 0) Refuse("summary window must be positive");
  // The default window of 600 seconds in 5 slots gives slots of 120 seconds. The checks above must
  // come first, as they rule out a division by zero.
  slot_length_ = std::chrono::nanoseconds(options_.max_age) / options_.age_buckets;
  slots_.resize(static_cast<std::size_t>(options_.age_buckets));
  origin_ = options_.now();
}

std::int64_t Summary::Tick() const {
  const auto elapsed = options_.now() - origin_;
  // Numbers the slot-length periods since construction: with 120-second slots, 250 seconds gives
  // tick 2. A supplied clock that reads earlier than origin_ counts as tick 0, which keeps the
  // slot index in Observe from going negative.
  return elapsed.count() < 0 ? 0 : elapsed / slot_length_;
}

void Summary::Observe(double v) {
  std::lock_guard lock(mutex_);
  sum_ += v;
  ++count_;
  // It still enters the sum and the count above. Kept in a slot, it would break the ordering that
  // the sort in Read relies on.
  if (std::isnan(v)) return;  // has no rank
  const std::int64_t tick = Tick();
  // Slots are reused in a ring: with 5 slots, tick 7 falls on slot 2, which last served tick 2 or
  // an earlier one.
  AgeSlot& slot = slots_[static_cast<std::size_t>(tick) % slots_.size()];
  // Old slots are cleared only when a new tick reaches them; no timer does it. Until then Read
  // skips them by their tick.
  if (slot.tick != tick) {
    slot.tick = tick;
    slot.seen = 0;
    slot.kept.clear();
  }
  ++slot.seen;
  if (slot.kept.size() < kKeptPerSlot) {
    slot.kept.push_back(v);
    return;
  }
  // Reservoir sampling: every observation of the slot stays with the same probability.
  const std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, slot.seen - 1)(random_);
  if (pick < kKeptPerSlot) slot.kept[pick] = v;
}

Summary::Reading Summary::Read() const {
  Reading reading;
  std::vector<std::pair<double, double>> weighted;  // (value, observations it stands for)
  double total = 0;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t tick = Tick();
    for (const AgeSlot& slot : slots_) {
      // With 5 slots at tick 7, ticks 3 to 7 are live and 2 has expired. The upper test drops
      // slots from a later tick, which can exist if the clock went back.
      const bool live = slot.tick <= tick && slot.tick > tick - static_cast<std::int64_t>(slots_.size());
      if (!live || slot.kept.empty()) continue;
      // Scales a sampled slot back to its real size: 4096 seen and 1024 kept give each value a
      // weight of 4. Otherwise a busy slot would count for no more than a quiet one that had just
      // filled up.
      const double weight = static_cast<double>(slot.seen) / static_cast<double>(slot.kept.size());
      for (double v : slot.kept) weighted.emplace_back(v, weight);
      total += static_cast<double>(slot.seen);
    }
    reading.sum = sum_;
    reading.count = count_;
  }
  // Done after the lock is released, so sorting does not hold up Observe. The quantiles read next
  // do not change after construction and need no lock.
  std::sort(weighted.begin(), weighted.end());
  for (double q : options_.quantiles) reading.quantiles.emplace_back(q, WeightedQuantile(weighted, total, q));
  return reading;
}

// ---- Family ----

template <typename M>
Family<M>::Family(std::string name, std::string help, std::vector<std::string> label_names,
                  typename M::Options options)
    : desc_{std::move(name), std::move(help), M::kType, std::move(label_names)},
      options_(std::move(options)) {
  // Making a cell now refuses bad options here rather than at the first labelled use.
  auto first = std::make_unique<M>(options_);
  // With labels declared, the trial cell is simply dropped and the family starts out empty.
  if (desc_.label_names.empty()) cells_.emplace(std::vector<std::string>{}, std::move(first));
}

template <typename M>
M& Family<M>::With(std::initializer_list<std::string_view> label_values) {
  // The equal count is also what lets Collect pair each value with a label name by index.
  if (label_values.size() != desc_.label_names.size()) {
    Refuse("metric \"" + desc_.name + "\" takes " + std::to_string(desc_.label_names.size()) +
           " label values, got " + std::to_string(label_values.size()));
  }
  {
    std::shared_lock lock(mutex_);
    // ValuesLess is transparent, so the string views are compared with the stored keys directly
    // and a hit allocates no strings.
    auto found = cells_.find(label_values);
    if (found != cells_.end()) return *found->second;
  }
  std::unique_lock lock(mutex_);
  // Searches again because another thread may have added the same cell between the two locks. If
  // not, the position found doubles as the insertion hint.
  auto at = cells_.lower_bound(label_values);
  if (at == cells_.end() || ValuesLess{}(label_values, at->first)) {
    at = cells_.emplace_hint(at, std::vector<std::string>(label_values.begin(), label_values.end()),
                             std::make_unique<M>(options_));
  }
  return *at->second;
}

template <typename M>
std::vector<FamilySnapshot> Family<M>::Collect() const {
  FamilySnapshot family{desc_.name, desc_.help, desc_.type, {}};
  // A shared lock is enough: it keeps With from inserting during the walk, while the cells guard
  // their own values and can still be updated.
  std::shared_lock lock(mutex_);
  for (const auto& [values, cell] : cells_) {
    Labels labels;
    for (std::size_t i = 0; i < values.size(); ++i) labels.emplace_back(desc_.label_names[i], values[i]);
    AppendSamples(*cell, std::move(labels), family.samples);
  }
  return {std::move(family)};
}

// The member templates are defined in this file, so each cell type must be instantiated here. A
// new one also needs an AppendSamples overload.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;
template class Family<Summary>;

// ---- Registry ----

void Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) Refuse("cannot register a null collector");
  Entry entry{std::move(collector), {}};
  for (const Desc& desc : entry.collector->Describe()) {
    CheckDesc(desc);
    for (std::string& name : SampleNames(desc)) entry.claimed.push_back(std::move(name));
  }
  // The clash check and the insertion share one lock, so two threads cannot both claim a name. A
  // throw before push_back leaves the registry as it was.
  std::lock_guard lock(mutex_);
  std::set<std::string_view> taken;
  for (const Entry& other : entries_) taken.insert(other.claimed.begin(), other.claimed.end());
  for (const std::string& name : entry.claimed) {
    // Inserting while checking also catches a collector that claims the same name twice.
    if (!taken.insert(name).second) Refuse("metric name \"" + name + "\" is already registered");
  }
  entries_.push_back(std::move(entry));
}

bool Registry::Unregister(const Collector& collector) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const Entry& e) { return e.collector.get() == &collector; }) > 0;
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    // Copies the shared pointers, so a collector unregistered meanwhile stays alive until this
    // exposition is done with it.
    for (const Entry& entry : entries_) collectors.push_back(entry.collector);
  }
  std::vector<FamilySnapshot> families;
  for (const auto& collector : collectors) {
    for (FamilySnapshot& family : collector->Collect()) families.push_back(std::move(family));
  }
  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  std::string out;
  for (const FamilySnapshot& family : families) {
    if (!family.samples.empty()) WriteFamily(family, out);
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: background threads may still update or expose metrics while the
  // process exits.
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace ombrix::metrics
