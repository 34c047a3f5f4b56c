// Save and load rate of the record store for a typical record (a stored script with about
// 2 KiB of code), against plain file operations on the same number of bytes:
//
//   StoreSave                 seal + temporary file + write + fsync + rename + folder fsync
//   PlainWriteRename          open + write + fsync + close + rename of the sealed bytes
//   PlainWriteRenameSyncDir   the same plus the folder fsync: the store's file protocol
//                             without the sealing
//   StoreLoad                 read + open (authenticate, decrypt) + parse + decode
//   PlainRead                 open + read + close of the record file
//
// Times are wall-clock times: a save mostly waits for the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "store/record_crypto.h"
#include "store/record_store.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one benchmark, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / ("ombrix-store-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const Sha256Digest kKey = Sha256("store benchmark key");

ScriptObj TypicalScript() {
  std::string code;
  while (code.size() < 2048)
    code += "var files = FindFiles(\"/data/in\", \"*.csv\"); CopyFile(files[0], out);\n";
  return {"Nightly0123456789", 0, "JavaScript", "nightly export", code, "", {"from", "to"}, Clock::now()};
}

// The number of bytes a save of TypicalScript() writes.
std::size_t SealedSize() { return CryptoMarshal(kKey, RecordToJson(TypicalScript())).size(); }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void WriteFully(int fd, const std::string& bytes) {
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
}

void BM_StoreSave(benchmark::State& state) {
  ScratchFolder folder;
  RecordStore store(ConfigDir{folder.path()}, kKey);
  const ScriptObj script = TypicalScript();
  for (auto _ : state) Check(store.Save(script).ok(), "save");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(SealedSize()));
}
BENCHMARK(BM_StoreSave)->UseRealTime();

void PlainWriteRename(benchmark::State& state, bool sync_folder) {
  ScratchFolder folder;
  const std::string bytes(SealedSize(), 'x');
  const fs::path target = folder.path() / "record";
  const fs::path tmp = folder.path() / "record.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "open");
    WriteFully(fd, bytes);
    Check(::fsync(fd) == 0, "fsync");
    Check(::close(fd) == 0, "close");
    Check(::rename(tmp.c_str(), target.c_str()) == 0, "rename");
    if (sync_folder) {
      int dir = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Check(dir >= 0 && ::fsync(dir) == 0, "folder fsync");
      ::close(dir);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK_CAPTURE(PlainWriteRename, PlainWriteRename, false)->UseRealTime();
BENCHMARK_CAPTURE(PlainWriteRename, PlainWriteRenameSyncDir, true)->UseRealTime();

void BM_StoreLoad(benchmark::State& state) {
  ScratchFolder folder;
  RecordStore store(ConfigDir{folder.path()}, kKey);
  const ScriptObj script = TypicalScript();
  Check(store.Save(script).ok(), "save");
  for (auto _ : state) {
    StoreResult<ScriptObj> loaded = store.Load<ScriptObj>(script.ID);
    Check(loaded.ok(), "load");
    benchmark::DoNotOptimize(loaded->ScriptCode.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLoad)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  ScratchFolder folder;
  RecordStore store(ConfigDir{folder.path()}, kKey);
  const ScriptObj script = TypicalScript();
  Check(store.Save(script).ok(), "save");
  const fs::path file = folder.path() / "cfg/scripts" / Sha256str(script.ID);
  std::string content;
  char buf[8192];
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open");
    content.clear();
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(content.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRead)->UseRealTime();

}  // namespace
}  // namespace ombrix
