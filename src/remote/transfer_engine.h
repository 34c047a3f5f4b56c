// The transfer engine: the download and upload passes that every remote client runs,
// written once over the primitives of a Member. A pass walks the matching files of one
// folder (or tree), runs the single-file step for each, and after each success the
// post-transfer steps the client's Options ask for:
//
//   overwrite policy   NeverOverwrite skips an existing target; OverwriteIfDiffSize skips
//                      equal sizes; OverwriteIfNewer skips unless the source is newer (at
//                      the member's time precision); any other value overwrites.
//   temporary names    the content goes to "<target>.tempfile" and is moved into place
//                      after a complete transfer, so a failure never touches the target.
//   versions           the replaced target moves to ".ver/<name>.$<yyyymmddThhmmss>"
//                      beside it; cleanup keeps the newest VersionsToKeep*.
//   encryption (OTFE)  uploads are stored as DARE streams, downloads decrypted.
//   post steps         rename into place, version cleanup, times, owner, source deletion.
//
// Job counters (Downloaded/Uploaded/Skipped/Failed files, BytesUp/BytesDown) change
// through the job registry's record update; content bytes feed the process-wide rate
// counters. Between files and between blocks the passes stop at a halt request or a
// service shutdown.
//
// Choices where the procedure leaves room:
//   - WithPath forms: a negative n drops no element; an n beyond the element count drops
//     every element (the target folder is used as given).
//   - A negative VersionsToKeep* keeps every version: cleanup deletes nothing, so no
//     count can ever remove more than the surplus versions (and never the live file).
//   - A version name already taken (two versions in one second) gets "-001", "-002", ...
//     appended, which still sorts after the plain stamp, so no version is overwritten.
//   - The upload step opens the local file before it creates or truncates the remote
//     file: an unreadable source never destroys the target. A remote lookup that fails
//     for another reason than absence fails the upload (the policy cannot be applied).
//   - When moving the finished temporary file (or the replaced file into ".ver") fails,
//     the remaining post-transfer steps do not run: times, owner and above all source
//     deletion only follow a file that landed under its final name.
//   - A recursive download pass holds at most kMaxListingEntries listing entries at once
//     (the listings of the folders it is in) and goes at most kMaxTreeDepth levels below
//     its folder (remote/bounds.h); beyond, the pass reports the bound ("!! ERROR",
//     LastError) and ends with false.
//   - A pass interrupted by a halt or shutdown returns false and sets LastError to
//     "interrupted by job-halt signal" or "interrupted by shutdown signal".
//   - Uploads refuse local names containing a backslash (legal on Linux, but a separator
//     once on the server): the file, or the folder with everything below it, is reported
//     ("!! ERROR", LastError, a PUT record with status 400) and counted as skipped.
//   - An empty name pattern (a pattern ending in "/") matches every file, as the local
//     file functions' masks do.
//
// Thread-safety: an engine lives for one pass on the job's script thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/time_text.h"
#include "remote/member.h"
#include "script/job_context.h"

namespace ombrix::remote {

class RemoteClient;
struct ClientOpts;

// The outcome of one single-file step: code 0 success, 1 skipped by the overwrite
// policy, 2 failed; `description` becomes the script's LastError.
struct TransferOutcome {
  std::int64_t code = 0;
  std::string description;
  bool ok() const { return code == 0; }
};

class TransferEngine {
 public:
  // REQUIRES: `member` is `client`'s connected member; all outlive the engine.
  TransferEngine(script::JobContext& job, RemoteClient& client, Member& member,
                 std::function<Clock::time_point()> now);

  // The download pass: `pattern` is a remote folder with a name pattern ("/in/*.csv").
  bool Download(const std::string& pattern, const std::string& local_folder, bool recursive);
  // The upload pass: `pattern` is a local folder with a name pattern; the remote folder
  // passes through EnsurePosix first.
  bool Upload(const std::string& pattern, const std::string& remote_folder, bool recursive);

  // The single-file steps, with their post-transfer steps after a success.
  TransferOutcome DownloadFile(const std::string& remote_path, const std::string& local_path);
  TransferOutcome UploadFile(const std::string& local_path, const std::string& remote_path);

 private:
  enum class PassEnd { kDone, kUnreadable, kStopped };
  PassEnd DownloadLevel(const std::string& pattern, const std::string& local_folder, bool recursive,
                        int depth);
  // Reports a bound of remote/bounds.h that ends the pass (LastError, "!! ERROR" line);
  // always true.
  bool BoundHit(const std::string& error);
  PassEnd UploadTree(const std::string& folder, const std::string& relative, const std::string& mask,
                     const std::string& remote_folder, bool recursive);

  // Reports a local file or folder whose name cannot go to the server and counts it as
  // a skipped upload.
  void RefuseName(const std::string& local_path, bool folder);
  void AfterDownload(const std::string& remote_path, const std::string& local_path,
                     const std::string& work_path, std::int64_t remote_mtime_ms);
  void AfterUpload(const std::string& local_path, const std::string& remote_path,
                   const std::string& work_path, std::int64_t local_mtime_ms);
  void CleanupLocalVersions(const std::string& local_path);
  void CleanupRemoteVersions(const std::string& remote_path);
  // The free version path of a target (one stamp for the move and its messages); empty
  // when none is free.
  std::string LocalVersionPath(const std::string& local_path) const;
  std::string RemoteVersionPath(const std::string& remote_path) const;
  // Move the existing target to `version` in ".ver" (made when missing); the error text,
  // empty on success.
  std::string KeepLocalVersion(const std::string& local_path, const std::string& version);
  std::string KeepRemoteVersion(const std::string& remote_path, const std::string& version);

  // True when the pass must stop for a halt or shutdown (LastError is set).
  bool StopRequested();
  // Counts a step's outcome in the job record and LastError; true when the pass stops.
  bool CountOutcome(const TransferOutcome& outcome, bool upload);
  // The job's FailedDownloads or FailedUploads; nothing when the job is not registered.
  std::optional<std::int64_t> FailedSoFar(bool upload) const;
  std::string KeyText() const;
  std::string VersionStamp() const;
  std::string InterruptText() const;

  script::JobContext& job_;
  RemoteClient& client_;
  Member& member_;
  const ClientOpts& options_;
  std::string job_id_;
  std::function<Clock::time_point()> now_;
  // Listing entries held by the download levels the pass is in, and the pass's folder.
  std::size_t held_entries_ = 0;
  std::string pass_folder_;
};

}  // namespace ombrix::remote
