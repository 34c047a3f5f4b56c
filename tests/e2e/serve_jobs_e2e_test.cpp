/*
 * Drives a live service over HTTPS through whole job lifecycles: endless scripts halted in bulk, a
 * cron entry that fires until deleted, an exported script run from the command line, the README
 * tour and a load run. The fixture gives each test its own service and directory. Except for the
 * tour, whose shell script makes its own calls, a test logs in first and passes the
 * administrator's header to its later calls. Jobs go on after the request that made them is
 * answered, so results are polled for. Each test ends by requiring exit status 0.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>

#include "e2e/serve_fixture.h"

namespace ombrix::e2e {
namespace {

// Equal IDs collapse in the set, so a set smaller than its list reveals a duplicate.
std::set<std::string> JobIDsOf(const Json& list) {
  std::set<std::string> ids;
  for (const Json& job : list) ids.insert(job.value("jobID", ""));
  return ids;
}

TEST_F(Serve, StopAllHaltsEveryRunningJob) {
  HttpHeaders admin = InitAndLogin();
  // The script cannot end by itself, so a Halted status can only come from the DELETE.
  std::string spin = StoreScript(admin, "while (true) {}");
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(RunScript(admin, spin));
  // All three must be running before the DELETE, or it might meet a job that is still queued.
  for (const std::string& job : jobs) EXPECT_EQ(WaitFor(job, admin, "Running"), "Running");
  EXPECT_EQ(Call("DELETE", "/v1/adm/jobs", admin).status, 200);
  for (const std::string& job : jobs) EXPECT_EQ(WaitFor(job, admin, "Halted"), "Halted");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Serve, CronJobCreatedThroughTheApiFiresUntilDeleted) {
  HttpHeaders admin = InitAndLogin();
  std::string script = StoreScript(admin, "Log('tick')");
  HttpResponse made = Call(
      "POST", "/v1/adm/cronjobs", admin,
      R"({"ID":"every-second","cronDef":"@every 1s","jobType":"SCRIPT","scriptId":")" + script + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;

  // Collects finished runs by ID, so a run seen in several polls counts once.
  auto fired = [&] {
    std::set<std::string> done;
    for (const Json& job : Json::parse(Call("GET", "/v1/adm/jobs", admin).body)) {
      if (job.value("jobStatusString", "") == "Done") done.insert(job.value("jobID", ""));
    }
    return done;
  };
  // Up to 50 pauses of 100 ms, about 5 s, for two firings of a one-second schedule.
  for (int i = 0; i < 50 && fired().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(fired().size(), 2u);

  EXPECT_EQ(Call("DELETE", "/v1/adm/cronjobs/every-second", admin).status, 200);
  EXPECT_EQ(Call("GET", "/v1/adm/cronjobs/every-second", admin).status, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a run started at the deletion ends
  std::size_t after_delete = Json::parse(Call("GET", "/v1/adm/jobs", admin).body).size();
  // Long enough for two more ticks. The comparison takes the size of the whole list, so a late
  // firing would show in whatever state its job is.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Json::parse(Call("GET", "/v1/adm/jobs", admin).body).size(), after_delete);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Serve, ExportedScriptRunsWithTheRunCommand) {
  HttpHeaders admin = InitAndLogin();
  std::string script = StoreScript(admin, "console.log('exported ' + Params('who'))");
  HttpResponse exported = Call("GET", "/v1/adm/exports/scripts/" + script, admin);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body.find("console.log"), std::string::npos);  // encrypted, not plain code
  root.Write("job.eombrixjs", exported.body);
  // The -p value fills Params('who'), so the script prints "exported by run". The relative file
  // name resolves because the command works in root.
  auto run = testing::RunProcess(
      {testing::OmbrixBinary(), "run", "-f", "job.eombrixjs", "-p", R"([{"name":"who","value":"by run"}])"},
      root.path());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("exported by run"), std::string::npos) << run.err;
  EXPECT_EQ(Stop(), 0);
}

// The README's quick tour, run as written against this service: only the address, the
// certificate and the program's path are replaced.
TEST_F(Serve, ReadmeQuickTourRunsAsWritten) {
  std::ifstream readme(std::string(OMBRIX_SOURCE_DIR) + "/README.md");
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  std::size_t marker = text.find("<!-- quick-tour -->\n```sh\n");
  ASSERT_NE(marker, std::string::npos);
  // The tour starts after the line break that ends the opening fence and stops before the closing
  // fence.
  std::size_t begin = text.find('\n', text.find("```sh", marker)) + 1;
  std::string tour = text.substr(begin, text.find("```", begin) - begin);
  tour = std::regex_replace(tour, std::regex("https://127\\.0\\.0\\.1:44399"),
                            "https://127.0.0.1:" + std::to_string(port));
  tour = std::regex_replace(tour, std::regex("cert=demo/\\S+"), "cert=" + Cert());
  // Matching the line break limits this to commands at the start of a line; the break is put back
  // in the replacement.
  tour = std::regex_replace(tour, std::regex("\nombrix run"), "\n" + testing::OmbrixBinary() + " run");
  // With these options a failing command, also one inside a pipe, or an unset variable ends the
  // script with an error, which the exit code check then sees.
  root.Write("tour.sh", "set -euo pipefail\n" + tour);

  auto ran = testing::RunProcess({"bash", "tour.sh"}, root.path());
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  for (const char* expected :
       {"Done\n", "hi there", "Halted\n", "\"maxJobs\":32", "hi export", "Successfully logged out"}) {
    EXPECT_NE(ran.out.find(expected), std::string::npos) << expected << " in\n" << ran.out << ran.err;
  }
  EXPECT_EQ(Stop(), 0);
}

// Load: 2,000 trivial jobs through the API on 32 runners, posted from four clients while
// a fifth keeps reading the job list. Every job must end Done exactly once and every
// list read must be consistent. Prints jobs per second and the list's latency.
TEST_F(Serve, TwoThousandJobsEndDoneWhileTheListStaysCorrect) {
  // The fixture's service runs with default options, so it is replaced by one with 32 runners and
  // a rate limit high enough for the constant posting and polling.
  Stop();
  Start({"--runners", "32", "--ratelim", "1000000"});
  HttpHeaders admin = InitAndLogin();
  std::string script = StoreScript(admin, "var x = 1 + 1;");
  constexpr int kJobs = 2000;
  // Must divide kJobs evenly: 4 clients post 500 each, but 3 would post 666 each, 1,998 in all,
  // and the final count would fail.
  constexpr int kClients = 4;

  // Guards posted and statuses_seen, which several threads use. list_ms needs no lock: only the
  // reader touches it until it has been joined.
  std::mutex mutex;
  std::set<std::string> posted;
  std::atomic<int> failures{0};
  std::atomic<bool> posting{true};
  std::vector<double> list_ms;
  std::atomic<int> inconsistent{0};
  std::set<std::string> statuses_seen;  // a saturated pool shows jobs queued, running and done

  auto started = std::chrono::steady_clock::now();
  std::thread reader([&] {
    while (posting) {
      auto t0 = std::chrono::steady_clock::now();
      HttpResponse r;
      // An exception leaving a thread function would end the whole test program, so a failed call
      // is counted instead.
      try {
        r = Call("GET", "/v1/adm/jobs", admin);
      } catch (const HttpError&) {
        ++inconsistent;
        continue;
      }
      list_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // With false as the last argument bad JSON gives a discarded value instead of an exception,
      // and the is_array check catches it.
      Json list = Json::parse(r.body, nullptr, false);
      if (r.status != 200 || !list.is_array()) {
        ++inconsistent;
        continue;
      }
      std::set<std::string> ids = JobIDsOf(list);
      // Taken after the list has arrived: posted can only have grown since, which lowers the
      // number of unknown IDs and never raises it.
      std::lock_guard lock(mutex);
      for (const Json& job : list) statuses_seen.insert(job.value("jobStatusString", ""));
      // No duplicates, and no job the clients have not been answered about yet except
      // those in flight (at most one per client).
      std::size_t unknown =
          std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return !posted.contains(id); });
      if (ids.size() != list.size() || unknown > static_cast<std::size_t>(kClients)) ++inconsistent;
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kJobs / kClients; ++i) {
        HttpResponse r;
        try {
          r = Call("POST", "/v1/adm/jobs", admin, R"({"jobType":"SCRIPT","scriptId":")" + script + R"("})");
        } catch (const HttpError&) {
          ++failures;
          continue;
        }
        Json answer = Json::parse(r.body, nullptr, false);
        if (r.status != 201 || !answer.is_object()) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mutex);
        // A failed insert means the service gave the same ID twice.
        if (!posted.insert(answer.value("jobID", "")).second) ++failures;
      }
    });
  }
  for (std::thread& t : clients) t.join();

  std::set<std::string> done;
  // Waits up to 600 pauses of 100 ms, about a minute, for the queue to drain after the last POST.
  for (int i = 0; i < 600; ++i) {
    Json list = Json::parse(Call("GET", "/v1/adm/jobs", admin).body);
    done.clear();
    for (const Json& job : list)
      if (job.value("jobStatusString", "") == "Done") done.insert(job.value("jobID", ""));
    if (done.size() >= posted.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Cleared only now, so that the list is also read while the queue drains. The join must come
  // before list_ms and statuses_seen are used without the lock.
  posting = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(posted.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(done, posted);
  EXPECT_EQ(inconsistent.load(), 0);
  for (const char* status : {"Queued", "Running", "Done"})
    EXPECT_TRUE(statuses_seen.contains(status)) << status;
  // Starting is allowed but not demanded, as it may pass between two reads; any other status, such
  // as a failure, fails the test.
  for (const std::string& status : statuses_seen)
    EXPECT_TRUE(status == "Queued" || status == "Starting" || status == "Running" || status == "Done")
        << status;
  std::sort(list_ms.begin(), list_ms.end());
  // Needs the sorted list. The index is rounded down: with 10 reads p50 is index 4 (0.5 * 9 =
  // 4.5), and p = 1.0 gives the largest.
  auto pct = [&](double p) {
    return list_ms.empty() ? 0.0 : list_ms[static_cast<std::size_t>(p * (list_ms.size() - 1))];
  };
  std::cout << "load: " << kJobs << " jobs in " << seconds << " s = " << kJobs / seconds
            << " jobs/s; GET /v1/adm/jobs latency over " << list_ms.size() << " reads: p50 " << pct(0.5)
            << " ms, p90 " << pct(0.9) << " ms, p99 " << pct(0.99) << " ms, max " << pct(1.0) << " ms\n";
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace ombrix::e2e
