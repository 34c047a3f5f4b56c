/*
 * Drives the metrics registry from registration to the exposition text. Metric families are
 * registered, label values select a cell, the cell is updated, and Expose renders what the
 * registry holds, which the tests compare as whole text or through a parsed map of samples. Other
 * tests cover refused registrations and arguments, concurrent updates, the sliding window of
 * summaries under a fake clock, and process figures read from a real or an imitated proc folder.
 * The last test checks that the job gauges reach the same exposition.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include "core/job_gauges.h"
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace ombrix::metrics {
namespace {

// name{labels} -> value, for every sample line of an exposition.
std::map<std::string, double> Samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // HELP and TYPE lines start with '#' and carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space. Searching from the right matters because a quoted label
    // value may itself contain spaces, and the labels stay part of the key.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsExposition, WritesEveryKindInTextFormat) {
  Registry registry;
  auto requests = std::make_shared<CounterFamily>("http_requests_total", "Requests served.\nBy \\ method.",
                                                  std::vector<std::string>{"method", "path"});
  // The empty middle part adds no extra underscore: the exposed name is zelqo_tasks_on_hold.
  auto on_hold = std::make_shared<GaugeFamily>(BuildName("zelqo", "", "tasks_on_hold"),
                                               "Number of queued (on hold) tasks in the job-queue.");
  auto temperature = std::make_shared<GaugeFamily>("temperature", "");
  auto latency =
      std::make_shared<HistogramFamily>("latency_seconds", "Latency.", std::vector<std::string>{"op"},
                                        HistogramOptions{.buckets = {0.125, 1, 4}});
  auto sizes = std::make_shared<SummaryFamily>("size_bytes", "Sizes.");
  // A family with labels has no cell until With is called, so this one leaves no trace in the
  // output, not even its HELP line. The unlabelled on_hold gauge is never touched either, yet
  // shows up as 0.
  auto unused = std::make_shared<CounterFamily>("unused_total", "Never used.", std::vector<std::string>{"x"});
  for (auto collector :
       std::vector<std::shared_ptr<Collector>>{requests, on_hold, temperature, latency, sizes, unused}) {
    registry.Register(collector);
  }

  // POST is created first but GET is printed first: cells are ordered by label values and families
  // by name, whatever the order of creation or registration.
  requests->With({"POST", "/"}).Inc();
  requests->With({"GET", "/a\"b\\c\nd"}).Inc(2);
  requests->With({"GET", "/"}).Inc(0.5);
  temperature->With().Set(-1.5);
  // Bucket bounds are inclusive and counts cumulative: 0.0625 and 0.125 give 2 for le="0.125", 0.5
  // raises le="1" to 3, and 8 appears only under +Inf, giving 4. These values are exact in binary,
  // so the sum prints as 8.6875 without rounding noise.
  for (double v : {0.0625, 0.125, 0.5, 8.0}) latency->With({"get"}).Observe(v);
  // Observed in descending order, so the quantiles come out right only if the summary orders the
  // values itself.
  for (int v = 100; v >= 1; --v) sizes->With().Observe(v);

  // Comparing the whole text also pins the escaping: backslash and newline are escaped in help
  // texts and label values, and the double quote in label values as well. A family with an empty
  // help text, such as temperature, gets no HELP line.
  EXPECT_EQ(registry.Expose(),
            "# HELP http_requests_total Requests served.\\nBy \\\\ method.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{method=\"GET\",path=\"/\"} 0.5\n"
            "http_requests_total{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 2\n"
            "http_requests_total{method=\"POST\",path=\"/\"} 1\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{op=\"get\",le=\"0.125\"} 2\n"
            "latency_seconds_bucket{op=\"get\",le=\"1\"} 3\n"
            "latency_seconds_bucket{op=\"get\",le=\"4\"} 3\n"
            "latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{op=\"get\"} 8.6875\n"
            "latency_seconds_count{op=\"get\"} 4\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes{quantile=\"0.5\"} 50\n"
            "size_bytes{quantile=\"0.9\"} 90\n"
            "size_bytes{quantile=\"0.99\"} 99\n"
            "size_bytes_sum 5050\n"
            "size_bytes_count 100\n"
            "# TYPE temperature gauge\n"
            "temperature -1.5\n"
            "# HELP zelqo_tasks_on_hold Number of queued (on hold) tasks in the job-queue.\n"
            "# TYPE zelqo_tasks_on_hold gauge\n"
            "zelqo_tasks_on_hold 0\n");
}

TEST(MetricsExposition, FormatsNumbersAsPrometheusClientsDo) {
  const double inf = std::numeric_limits<double>::infinity();
  // A value is printed with as few digits as bring back the same double: 0.1 stays short, while
  // 0.1 + 0.2 needs 17 digits to differ from 0.3. Whole numbers such as 4294967296 stay free of an
  // exponent, but 1e21 gets one.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-2, "-2"},
      {123456789, "123456789"},
      {4294967296, "4294967296"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    // A new registry for each case, because the name "g" can be registered only once in each.
    Registry registry;
    auto gauge = std::make_shared<GaugeFamily>("g", "");
    registry.Register(gauge);
    gauge->With().Set(value);
    EXPECT_EQ(registry.Expose(), "# TYPE g gauge\ng " + text + "\n") << value;
  }
}

TEST(MetricsRegistry, RefusesClashesAndInvalidNames) {
  Registry registry;
  registry.Register(std::make_shared<CounterFamily>("taken_total", ""));
  registry.Register(std::make_shared<HistogramFamily>("lat", ""));
  const std::vector<std::string> none;
  struct Case {
    std::shared_ptr<Collector> collector;
    std::string error;  // empty: accepted
  };
  // The rows run in order against one registry, so each accepted row can clash with later ones. A
  // histogram also claims its derived names, which is why lat_count is refused. The label le is
  // barred only for histograms and quantile only for summaries; a counter may use both. Keep
  // "taken" at index 2, as the code after the loop refers to it by position.
  const Case cases[] = {
      {std::make_shared<GaugeFamily>("taken_total", ""), "\"taken_total\" is already registered"},
      {std::make_shared<CounterFamily>("lat_count", ""), "\"lat_count\" is already registered"},
      {std::make_shared<SummaryFamily>("taken", ""), ""},
      {std::make_shared<SummaryFamily>("taken2", ""), ""},
      {std::make_shared<GaugeFamily>("1abc", ""), "invalid metric name \"1abc\""},
      {std::make_shared<GaugeFamily>("a-b", ""), "invalid metric name \"a-b\""},
      {std::make_shared<GaugeFamily>("", ""), "invalid metric name \"\""},
      {std::make_shared<GaugeFamily>("ok:name_1", ""), ""},
      {std::make_shared<GaugeFamily>("g1", "", std::vector<std::string>{"__x"}),
       "invalid label name \"__x\""},
      {std::make_shared<GaugeFamily>("g2", "", std::vector<std::string>{"a.b"}),
       "invalid label name \"a.b\""},
      {std::make_shared<GaugeFamily>("g3", "", std::vector<std::string>{"a", "a"}), "label \"a\" repeated"},
      {std::make_shared<HistogramFamily>("h1", "", std::vector<std::string>{"le"}),
       "invalid label name \"le\""},
      {std::make_shared<SummaryFamily>("s1", "", std::vector<std::string>{"quantile"}), "invalid label name"},
      {std::make_shared<CounterFamily>("c1", "", std::vector<std::string>{"le", "quantile", "_x9"}), ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.collector->Describe().front().name;
    try {
      registry.Register(c.collector);
      // Reached only when Register did not throw, so a row that expects an error fails here. The
      // handler covers the opposite case, a refusal that was not expected.
      EXPECT_EQ(c.error, "") << name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(c.error, "") << name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // "taken" (a summary) claimed taken_sum and taken_count; giving it up frees them.
  auto sum = std::make_shared<GaugeFamily>("taken_sum", "");
  // The refusal must leave no half-made registration behind: the same object is accepted below
  // once the summary is gone.
  EXPECT_THROW(registry.Register(sum), std::invalid_argument);
  EXPECT_TRUE(registry.Unregister(*cases[2].collector));
  // Taking the same collector out twice is not an error; the second call just reports false.
  EXPECT_FALSE(registry.Unregister(*cases[2].collector));
  EXPECT_NO_THROW(registry.Register(sum));
}

TEST(MetricsRegistry, RefusesMisuseOfMetrics) {
  auto counter = std::make_shared<CounterFamily>("c", "", std::vector<std::string>{"a", "b"});
  // Each misuse is wrapped in a lambda so that it runs inside EXPECT_THROW. The bad buckets,
  // quantiles and window are refused by the constructors themselves, before a registry is
  // involved.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"negative increment",
       [&] {
         counter->With({"x", "y"}).Inc(-1);
       }},
      {"NaN increment",
       [&] {
         counter->With({"x", "y"}).Inc(std::nan(""));
       }},
      {"too few label values", [&] { counter->With({"x"}); }},
      {"too many label values",
       [&] {
         counter->With({"x", "y", "z"});
       }},
      {"buckets not increasing",
       [] {
         HistogramFamily("h", "", {}, {.buckets = {1, 1}});
       }},
      {"NaN bucket", [] { HistogramFamily("h", "", {}, {.buckets = {std::nan("")}}); }},
      {"quantile above 1", [] { SummaryFamily("s", "", {"a"}, {.quantiles = {1.5}}); }},
      {"empty window", [] { SummaryFamily("s", "", {}, {.max_age = std::chrono::seconds(0)}); }},
  };
  for (const auto& [what, misuse] : cases) EXPECT_THROW(misuse(), std::invalid_argument) << what;
  // The refused increments must not have changed the cell, not even partly.
  EXPECT_EQ(counter->With({"x", "y"}).Value(), 0);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAddUpExactly) {
  Registry registry;
  auto counter = std::make_shared<CounterFamily>("c", "", std::vector<std::string>{"k"});
  auto gauge = std::make_shared<GaugeFamily>("g", "");
  auto histogram = std::make_shared<HistogramFamily>("h", "");
  auto summary = std::make_shared<SummaryFamily>("s", "");
  for (auto collector : std::vector<std::shared_ptr<Collector>>{counter, gauge, histogram, summary}) {
    registry.Register(collector);
  }
  constexpr int kThreads = 4, kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        counter->With({"whole"}).Inc();  // every thread races to create the same cell
        // 0.5 is exact in binary, so 200000 additions give exactly 100000 and a single lost update
        // would show.
        counter->With({"half"}).Inc(0.5);
        gauge->With().Inc();
        // 0.03 lies between the default bounds 0.025 and 0.05, so the lower bucket must stay at 0
        // while the next one holds every observation.
        histogram->With().Observe(0.03);
        summary->With().Observe(i);
        // Rendering while other threads write checks that a reader neither disturbs the totals nor
        // trips over cells being created.
        if (i % 10000 == 0) registry.Expose();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto samples = Samples(registry.Expose());
  const double total = kThreads * kRounds;
  EXPECT_EQ(samples.at("c{k=\"whole\"}"), total);
  EXPECT_EQ(samples.at("c{k=\"half\"}"), total / 2);
  EXPECT_EQ(samples.at("g"), total);
  EXPECT_EQ(samples.at("h_bucket{le=\"0.025\"}"), 0);
  EXPECT_EQ(samples.at("h_bucket{le=\"0.05\"}"), total);
  EXPECT_EQ(samples.at("h_count"), total);
  EXPECT_EQ(samples.at("s_count"), total);
}

TEST(MetricsSummary, QuantilesCoverTheSlidingWindowOnly) {
  auto now = std::chrono::steady_clock::time_point();
  // Ten minutes over five age buckets makes steps of two minutes, so moving the clock by three is
  // enough to reach a later one.
  Summary summary({.max_age = std::chrono::minutes(10), .age_buckets = 5, .now = [&] { return now; }});
  auto quantiles = [&] {
    std::vector<double> values;
    for (const auto& [q, v] : summary.Read().quantiles) values.push_back(v);
    return values;
  };
  for (int v = 1; v <= 100; ++v) summary.Observe(v);
  now += std::chrono::minutes(3);
  summary.Observe(1000);  // a later slot
  // There are now 101 values, and the ranks round up: 0.5 × 101 = 50.5 gives the 51st, 90.9 the
  // 91st and 99.99 the 100th. The 1000 is the 101st and is not reached.
  EXPECT_EQ(quantiles(), (std::vector<double>{51, 91, 100}));
  now += std::chrono::minutes(7);  // the first slot has expired, the second has not
  EXPECT_EQ(quantiles(), (std::vector<double>{1000, 1000, 1000}));
  now += std::chrono::minutes(3);
  // With nothing left in the window a quantile is NaN, which equals nothing, itself included,
  // hence isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(quantiles()[0]));
  EXPECT_EQ(summary.Read().count, 101u);  // sum and count never expire
  EXPECT_EQ(summary.Read().sum, 6050);
}

TEST(MetricsSummary, ManyObservationsGiveCloseEstimates) {
  Summary summary;
  for (int v = 1; v <= 200000; ++v) summary.Observe(v);
  const auto reading = summary.Read();
  // The expected values are 0.5, 0.9 and 0.99 of 200000. The tolerance of 10000, 5% of the range,
  // leaves room for estimates, so exact ranks are not required at this size.
  const double expected[] = {100000, 180000, 198000};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(reading.quantiles[i].second, expected[i], 10000) << i;
}

TEST(MetricsProcess, ReportsPlausibleValuesForThisProcess) {
  Registry registry;
  RegisterProcessCollector(registry);
  const auto samples = Samples(registry.Expose());
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(samples.at("process_virtual_memory_bytes"), samples.at("process_resident_memory_bytes"));
  // Standard input, output and error are normally open already.
  EXPECT_GE(samples.at("process_open_fds"), 3);
  EXPECT_GE(samples.at("process_max_fds"), samples.at("process_open_fds"));
  EXPECT_GE(samples.at("process_cpu_seconds_total"), 0);
  // Assumes that the test program has been running for less than an hour.
  EXPECT_GT(samples.at("process_start_time_seconds"), now - 3600);
  EXPECT_LE(samples.at("process_start_time_seconds"), now + 2);  // boot time has whole seconds
}

TEST(MetricsProcess, ReadsTheProcFieldsByPosition) {
  testing::TempDir proc;
  // Times in the stat file count clock ticks, so the fake values are multiples of this machine's
  // tick rate and the expected seconds are the same everywhere.
  const long tick = ::sysconf(_SC_CLK_TCK);
  // A command name with spaces and a ')' must not shift the fields that follow it.
  proc.Write("self/stat", "4321 (my ) odd name) S 1 2 3 4 5 6 7 8 9 10 " + std::to_string(2 * tick) + " " +
                              std::to_string(tick) + " 16 17 18 19 20 21 " + std::to_string(50 * tick) +
                              " 1048576 10 25 26\n");
  proc.Write("stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  for (int fd = 0; fd < 5; ++fd) proc.Write("self/fd/" + std::to_string(fd), "");
  const auto collector = MakeProcessCollector(proc.path());
  Registry registry;
  registry.Register(collector);
  const auto samples = Samples(registry.Expose());
  // The 14th and 15th fields hold 2 and 1 seconds' worth of ticks, which add up to 3. The start
  // time is the 22nd field, 50 seconds, added to btime from the other file: 1700000050. Resident
  // memory is given in pages, hence the page size below.
  EXPECT_EQ(samples.at("process_cpu_seconds_total"), 3);
  EXPECT_EQ(samples.at("process_virtual_memory_bytes"), 1048576);
  EXPECT_EQ(samples.at("process_resident_memory_bytes"), 10.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(samples.at("process_start_time_seconds"), 1700000050);
  EXPECT_EQ(samples.at("process_open_fds"), 5);

  // Whatever cannot be read is left out rather than written as zero.
  testing::TempDir empty;
  Registry bare;
  bare.Register(MakeProcessCollector(empty.path()));
  const auto left = Samples(bare.Expose());
  EXPECT_EQ(left.size(), 1u);
  // The descriptor limit is the one figure that does not depend on the given folder, so it remains
  // when the folder is empty.
  EXPECT_EQ(left.count("process_max_fds"), 1u);
}

}  // namespace
}  // namespace ombrix::metrics

namespace ombrix {
namespace {

TEST(JobGauges, ShowTheCountsOnTheRegistry) {
  metrics::Registry registry;
  JobGauges gauges(registry);
  gauges.Publish(2, 1);
  std::string text = registry.Expose();
  EXPECT_NE(text.find("# HELP zelqo_tasks_on_hold Number of queued (on hold) tasks in the job-queue.\n"
                      "# TYPE zelqo_tasks_on_hold gauge\nzelqo_tasks_on_hold 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zelqo_tasks_running 1\n"), std::string::npos);
  // The braces matter: written with parentheses, the statement would declare a new variable called
  // registry instead of building gauges on the existing one.
  EXPECT_THROW(JobGauges{registry}, std::invalid_argument);  // registered once per registry
}

}  // namespace
}  // namespace ombrix
