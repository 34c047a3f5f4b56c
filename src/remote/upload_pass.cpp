// The transfer engine's upload pass: walk the local folder, upload each matching file,
// run the post-upload steps.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/rate_counter.h"
#include "library/local_files.h"
#include "remote/client_report.h"
#include "remote/dare/dare.h"
#include "remote/io/copy.h"
#include "remote/io/counting.h"
#include "remote/io/local_file.h"
#include "remote/io/progress_bar.h"
#include "remote/paths.h"
#include "remote/remote_client.h"
#include "remote/transfer_engine.h"
#include "remote/transfer_steps.h"
#include "script/reporting.h"

namespace ombrix::remote {
namespace {

// The names in `folder`, in byte order; `error` tells why the folder could not be read.
std::vector<std::string> SortedNames(const std::string& folder, std::string& error) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep this from throwing; a failed step sets `ec` and ends the loop.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    error = "open " + folder + ": " + ec.message();
    // A partly read folder is dropped whole, so a listing that broke off is not mistaken for a
    // complete one.
    names.clear();
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HasBackslash(const std::string& name) { return name.find('\\') != std::string::npos; }

std::string Posix(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

bool TransferEngine::Upload(const std::string& pattern, const std::string& remote_folder_arg,
                            bool recursive) {
  const std::string remote_folder = EnsurePosix(remote_folder_arg);
  script::ConsoleLog(job_, "~~ PUT " + pattern + " -> " + remote_folder + (recursive ? " [RECURSIVE]" : ""));
  SplitPattern split = SplitAtLastSlash(pattern);
  const std::string root = split.folder.empty() ? "." : split.folder;
  std::string error;
  LocalFacts facts = StatLocal(root, error);
  // A missing folder always fails the call, but only some members also want it recorded as the
  // last error.
  if (!facts.exists || !facts.folder) {
    if (member_.Caps().missing_upload_folder_sets_last_error) {
      // StatLocal leaves the text empty both for a missing path and for one that is not a folder,
      // so the matching message is built here.
      if (error.empty()) {
        std::string folder = root;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        error = "stat " + folder + ": " + std::system_category().message(facts.exists ? ENOTDIR : ENOENT);
      }
      job_.SetLastError(error);
    }
    return false;
  }
  if (StopRequested()) return false;
  PassEnd end = UploadTree(root, "", LiteralBackslashMask(split.name), remote_folder, recursive);
  if (end == PassEnd::kStopped) return false;
  // When a failure count is available, it alone decides the result; otherwise the walk must have
  // reached its end.
  std::optional<std::int64_t> failed = FailedSoFar(true);
  return failed ? *failed == 0 : end == PassEnd::kDone;
}

// Each folder's entries in byte order, depth first, as they are visited.
TransferEngine::PassEnd TransferEngine::UploadTree(const std::string& folder, const std::string& relative,
                                                   const std::string& mask, const std::string& remote_folder,
                                                   bool recursive) {
  std::string error;
  std::vector<std::string> names = SortedNames(folder, error);
  // An unreadable folder ends the whole pass, not just this branch, because the callers hand the
  // result upwards.
  if (!error.empty()) {
    job_.SetLastError(error);
    return PassEnd::kUnreadable;
  }
  for (const std::string& name : names) {
    // Asked before each entry, so a stop request takes effect between files and also inside nested
    // folders.
    if (StopRequested()) return PassEnd::kStopped;
    const std::string path = JoinPath(folder, name);
    // `path` opens the local file, while `below` is its place under the remote folder: walking
    // "out", the file "out/sub/a.txt" has "sub/a.txt" here.
    const std::string below = JoinPath(relative, name);
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is not mistaken for a real folder and
    // the walk cannot loop through it.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished while the folder was walked
      job_.SetLastError("lstat " + path + ": " + std::system_category().message(errno));
      return PassEnd::kUnreadable;
    }
    if (S_ISLNK(st.st_mode)) {
      // Links are not followed into folders: a link to a folder is neither entered nor sent.
      struct stat target {};
      // A link to a file goes on as a file. So does a broken link, which UploadFile then finds
      // missing when StatLocal follows it.
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      // Refusing the folder before descending leaves out everything below it with a single report.
      if (HasBackslash(name)) {
        RefuseName(path, true);
        continue;
      }
      PassEnd end = UploadTree(path, below, mask, remote_folder, true);
      // Anything but a finished subtree unwinds all levels at once.
      if (end != PassEnd::kDone) return end;
      continue;
    }
    // The mask comes before the backslash check, so only files that would have been sent are
    // reported as refused.
    if (!library::MatchesMask(mask, name)) continue;
    if (HasBackslash(name)) {
      RefuseName(path, false);
      continue;
    }
    TransferOutcome outcome = UploadFile(path, JoinPath(remote_folder, Posix(below)));
    // A true answer ends the walk as if it had been stopped, which makes Upload return false.
    if (CountOutcome(outcome, true)) return PassEnd::kStopped;
  }
  return PassEnd::kDone;
}

// A backslash is an ordinary character in a local name but a separator on the remote
// side: "..\..\etc\x" would land outside the target folder. Such a file (or folder,
// with everything below it) is reported and skipped, as downloads pass over remote names
// with a backslash.
void TransferEngine::RefuseName(const std::string& local_path, bool folder) {
  ClientReport report(job_, job_id_, "PUT");
  report.Params(local_path).BytesUp(0);
  const std::string reason = std::string("refused to upload ") + (folder ? "the folder [" : "[") +
                             local_path +
                             "]: its name contains a backslash, which the server would take for a "
                             "folder separator";
  report.Fail(400, reason);
  // Refusals are added to the skipped uploads here, because they never become an outcome for
  // CountOutcome.
  UpdateJobRecord(job_, job_id_, [](JobInfoObj& r) { ++r.SkippedUploads; });
}

// Prepares the remote folder, applies the policy, copies the content and then runs AfterUpload.
// The outcome carries 1 for a policy skip and 2 for a failure, each with its text, and is
// default-made on success. Failures in AfterUpload do not change it.
TransferOutcome TransferEngine::UploadFile(const std::string& local_path, const std::string& remote_path) {
  const Capabilities& caps = member_.Caps();
  const bool temp = options_.UploadWithTempName;
  // With a temporary name, "a.txt" is first written as "a.txt.tempfile", so a broken copy leaves
  // the existing target as it was.
  const std::string work = temp ? remote_path + ".tempfile" : remote_path;
  const std::int64_t request_bytes = static_cast<std::int64_t>(local_path.size()) + 4;
  ClientReport report(job_, job_id_, "PUT");
  report.Params(local_path).BytesUp(request_bytes);
  report.Console(">> PUT " + local_path + " -> " + work);
  // The pass sets LastError from the outcome.
  auto fail = [&](int status, const std::string& params, const std::string& error) {
    report.Params(params).Fail(status, error, std::nullopt, false);
    return TransferOutcome{2, error};
  };

  if (std::string folder = FolderWithSlash(remote_path); !folder.empty()) {
    if (RemoteStatus made = member_.MakeDirAll(folder); !made.ok())
      return fail(503, local_path, made.error());
  }
  auto existing = member_.Stat(remote_path);
  // Not found is the normal case for a new file. Any other lookup failure ends the upload, since
  // neither the policy nor versioning could be applied without knowing the target.
  if (!existing.ok() && !existing.not_found()) return fail(503, local_path, existing.error());
  std::string error;
  // The facts are read again here, as the file may have changed or gone since the folder was
  // listed. The size and time found now serve the policy, the length check and the remote
  // timestamp.
  LocalFacts local = StatLocal(local_path, error);
  if (!local.exists || local.folder) {
    return fail(400, local_path,
                !error.empty() ? error
                : local.folder ? "read " + local_path + ": Is a directory"
                               : "stat " + local_path + ": No such file or directory");
  }
  if (existing.ok()) {
    FileFacts remote{existing->size, existing->mtime_ms};
    // A skip returns before the old target is moved or opened for writing.
    if (auto skip = PolicySkips(options_.UploadPolicy, Direction::kUpload, local.facts, remote,
                                caps.time_precision_ms)) {
      report.Record(400, skip->message);
      report.Console(":: SKIPPED [" + local_path + "] by policy [" + skip->policy + "]");
      return {1, skip->message};
    }
    // Without a temporary name the old file must be moved away before OpenWrite replaces it, and a
    // failed move abandons the upload. With one, AfterUpload does this once the new content is
    // complete.
    if (options_.VersionedUpload && !temp) {
      if (std::string failed = KeepRemoteVersion(remote_path, RemoteVersionPath(remote_path));
          !failed.empty()) {
        return fail(503, local_path, failed);
      }
    }
  }

  // The source is opened before the target is truncated: an unreadable file never
  // destroys what is on the server.
  Opened<ByteReader> opened = OpenLocalReader(local_path);
  if (!opened.ok()) return fail(400, local_path, opened.error);
  WriteOptions write_options;
  // When the time travels with the write, AfterUpload leaves out its separate SetTimes step.
  if (caps.times_with_write && options_.AdjustTimeOnUpload) write_options.mtime_ms = local.facts.mtime_ms;
  auto target = member_.OpenWrite(work, write_options);
  if (!target.ok()) {
    (void)opened.stream->Close();
    return fail(503, work, target.error());
  }
  std::unique_ptr<ByteReader> chain = std::move(opened.stream);
  // Each wrapper owns the reader it wraps. Encryption sits closest to the file, so the rate
  // counter and `copy.bytes` see the encrypted bytes.
  if (options_.OTFE) chain = NewEncryptProxyReader(std::move(chain), KeyText());
  chain = std::make_unique<CountingReader>(std::move(chain), UploadRate());
  if (job_.ConsoleFeedback()) {
    chain = WithProgress(std::move(chain),
                         std::make_unique<ProgressBar>(local.facts.size, "PUT", BaseName(local_path)));
  }
  ByteWriter& sink = *target.value();
  CopyResult copy = Copy(sink, *chain, [this] { return InterruptText(); });
  (void)chain->Close();
  // The upload counts as done only if closing the target succeeds too; an earlier copy error takes
  // precedence in the message.
  IoStatus committed = sink.Close();
  std::string problem = !copy.ok() ? copy.error : committed.error;
  // Catches a source that yields less than its size at lookup: 900 bytes copied of 1000 is a
  // failure. Extra bytes are accepted.
  if (problem.empty() && !caps.upload_counts_local_size && copy.bytes < local.facts.size) {
    problem = "short transfer: sent " + std::to_string(copy.bytes) + " of " +
              std::to_string(local.facts.size) + " bytes of " + local_path;
  }
  const std::int64_t content = caps.upload_counts_local_size ? local.facts.size : copy.bytes;
  // A 10-byte path and 100 bytes of content give 14 + 100 = 114.
  const std::int64_t bytes_up = request_bytes + content;
  // Set before the failure check, so the report of a failed transfer also shows its bytes; the
  // job's own totals grow only on success.
  report.BytesUp(bytes_up);
  // Returning here skips AfterUpload, so the source is never deleted after a failed copy.
  if (!problem.empty()) return fail(503, work, problem);

  report.Params(work).Record(200, "File uploaded [" + local_path + "]");
  UpdateJobRecord(job_, job_id_, [&](JobInfoObj& r) {
    r.BytesUp += bytes_up;
    ++r.UploadedFiles;
  });
  report.Console("<< " + work + " [uploaded]");
  AfterUpload(local_path, remote_path, work, local.facts.mtime_ms);
  return {};
}

// Costs one remote lookup for each candidate name that is tried.
std::string TransferEngine::RemoteVersionPath(const std::string& remote_path) const {
  // Only a name that is known to exist counts as taken; a failed lookup lets the move
  // itself report the problem.
  return FreeVersionPath(remote_path, VersionStamp(),
                         [this](const std::string& path) { return member_.Stat(path).ok(); });
}

// Returns the error text, empty on success. The version folder has to exist before the rename can
// move the file into it.
std::string TransferEngine::KeepRemoteVersion(const std::string& remote_path, const std::string& version) {
  // FreeVersionPath returns an empty path once it has run out of candidates.
  if (version.empty()) return "no free version name for " + remote_path;
  if (RemoteStatus made = member_.MakeDirAll(VersionFolder(remote_path)); !made.ok()) return made.error();
  RemoteStatus moved = member_.Rename(remote_path, version);
  return moved.ok() ? std::string() : moved.error();
}

// Order matters: the file gets its final name first, then old versions are pruned, the time is set
// and the source is removed. A failed version step or final rename returns at once and so keeps
// the local source, while other failures are logged and passed over. Errors reach only the
// console.
void TransferEngine::AfterUpload(const std::string& local_path, const std::string& remote_path,
                                 const std::string& work_path, std::int64_t local_mtime_ms) {
  auto console = [&](const std::string& line) { script::ConsoleLog(job_, line); };
  auto step_failed = [&](const std::string& error) { console("!! ERROR: " + error); };
  const Capabilities& caps = member_.Caps();
  if (options_.UploadWithTempName) {
    if (options_.VersionedUpload) {
      auto existing = member_.Stat(remote_path);
      // With no file found at the target there is nothing to set aside, and the final rename
      // follows directly.
      if (existing.ok() && existing->kind != EntryKind::kFolder) {
        std::string version = RemoteVersionPath(remote_path);
        console(">> VERSION-RENAME [" + remote_path + "] to [" + version + "]");
        if (std::string error = KeepRemoteVersion(remote_path, version); !error.empty())
          return step_failed(error);
        console("<< RENAMED [" + remote_path + "] to [" + version + "]");
      }
    } else {
      console(">> DELETE [" + remote_path + "]");
      // A failed delete does not end the step; the rename below decides whether the new file gets
      // its name.
      if (RemoteStatus removed = member_.RemoveFile(remote_path); !removed.ok()) {
        step_failed(removed.error());
      } else {
        console("<< DELETED [" + remote_path + "]");
      }
    }
    console(">> RENAME [" + work_path + "] to [" + remote_path + "]");
    // On failure the uploaded content stays on the server under its temporary name.
    if (RemoteStatus renamed = member_.Rename(work_path, remote_path); !renamed.ok()) {
      return step_failed(renamed.error());
    }
    console("<< RENAMED [" + work_path + "] to [" + remote_path + "]");
  }
  // Runs after the old file has been moved, so the version just made counts towards the number
  // kept.
  if (options_.VersionedUpload) CleanupRemoteVersions(remote_path);
  if (options_.AdjustTimeOnUpload && caps.set_times && !caps.times_with_write) {
    console("~~ TOUCH [" + remote_path + "] set time to [" + TimeText(local_mtime_ms) + "]");
    if (RemoteStatus touched = member_.SetTimes(remote_path, local_mtime_ms); !touched.ok()) {
      step_failed(touched.error());
    } else {
      console(":: TOUCHED [" + remote_path + "]");
    }
  }
  // Comes last and, with a temporary name, is reached only after the final rename succeeded.
  if (options_.DeleteSourceAfterUpload) {
    console("~~ DELETE-SOURCE [" + local_path + "]");
    if (std::string error = RemoveLocal(local_path); !error.empty()) {
      step_failed(error);
    } else {
      console(":: DELETED [" + local_path + "]");
    }
  }
}

void TransferEngine::CleanupRemoteVersions(const std::string& remote_path) {
  auto console = [&](const std::string& line) { script::ConsoleLog(job_, line); };
  console("~~ VERSION-CLEANUP [Keep: " + std::to_string(options_.VersionsToKeepRemote) + "]");
  std::vector<DirList> listed =
      client_.ListFiles(job_, VersionFolder(remote_path), EscapeMask(BaseName(remote_path)) + ".*");
  std::vector<std::string> names;
  for (const DirList& entry : listed) names.push_back(entry.Name);
  // Names go to RemoveFile just as ListFiles returned them, so they must be usable as remote
  // paths. A negative keep count yields no names, and one failed delete does not hold up the rest.
  for (const std::string& surplus : SurplusVersions(std::move(names), options_.VersionsToKeepRemote)) {
    console(">> DELETE [" + surplus + "]");
    if (RemoteStatus removed = member_.RemoveFile(surplus); !removed.ok()) {
      console("!! ERROR: " + removed.error());
    } else {
      console("<< DELETED [" + surplus + "]");
    }
  }
}

}  // namespace ombrix::remote
