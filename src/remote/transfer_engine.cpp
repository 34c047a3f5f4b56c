// The transfer engine's shared parts and the download pass; the upload pass is in
// upload_pass.cpp.
#include "remote/transfer_engine.h"

#include <sys/stat.h>

#include "core/rate_counter.h"
#include "library/local_files.h"
#include "remote/bounds.h"
#include "remote/client_report.h"
#include "remote/dare/dare.h"
#include "remote/io/copy.h"
#include "remote/io/counting.h"
#include "remote/io/local_file.h"
#include "remote/io/progress_bar.h"
#include "remote/paths.h"
#include "remote/remote_client.h"
#include "remote/transfer_steps.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote {
namespace {

// Guards the local side as well as the walk: names come from the server's listing and are joined
// to a local folder, so one with a separator or ".." could land outside it. "." and ".." are
// dropped before the folder branch too, which keeps the recursion from entering the same folder
// again or climbing to its parent.
bool PassedOver(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos;
}

// Uses lstat, so a symbolic link counts as taken even when its target is gone. Any lstat failure,
// not just absence, reads as free.
bool LocalPathTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The options are held by reference and the job id is copied. `now` supplies the time for version
// stamps.
TransferEngine::TransferEngine(script::JobContext& job, RemoteClient& client, Member& member,
                               std::function<Clock::time_point()> now)
    : job_(job),
      client_(client),
      member_(member),
      options_(client.Options),
      job_id_(client.job_id()),
      now_(std::move(now)) {}

// ---- shared --------------------------------------------------------------------------------

std::string TransferEngine::InterruptText() const { return InterruptReason(job_, job_id_); }

bool TransferEngine::StopRequested() {
  std::string reason = InterruptText();
  if (reason.empty()) return false;
  job_.SetLastError(reason);
  return true;
}

// A policy skip (code 1) is counted apart from failures and never stops the pass, whatever
// StopOnTransferError says. For example, code 2 on a download adds one to FailedDownloads and
// stops the pass only when that option is set. In both cases the description replaces LastError.
bool TransferEngine::CountOutcome(const TransferOutcome& outcome, bool upload) {
  if (outcome.ok()) {
    // A successful upload counted itself in the step, with its bytes.
    if (!upload) UpdateJobRecord(job_, job_id_, [](JobInfoObj& r) { ++r.DownloadedFiles; });
    return false;
  }
  job_.SetLastError(outcome.description);
  bool skipped = outcome.code == 1;
  UpdateJobRecord(job_, job_id_, [&](JobInfoObj& r) {
    if (skipped) {
      ++(upload ? r.SkippedUploads : r.SkippedDownloads);
    } else {
      ++(upload ? r.FailedUploads : r.FailedDownloads);
    }
  });
  return !skipped && options_.StopOnTransferError;
}

// Reads the job record's counter, which CountOutcome raises, rather than a tally kept by the
// engine.
std::optional<std::int64_t> TransferEngine::FailedSoFar(bool upload) const {
  std::optional<JobInfoObj> record = job_.Process().jobs.Get(job_id_);
  if (!record) return std::nullopt;
  return upload ? record->FailedUploads : record->FailedDownloads;
}

// A configured secret name wins over the literal OTFEKey, and the secret is looked up again at
// each call.
std::string TransferEngine::KeyText() const {
  if (!options_.OTFEKeyFromSecret.empty()) return script::GetSecret(job_, options_.OTFEKeyFromSecret);
  return options_.OTFEKey;
}

// Local time, to the second: "20240131T235959".
std::string TransferEngine::VersionStamp() const { return FileTimeStamp(now_()).substr(0, 15); }

// ---- download pass ---------------------------------------------------------------------------

bool TransferEngine::Download(const std::string& pattern, const std::string& local_folder, bool recursive) {
  held_entries_ = 0;
  pass_folder_ = SplitAtLastSlash(pattern).folder;
  // An unreadable start folder fails the pass here, while the same result from a sub-folder is
  // ignored inside DownloadLevel. A walk that reached its end still returns false if the job has
  // failed downloads; a job without a record counts as having none.
  if (DownloadLevel(pattern, local_folder, recursive, 0) != PassEnd::kDone) return false;
  return FailedSoFar(false).value_or(0) == 0;
}

// The constant true lets callers write `limit exceeded && BoundHit(...)`, so the report is made
// only when the limit is really passed.
bool TransferEngine::BoundHit(const std::string& error) {
  job_.SetLastError(error);
  script::ConsoleLog(job_, "!! ERROR: " + error);
  return true;
}

TransferEngine::PassEnd TransferEngine::DownloadLevel(const std::string& pattern,
                                                      const std::string& local_folder, bool recursive,
                                                      int depth) {
  script::ConsoleLog(job_, "~~ GET " + pattern + " -> " + local_folder + (recursive ? " [RECURSIVE]" : ""));
  SplitPattern split = SplitAtLastSlash(pattern);
  const std::string mask = LiteralBackslashMask(split.name);
  auto listed = member_.List(split.folder);
  if (!listed.ok()) return PassEnd::kUnreadable;
  // The listings of every folder the pass is in are held at once: together they stay
  // within the entries bound, and the pass goes no deeper than the depth bound.
  struct Held {
    std::size_t& total;
    std::size_t count;
    // Gives this level's entries back on every return path. With 300 entries here and 500 in a
    // sub-folder the total is 800 while the pass is below, and 300 again before the next sibling
    // is listed.
    ~Held() { total -= count; }
  } held{held_entries_, listed->size()};
  // Must run before any return that follows the construction of `held`, since the destructor
  // subtracts the count unconditionally.
  held_entries_ += held.count;
  if (held_entries_ > kMaxListingEntries && BoundHit(ListingBoundError(pass_folder_)))
    return PassEnd::kStopped;
  for (const RemoteEntry& entry : listed.value()) {
    if (StopRequested()) return PassEnd::kStopped;
    if (PassedOver(entry.name)) continue;
    // Everything that is not a folder goes through the file step. The mask filters only these
    // entries; folders are entered whatever their name, so matching files below them are still
    // found.
    if (entry.kind != EntryKind::kFolder) {
      if (!library::MatchesMask(mask, entry.name)) continue;
      TransferOutcome outcome = DownloadFile(split.folder + entry.name, JoinPath(local_folder, entry.name));
      if (CountOutcome(outcome, false)) return PassEnd::kStopped;
    } else if (recursive) {
      // The start folder has depth 0, so folders at depth kMaxTreeDepth are still listed and their
      // files fetched; only a further sub-folder there ends the pass.
      if (depth >= kMaxTreeDepth && BoundHit(DepthBoundError(pass_folder_))) return PassEnd::kStopped;
      // A sub-folder that cannot be listed is passed over; a stop ends every level.
      const std::string local_below =
          member_.Caps().flat_recursive_download ? local_folder : JoinPath(local_folder, entry.name);
      PassEnd below =
          DownloadLevel(split.folder + entry.name + "/" + split.name, local_below, true, depth + 1);
      if (below == PassEnd::kStopped) return below;
    }
  }
  return PassEnd::kDone;
}

// The remote file is opened before anything local is created or moved, so a missing source leaves
// the local side as it was. Post-transfer steps run only after the copy, the close and the size
// check have all succeeded.
TransferOutcome TransferEngine::DownloadFile(const std::string& remote_path, const std::string& local_path) {
  const Capabilities& caps = member_.Caps();
  const bool temp = options_.DownloadWithTempName;
  const std::string work = temp ? local_path + ".tempfile" : local_path;
  ClientReport report(job_, job_id_, "GET");
  report.Params(remote_path).BytesUp(static_cast<std::int64_t>(remote_path.size()) + 4);
  report.Console(">> GET " + remote_path + " -> " + work);
  auto fail = [&](int status, const std::string& params, const std::string& error) {
    report.Params(params).Fail(status, error, std::nullopt, caps.download_step_sets_last_error);
    return TransferOutcome{2, error};
  };

  auto opened = member_.OpenRead(remote_path);
  if (!opened.ok()) return fail(404, remote_path, opened.error());
  RemoteSource& source = opened.value();
  // The remote file is closed on every way out, after the local one.
  struct CloseSource {
    explicit CloseSource(ByteReader& r) : reader(r) {}
    ~CloseSource() { (void)reader.Close(); }
    ByteReader& reader;
  };
  // Held in an optional so that the success path can close the reader early, while the failure
  // returns leave it to the destructor.
  std::optional<CloseSource> close_source(std::in_place, *source.reader);

  if (std::string error = MakeLocalFolders(LocalParent(local_path)); !error.empty()) {
    return fail(500, work, error);
  }
  std::string error;
  // The policy looks at the final name, not at the ".tempfile" path that may be written.
  LocalFacts target = StatLocal(local_path, error);
  if (!error.empty()) return fail(500, work, error);
  if (target.exists) {
    FileFacts remote{source.size, source.mtime_ms};
    if (auto skip = PolicySkips(options_.DownloadPolicy, Direction::kDownload, remote, target.facts,
                                caps.time_precision_ms)) {
      report.Params(work).Record(403, skip->message);
      report.Console(":: SKIPPED [" + remote_path + "] by policy [" + skip->policy + "]");
      return {1, skip->message};
    }
    // Without a temporary name the writer opens the target itself, so the old content has to be
    // moved away first. With one, AfterDownload makes the version once the new content is
    // complete.
    if (options_.VersionedDownload && !temp) {
      if (std::string failed = KeepLocalVersion(local_path, LocalVersionPath(local_path)); !failed.empty()) {
        return fail(503, remote_path, failed);
      }
    }
  }

  Opened<ByteWriter> created = CreateLocalWriter(work);
  if (!created.ok()) return fail(500, work, created.error);
  // Data flows from Copy through decryption, then progress, then counting, into the file. The
  // counter sits innermost, so with OTFE it counts decrypted bytes. `counted` stays valid because
  // `chain` keeps owning the object.
  auto counting = std::make_unique<CountingWriter>(std::move(created.stream), DownloadRate());
  CountingWriter& counted = *counting;
  std::unique_ptr<ByteWriter> chain = std::move(counting);
  if (job_.ConsoleFeedback()) {
    chain = WithProgress(std::move(chain),
                         std::make_unique<ProgressBar>(source.size, "GET", BaseName(remote_path)));
  }
  if (options_.OTFE) chain = NewDecryptProxyWriter(std::move(chain), KeyText());
  CopyResult copy = Copy(*chain, *source.reader, [this] { return InterruptText(); });
  IoStatus closed = chain->Close();  // flushes (and with OTFE checks) the last package
  // Read only after Close, because closing can still push the last package through the counter.
  const std::int64_t content = counted.total();
  std::string problem = !copy.ok() ? copy.error : closed.error;
  // Decrypted content is not comparable with the stored size, so OTFE downloads skip this test.
  // Otherwise 900 bytes received of a listed 1000 fail the step, while receiving more than listed
  // passes.
  if (problem.empty() && !options_.OTFE && caps.exact_read_size && content < source.size) {
    problem = "short transfer: received " + std::to_string(content) + " of " + std::to_string(source.size) +
              " bytes of " + remote_path;
  }
  if (!problem.empty()) return fail(400, work, problem);
  // The remote reader is closed before AfterDownload, which may delete that same remote file.
  close_source.reset();

  report.Params(work).BytesDown(content);
  report.Succeed("File downloaded [" + remote_path + "]", "<< " + remote_path + " [downloaded]");
  // Nothing comes back from the post steps: a failed rename or deletion is reported there, but the
  // step still returns success and counts as a downloaded file.
  AfterDownload(remote_path, local_path, work, source.mtime_ms);
  return {};
}

std::string TransferEngine::LocalVersionPath(const std::string& local_path) const {
  return FreeVersionPath(local_path, VersionStamp(), LocalPathTaken);
}

// Takes the version path from the caller so that the console lines and the move name the same
// file. An empty path means no free name was found, and nothing is moved.
std::string TransferEngine::KeepLocalVersion(const std::string& local_path, const std::string& version) {
  if (version.empty()) return "no free version name for " + local_path;
  if (std::string error = MakeLocalFolders(VersionFolder(local_path)); !error.empty()) return error;
  return MoveLocal(local_path, version);
}

// The two renames return on failure, since later steps need the file under its final name.
// Failures in touching, changing the owner or deleting are only reported, and the next step still
// runs; source deletion therefore does not depend on the times or owner having been set.
void TransferEngine::AfterDownload(const std::string& remote_path, const std::string& local_path,
                                   const std::string& work_path, std::int64_t remote_mtime_ms) {
  auto console = [&](const std::string& line) { script::ConsoleLog(job_, line); };
  auto step_failed = [&](const std::string& error) {
    console("!! ERROR: " + error);
    if (member_.Caps().post_download_errors_set_last_error) job_.SetLastError(error);
  };
  if (options_.DownloadWithTempName) {
    std::string ignored;
    // Looks at the target again after the transfer. The replaced file must leave the final name
    // before the temporary file moves onto it.
    if (options_.VersionedDownload && StatLocal(local_path, ignored).exists) {
      std::string version = LocalVersionPath(local_path);
      console("~~ VERSION-RENAME [" + local_path + "] to [" + version + "]");
      if (std::string error = KeepLocalVersion(local_path, version); !error.empty())
        return step_failed(error);
      console(":: RENAMED [" + local_path + "] to [" + version + "]");
    }
    console("~~ RENAME [" + work_path + "] to [" + local_path + "]");
    if (std::string error = MoveLocal(work_path, local_path); !error.empty()) return step_failed(error);
    console(":: RENAMED [" + work_path + "] to [" + local_path + "]");
  }
  // Runs after the move into ".ver", so the version just made is among those counted.
  if (options_.VersionedDownload) CleanupLocalVersions(local_path);
  if (options_.AdjustTimeOnDownload) {
    console("~~ TOUCH [" + local_path + "] set time to [" + TimeText(remote_mtime_ms) + "]");
    if (std::string error = SetLocalTimes(local_path, remote_mtime_ms); !error.empty()) {
      step_failed(error);
    } else {
      console(":: TOUCHED [" + local_path + "]");
    }
  }
  if (!options_.OnDownloadGrantTo.empty()) {
    console("~~ CHOWN [" + local_path + "] to [" + options_.OnDownloadGrantTo + "]");
    if (std::string error = library::TryChown(local_path, options_.OnDownloadGrantTo); !error.empty()) {
      step_failed(error);
    } else {
      console(":: CHOWNED [" + local_path + "]");
    }
  }
  if (options_.DeleteSourceAfterDownload) {
    console("~~ DELETE-SOURCE [" + remote_path + "]");
    if (RemoteStatus status = member_.RemoveFile(remote_path); !status.ok()) {
      step_failed(status.error());
    } else {
      console(":: DELETED [" + remote_path + "]");
    }
  }
}

// Lists the versions of this one file: "data.csv" gives the mask "data.csv.*", which matches
// "data.csv.$20240131T235959". The base name is escaped so that wildcard characters in it are
// taken literally. A version that cannot be deleted is reported and the loop goes on with the
// rest.
void TransferEngine::CleanupLocalVersions(const std::string& local_path) {
  auto console = [&](const std::string& line) { script::ConsoleLog(job_, line); };
  console("~~ VERSION-CLEANUP [Keep: " + std::to_string(options_.VersionsToKeepLocal) + "]");
  library::LocalListing listing =
      library::ListLocalDir(VersionFolder(local_path), EscapeMask(BaseName(local_path)) + ".*");
  std::vector<std::string> names;
  for (const DirList& entry : listing.entries) names.push_back(entry.Name);
  for (const std::string& surplus : SurplusVersions(std::move(names), options_.VersionsToKeepLocal)) {
    console("~~ DELETE [" + surplus + "]");
    if (std::string error = RemoveLocal(surplus); !error.empty()) {
      console("!! ERROR: " + error);
      if (member_.Caps().post_download_errors_set_last_error) job_.SetLastError(error);
    } else {
      console(":: DELETED [" + surplus + "]");
    }
  }
}

}  // namespace ombrix::remote
