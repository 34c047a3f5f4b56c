// The record store as seen by more than one process: another process of the same
// installation reads what this one saved, and a process killed in the middle of a save
// leaves a record that loads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/process_keys.h"
#include "store/record_crypto.h"
#include "store/record_store.h"
#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using testing::BackgroundProcess;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// tests/store/store_tool.cpp, built beside this test.
const std::string kStoreTool = OMBRIX_STORE_TOOL;

// Variables a child process gets on top of this process's environment; an empty value
// removes the variable.
using Variables = std::map<std::string, std::string>;

// The configuration key a process computes from `vars` (a variable missing from `vars`
// is taken as unset).
Sha256Digest KeyOf(const Variables& vars) {
  return ConfigurationKey(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      "");
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets an environment variable of this process (and so of the children it starts) for
// one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StoreAcrossProcesses, ARecordLoadsInAnotherProcessOnlyUnderTheSameKeyEnvironment) {
  const Variables alpha{{"VORPA_EK", "alpha passphrase"}};
  const Variables beta{{"VORPA_EK", "beta passphrase"}};
  const Variables unset{{"VORPA_EK", ""}};  // the default passphrase
  struct Case {
    const char* what;
    Variables writer, reader;
    bool decodes;
  };
  const Case cases[] = {
      {"same passphrase", alpha, alpha, true},
      {"default passphrase in both", unset, unset, true},
      {"another passphrase", alpha, beta, false},
      {"passphrase only in the writer", alpha, unset, false},
      {"passphrase only in the reader", unset, beta, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    // One record written by a child process, one by this process; each is read by the
    // other side.
    ProcessResult saved =
        RunProcess({kStoreTool, "save", dir, "by-child", "child value"}, tmp.path(), c.writer);
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    ASSERT_TRUE(
        RecordStore(ConfigDir{tmp.path()}, KeyOf(c.writer)).Save(SecretObj{"by-test", "test value"}).ok());

    StoreResult<SecretObj> here =
        RecordStore(ConfigDir{tmp.path()}, KeyOf(c.reader)).Load<SecretObj>("by-child");
    ProcessResult there = RunProcess({kStoreTool, "load", dir, "by-test"}, tmp.path(), c.reader);
    if (c.decodes) {
      ASSERT_TRUE(here.ok()) << here.status().message();
      EXPECT_EQ(here->Secret, "child value");
      EXPECT_EQ(there.exit_code, 0) << there.err;
      EXPECT_EQ(there.out, "test value\n");
    } else {
      EXPECT_EQ(here.status().code(), StoreErrc::kUnreadable);
      EXPECT_EQ(here.status().message(), "cipher: message authentication failed");
      EXPECT_EQ(there.exit_code, 1);
      EXPECT_EQ(there.err, "cipher: message authentication failed\n");
      EXPECT_EQ(there.out, "");
    }
  }
}

// Parses what `store_tool loop` saves: a decimal number and nothing else.
std::optional<unsigned long long> LoopValue(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// Waits until `file` no longer holds `old` (at most 10 seconds). Every save changes
// the bytes, since each sealing draws a fresh nonce.
bool WaitForReplacement(const fs::path& file, const std::string& old) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::ReadFile(file) == old) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(StoreAcrossProcesses, KillingASavingProcessLeavesTheOldOrTheNewRecordNeverABrokenOne) {
  // Each round starts a saving loop, waits for its first completed save (starting a
  // process takes longer than a save) and kills it after a random further moment, which
  // lands anywhere in the save that follows: in the write, a flush or the rename. A
  // failure shows the seed of the random moments.
  constexpr int kKills = 120;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20'000);

  ScopedVariable passphrase("VORPA_EK", "crash test passphrase");
  TempDir tmp;
  RecordStore store(ConfigDir{tmp.path()}, ConfigurationKey(ProcessEnvironment, ""));
  ASSERT_TRUE(store.Save(SecretObj{"counter", "0"}).ok());
  const fs::path record = tmp.path() / "cfg/meta" / Sha256str("counter");

  unsigned long long last = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string before = testing::ReadFile(record);
    BackgroundProcess loop({kStoreTool, "loop", tmp.path().string(), "counter"}, tmp.path());
    ASSERT_TRUE(loop.running());
    bool saved = WaitForReplacement(record, before);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    int status = loop.Kill(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the loop ended by itself (exit code " << WEXITSTATUS(status) << ") before kill " << kill;
    ASSERT_TRUE(saved) << "the loop completed no save before kill " << kill;

    StoreResult<SecretObj> loaded = store.Load<SecretObj>("counter");
    ASSERT_TRUE(loaded.ok()) << "after kill " << kill << ": " << loaded.status().message();
    std::optional<unsigned long long> value = LoopValue(loaded->Secret);
    ASSERT_TRUE(value) << "after kill " << kill << ": " << loaded->Secret;
    // Each loop continues from the stored number and completed at least one save, so
    // the number must have grown; anything else means a completed save was lost.
    ASSERT_GT(*value, last) << "after kill " << kill;
    last = *value;

    // Temporary files of interrupted saves lie beside the record; none of them counts.
    StoreResult<std::vector<fs::path>> files = store.Files<SecretObj>();
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(*files, std::vector<fs::path>{record}) << "after kill " << kill;
    ASSERT_EQ(store.List<SecretObj>()->size(), 1u) << "after kill " << kill;
  }

  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(record.parent_path())) leftovers += entry.path() != record;
  RecordProperty("saves", std::to_string(last));
  RecordProperty("interrupted_saves_left_temporaries", std::to_string(leftovers));
}

}  // namespace
}  // namespace ombrix
