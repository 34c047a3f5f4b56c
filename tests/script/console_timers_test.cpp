/*
 * Runs whole scripts through Interpreter and checks console output, timers, halting, exception
 * texts, the heap limit and the reuse of a context between jobs. RunScript gives one script a job
 * thread, captures stderr and the strings passed to seen, and can request a halt from a second
 * thread. The last test drives Interpreter itself, because it needs several jobs in a row on the
 * same thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "script/binding.h"
#include "script/job_runner.h"
#include "support/engine.h"

namespace ombrix::script {
namespace {

using std::chrono::steady_clock;

// What one run left behind: stderr_text holds the console output, and took covers the job thread's
// work including waits for timers.
struct Result {
  ScriptOutcome outcome;
  std::vector<std::string> seen;
  std::string stderr_text;
  std::chrono::milliseconds took{0};
};

// Runs `source`; `halt_after` requests a halt from another thread after that long.
Result RunScript(const std::string& source, std::optional<std::chrono::milliseconds> halt_after = {},
                 std::size_t heap_limit = kDefaultJobHeapBytes) {
  ProcessState process;
  DiscardingProgramLog log;
  Result r;
  // Shared by the interpreter and the halting thread, which requests the halt while Run is still
  // busy on the job thread.
  auto halt = std::make_shared<HaltSwitch>();
  ::testing::internal::CaptureStderr();
  auto start = steady_clock::now();
  std::thread halter;
  if (halt_after) {
    halter = std::thread([&] {
      std::this_thread::sleep_for(*halt_after);
      halt->Request();
    });
  }
  testing::OnJobThread([&] {
    Interpreter in({.job_id = "job", .heap_limit_bytes = heap_limit}, process, log, halt);
    in.Prepare(
        [&](Binder& bind) { bind.Function("seen", [&](const std::string& s) { r.seen.push_back(s); }); });
    r.outcome = in.Run("job.js", source);
  });
  // Taken before the join: a script that ends early would otherwise be charged for the rest of the
  // halter's sleep.
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
  // Needed before returning, since the halter refers to locals of this function and destroying a
  // joinable std::thread terminates the process.
  if (halter.joinable()) halter.join();
  r.stderr_text = ::testing::internal::GetCapturedStderr();
  return r;
}

// %d keeps the fraction of '42.5' while %i cuts 42.9 to 42, and a placeholder with no argument
// left stays as written. Surplus arguments are appended with spaces between them, and objects
// nested too deep print as [Object].
TEST(Console, FormatsLikeUtilFormatOneLinePerCall) {
  const std::pair<const char*, const char*> cases[] = {
      {"'a %s b', 'x'", "a x b"},
      {"'%d|%i|%f', '42.5', 42.9, '1.5x'", "42.5|42|1.5"},
      {"'%j', {a: [1, 'b']}", "{\"a\":[1,\"b\"]}"},
      {"'%o %O', {a: 's'}, [1, {b: null}]", "{ a: 's' } [ 1, { b: null } ]"},
      {"'100%% %s'", "100% %s"},
      {"'x', 1, 'y', {k: undefined}, [], function named() {}", "x 1 y { k: undefined } [] [Function: named]"},
      {"{a: {b: {c: {d: 1}}}}", "{ a: { b: { c: [Object] } } }"},
  };
  std::string source;
  for (auto [args, expected] : cases) source += std::string("console.log(") + args + ");\n";
  Result r = RunScript(source + "var o = {}; o.self = o; console.error('%j', o);");
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Ok) << r.outcome.text;
  std::istringstream lines(r.stderr_text);
  // Each output line must start with a date and time; group 1 is the message after them.
  std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    got.push_back(m[1]);
  }
  // Fatal on mismatch, because the loop below indexes got by case number. The extra line comes
  // from the console.error call with the circular object.
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(got.back(), "[Circular]");
}

// The interval's second tick and the 10 ms timeout fall due at about the same time, and the
// timeout is expected first. The run lasts until no timer is pending, so it takes at least 60 ms,
// and the interval has to clear itself on its third tick for the run to end.
TEST(Timers, RunInDueOrderWithArgumentsAndCanBeCleared) {
  Result r = RunScript(
      "setTimeout(function (a, b) { seen('late ' + a + b); }, 60, 'x', 'y');"
      "setTimeout(function () { seen('early'); }, 10);"
      "var t = setTimeout(function () { seen('cleared'); }, 20); clearTimeout(t);"
      "var n = 0; var i = setInterval(function () { seen('tick'); if (++n === 3) clearInterval(i); }, 5);"
      "seen('top');");
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"top", "tick", "early", "tick", "tick", "late xy"}));
  EXPECT_GE(r.took.count(), 60);
}

// An error at the top level is still the outcome, but timers already set run first. An error
// inside a timer callback ends the run at once, so the 50 ms timer is dropped.
TEST(Timers, ErrorsKeepPendingTimersOnlyForTheTopLevel) {
  Result top = RunScript("setTimeout(function () { seen('still runs'); }, 5); throw new Error('top');");
  EXPECT_EQ(top.outcome.kind, ScriptOutcome::Kind::Exception);
  EXPECT_EQ(top.seen, std::vector<std::string>{"still runs"});
  EXPECT_NE(top.outcome.text.find("Error: top"), std::string::npos);

  Result inner = RunScript(
      "setTimeout(function () { throw new TypeError('in timer'); }, 5);"
      "setTimeout(function () { seen('never'); }, 50);");
  EXPECT_EQ(inner.outcome.kind, ScriptOutcome::Kind::Exception);
  EXPECT_NE(inner.outcome.text.find("TypeError: in timer"), std::string::npos);
  EXPECT_TRUE(inner.seen.empty());
}

// The sources cover a plain loop, a loop inside finally that would swallow a catchable error, a
// ten-minute timer wait and a regular expression with exponential backtracking. With the halt at
// 100 ms, each has to be over within a second.
TEST(Halts, InterruptRunningCodeAndTimerWaitsAtOnce) {
  for (const char* source : {"while (true) {}", "try { while (true) {} } finally { while (true) {} }",
                             "setTimeout(function () {}, 600000);", "/(a+)+b/.test('a'.repeat(40) + 'c');"}) {
    Result r = RunScript(source, std::chrono::milliseconds(100));
    EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::Halted) << source << ": " << r.outcome.text;
    // rfind with position 0 is a prefix test, as the place where the script stopped may follow.
    EXPECT_EQ(r.outcome.text.rfind("Halt signal received, gracefully stopping job execution", 0), 0u);
    EXPECT_LT(r.took.count(), 1000) << source;
  }
  Result r = RunScript("var i = 0;\nwhile (true) { i++; }", std::chrono::milliseconds(50));
  EXPECT_TRUE(std::regex_search(r.outcome.text, std::regex(" at job\\.js:2:\\d+$"))) << r.outcome.text;
}

// CleanCrashText drops dots, so a.b becomes ab and job.js becomes jobjs, and joins the stack lines
// with spaces. Positions count from 1: in the third source line, new stands at column 9, after two
// spaces and "throw ".
TEST(Exceptions, CarryStackLinesThatCleanToOneLine) {
  Result r = RunScript("var x = 1;\nfunction thrower() {\n  throw new Error(\"a.b\");\n}\nthrower();");
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Exception);
  EXPECT_EQ(CleanCrashText(r.outcome.text), "Error: ab at thrower jobjs:3:9 at jobjs:5:1");

  Result syntax = RunScript("var x = ;");
  ASSERT_EQ(syntax.outcome.kind, ScriptOutcome::Kind::Exception);
  EXPECT_NE(syntax.outcome.text.find("SyntaxError"), std::string::npos);
  EXPECT_NE(syntax.outcome.text.find("job.js:1:9"), std::string::npos) << syntax.outcome.text;

  // A thrown value that is no Error starts the text itself, without the engine's
  // "uncaught exception: " prefix.
  const std::pair<const char*, const char*> thrown[] = {
      {"throw \"boom\";", "boom at jobjs:1:1"},
      {"\nthrow 42;", "42 at jobjs:2:1"},
      {"throw new TypeError('uncaught exception: real');",
       "TypeError: uncaught exception: real at jobjs:1:7"},
  };
  for (auto [source, text] : thrown) {
    Result t = RunScript(source);
    ASSERT_EQ(t.outcome.kind, ScriptOutcome::Kind::Exception) << source;
    EXPECT_EQ(CleanCrashText(t.outcome.text), text) << t.outcome.text;
  }

  // Trimming comes before "anonymous:" is removed.
  EXPECT_EQ(CleanCrashText("  (anonymous: x)  \n\n  at <anonymous>:1:2 "), " x at 1:2");
}

TEST(HeapLimit, EndsAJobThatOutgrowsItUncatchablyWithAnOutOfMemoryText) {
  // Each script stops itself (and so fails the test) long before it could take the
  // machine's memory if the limit did not hold.
  const char* guard = "if (a.length > 20e6 || Date.now() - t0 > 30000) throw new Error('not stopped');";
  const std::pair<const char*, std::string> growers[] = {
      // Elements of numbers live outside the engine's GC heap: no collection ever runs.
      {"numbers", "for (var i = 0;; i++) { a.push(i); @ }"},
      // Objects fill the GC heap; the engine's catchable error must not let it go on.
      {"objects", "for (var i = 0;; i++) { try { a.push({n: i}); } catch (e) {} @ }"},
      {"strings", "for (var i = 0;; i++) { a.push('text ' + i + ' ' + i); @ }"},
      {"buffers", "for (var i = 0;; i++) { a.push(new ArrayBuffer(65536)); @ }"},
  };
  for (const auto& [name, loop] : growers) {
    SCOPED_TRACE(name);
    std::string source = "var a = [], t0 = Date.now();\n" + loop;
    // Puts the guard where the loop has its @ marker, so each grower needs exactly one.
    source.replace(source.find('@'), 1, guard);
    Result r = RunScript(source, std::nullopt, std::size_t{32} << 20);
    EXPECT_EQ(r.outcome.kind, ScriptOutcome::Kind::InternalError) << r.outcome.text;
    EXPECT_EQ(r.outcome.text, "out of memory: the job reached its heap limit of 32 MiB");
  }
  // Below the limit nothing changes.
  Result fine = RunScript("var a = []; for (var i = 0; i < 1e6; i++) a.push(i); seen(String(a.length));",
                          std::nullopt, std::size_t{32} << 20);
  EXPECT_EQ(fine.outcome.kind, ScriptOutcome::Kind::Ok) << fine.outcome.text;
  EXPECT_EQ(fine.seen, std::vector<std::string>{"1000000"});
}

// Steps depend on their order: kept describes what the previous step left. A normal end keeps the
// context, as for b, while the exception in c makes d start afresh. Job b's line shows the globals
// gone and the built-ins restored: push works again, so a.length is 1, and JSON.parse('7') gives
// 7.
TEST(KeptContexts, AJobThreadsNextJobSeesNothingOfTheLastOne) {
  ProcessState process;
  DiscardingProgramLog log;
  std::vector<std::string> seen;  // "job: text", from every job of the thread
  struct Step {
    const char* job;
    const char* source;
    std::size_t heap_limit;
    ScriptOutcome::Kind expected;
    bool kept;  // runs in the context the step before left
  };
  const Step steps[] = {
      // Changes every place a script can reach, and leaves a timer and a promise job
      // that ran: it ends normally, so its context is kept.
      {"a",
       "globalThis.leak = 1; Object.prototype.evil = 1; Array.prototype.push = null;"
       "JSON.parse = function () { return 'hijacked'; }; var later = 0;"
       "setTimeout(function () { later = 1; }, 1); Promise.resolve().then(function () { seen('then'); });",
       kDefaultJobHeapBytes, ScriptOutcome::Kind::Ok, false},
      {"b",
       "var a = []; a.push(2);"
       "seen([typeof leak, 'evil' in {}, a.length, JSON.parse('7'), typeof later].join(' '));",
       kDefaultJobHeapBytes, ScriptOutcome::Kind::Ok, true},
      // Fails with a promise job still queued: that job must never run, so the context
      // goes with it and the next job starts afresh.
      {"c", "Promise.resolve().then(function () { seen('late'); }); throw new Error('boom');",
       kDefaultJobHeapBytes, ScriptOutcome::Kind::Exception, true},
      {"d", "Promise.resolve(1).then(function (v) { seen('own ' + v); });", kDefaultJobHeapBytes,
       ScriptOutcome::Kind::Ok, false},
      // A large heap left behind by one job counts neither against the next job's
      // smaller limit nor lifts it.
      {"e", "var big = []; for (var i = 0; i < 3e6; i++) big.push({n: i}); seen(String(big.length));",
       std::size_t{1} << 30, ScriptOutcome::Kind::Ok, true},
      {"f", "var a = []; for (var i = 0; i < 1e6; i++) a.push(i); seen(String(a.length));",
       std::size_t{32} << 20, ScriptOutcome::Kind::Ok, true},
      {"g", "var a = []; for (var i = 0; i < 3e7; i++) a.push({n: i}); seen('not stopped');",
       std::size_t{32} << 20, ScriptOutcome::Kind::InternalError, true},
  };
  // The whole table runs in one call, so all steps share a thread. Each interpreter is destroyed
  // at the end of its iteration, before the next one looks for a context to reuse.
  testing::OnJobThread([&] {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.job);
      Interpreter in({.job_id = step.job, .heap_limit_bytes = step.heap_limit}, process, log);
      EXPECT_EQ(in.InKeptContext(), step.kept);
      in.Prepare([&](Binder& bind) {
        // The label is copied when the function is bound, so an entry names the job whose binding
        // wrote it.
        bind.Function("seen", [&seen, job = std::string(step.job)](const std::string& s) {
          seen.push_back(job + ": " + s);
        });
      });
      ScriptOutcome outcome = in.Run("job.js", step.source);
      EXPECT_EQ(outcome.kind, step.expected) << outcome.text;
    }
  });
  // Absence counts too: no entry from c means its queued promise job did not run, and none from g
  // means the limit stopped it before its last statement.
  EXPECT_EQ(seen, (std::vector<std::string>{"a: then", "b: undefined false 1 7 undefined", "d: own 1",
                                            "e: 3000000", "f: 1000000"}));
}

}  // namespace
}  // namespace ombrix::script
