// The object-store clients' folder and file operations: renames by copy and delete, Delete, DelDir,
// DelTree and Stat, with the object stores' failure lines and statuses.
#include <algorithm>

#include "remote/bucket.h"
#include "remote/client_report.h"
#include "remote/objstore/bucket_client.h"
#include "remote/paths.h"

namespace ombrix::remote::objstore {
namespace {

std::int64_t Length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

// A failure reported as a STAT record of `path` (params "[path]"): `message` in the record
// and the console line, `last_error` in LastError.
bool StatFailure(script::JobContext& job, const std::string& job_id, const std::string& path,
                 const std::string& message, const std::string& line, const std::string& last_error) {
  ClientReport stat(job, job_id, "STAT");
  stat.Params("[" + path + "]").BytesUp(Length(path) + 5);
  stat.Fail(500, message, line, false);
  // Set after Fail, so this is the text LastError is left with.
  job.SetLastError(last_error);
  return false;
}

}  // namespace

bool BucketClient::Rename(script::JobContext& job, const std::string& old_path, const std::string& new_path) {
  return MoveKey(job, old_path, new_path, false);
}

bool BucketClient::RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path) {
  return MoveKey(job, old_path, new_path, true);
}

// Copies one key and then deletes the old one, for a file or, with `folder`, for the folder's own
// key. Both paths are given the same form, so a folder key is never copied to a file key. The
// order matters: the target is checked first, no delete is issued unless the copy succeeded, and a
// failed delete fails the rename with the copy already made.
bool BucketClient::MoveKey(script::JobContext& job, const std::string& old_path, const std::string& new_path,
                           bool folder) {
  ClientReport report(job, job_id(), "RENAME");
  report.Params("[" + old_path + "] [" + new_path + "]").BytesUp(Length(old_path) + 5);
  report.Console(">> RENAME " + old_path + " -> " + new_path);
  remote::Bucket* store = Store();
  if (!store) return report.Fail(500, UnavailableReason());
  const std::string from = folder ? EnsureCloudDirFormat(old_path) : EnsureCloudFilePathFormat(old_path);
  const std::string to = folder ? EnsureCloudDirFormat(new_path) : EnsureCloudFilePathFormat(new_path);
  auto taken = store->Exists(to);
  // An error of the check stops the rename too: the copy runs only once the store has answered
  // that the target is free.
  if (!taken.ok() || taken.value()) {
    const std::string message = std::string(folder ? "Destination directory [" : "Destination object [") +
                                new_path + "] exists, cannot rename to existing name";
    return StatFailure(job, job_id(), old_path, message, "!! ERROR: " + message, message);
  }
  if (RemoteStatus copied = store->Copy(to, from); !copied.ok()) {
    if (copied.not_found()) {
      const std::string message = (folder ? "Directory [" : "Object [") + old_path + "] not found";
      // Decides LastError only; the record and the console line are the same either way. A folder
      // gets the text built here unless the member's folder_rename_keeps_store_error is set, and a
      // file gets the store's own error.
      const bool keep_message = folder && !member()->Caps().folder_rename_keeps_store_error;
      return StatFailure(job, job_id(), old_path, message, "!! ERROR: " + message,
                         keep_message ? message : copied.error());
    }
    return report.Fail(500, copied.error());
  }
  if (RemoteStatus deleted = store->Delete(from); !deleted.ok()) return report.Fail(500, deleted.error());
  const std::string renamed = "Renamed [" + old_path + "] to [" + new_path + "]";
  return report.Succeed(renamed, "<< " + renamed);
}

bool BucketClient::Delete(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "DELETE");
  report.Params(path).BytesUp(Length(path) + 5);
  report.Console(">> DELETE " + path);
  remote::Bucket* store = Store();
  if (!store) return report.Fail(500, UnavailableReason());
  if (RemoteStatus deleted = store->Delete(EnsureCloudFilePathFormat(path)); !deleted.ok()) {
    // A missing object is reported through a STAT record, with the store's error in LastError; any
    // other failure is reported on the DELETE record itself.
    if (deleted.not_found()) {
      const std::string missing = "Object [" + path + "] not found";
      return StatFailure(job, job_id(), path, "ERROR: " + missing, "!! ERROR: " + missing, deleted.error());
    }
    return report.Fail(500, deleted.error());
  }
  return report.Succeed(path, "<< Object deleted [" + path + "]");
}

bool BucketClient::DelDir(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "DELDIR");
  report.Params(path).BytesUp(Length(path) + 5);
  report.Console(">> DELDIR " + path);
  remote::Bucket* store = Store();
  if (!store) return report.Fail(500, UnavailableReason());
  const std::string key = EnsureCloudDirFormat(path);
  // An empty key would make the listing below cover the top level of the bucket, so the root is
  // refused before the store is asked.
  if (key.empty()) return report.Fail(500, "the bucket's root is no directory that can be removed");
  auto listed = store->List(key, "/");
  if (!listed.ok())
    return report.Fail(404, listed.error(), "!! ERROR: Could not assess existence of [" + path + "]");
  // The folder's own marker is one of the entries when the store lists it: the marker alone gives
  // 1 and passes, the marker and one child give 2 and are refused.
  if (listed->size() >= 2) return report.Fail(500, "cannot delete non-empty directory with DelDir");
  // Without folder markers a folder is only the prefix of the keys below it: there is
  // nothing of its own to delete.
  if (!folder_markers())
    return report.Succeed("Directory removed [" + path + "]", "<< Directory removed: " + path);
  if (RemoteStatus deleted = store->Delete(key); !deleted.ok()) {
    if (deleted.not_found()) {
      const std::string missing = "directory [" + path + "] not found";
      report.Fail(500, "ERROR: " + missing, "!! ERROR: " + missing, false);
      job.SetLastError(deleted.error());
      return false;
    }
    return report.Fail(500, deleted.error());
  }
  return report.Succeed("Directory removed [" + path + "]", "<< Directory removed: " + path);
}

// Works in three steps: collect the keys below the folder, sort them, delete them one by one. No
// delete is issued until the whole tree has been listed, so a listing error removes nothing. An
// error while deleting stops at that key, with the keys before it already deleted.
bool BucketClient::DelTree(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "DELTREE");
  report.Params(path).BytesUp(Length(path) + 5);
  report.Console(">> DELTREE " + path + " [RECURSIVE]");
  remote::Bucket* store = Store();
  if (!store) return report.Fail(500, UnavailableReason());
  const std::string root = EnsureCloudDirFormat(path);
  std::vector<std::string> keys;
  std::string error;
  // Depth first: each sub-folder's keys follow its own.
  auto collect = [&](auto& self, const std::string& prefix) -> bool {
    auto listed = store->List(prefix, "/");
    if (!listed.ok()) {
      error = listed.error();
      return false;
    }
    for (const BucketEntry& entry : listed.value()) {
      // A sub-folder's marker was already added by the level above, and the root's is appended
      // after the sort; adding it here would put it in the list twice.
      if (entry.key == prefix) continue;
      // Without folder markers only the objects are deleted (a prefix is no object).
      if (folder_markers() || !entry.prefix) keys.push_back(entry.key);
      // The lambda cannot name itself in its own body, hence the `self` argument. False ends the
      // walk at every level, and `error` keeps the text of the level that failed.
      if (entry.prefix && !self(self, entry.key)) return false;
    }
    return true;
  };
  if (!collect(collect, root)) {
    const std::string message = "Could not enumerate sub-objects of [" + path + "]";
    report.Fail(404, "ERROR: " + message, "!! ERROR: " + message, false);
    job.SetLastError(error);
    return false;
  }
  // Longest keys first: everything below a folder goes before the folder's own key.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A key below a folder starts with the folder's key and is longer, so a/b/c.txt with 9
  // characters sorts before a/b/ with 4. The root's marker was skipped by the walk and goes last
  // for the same reason. An empty root is the whole bucket, which has no key of its own.
  if (!root.empty() && folder_markers()) keys.push_back(root);
  for (const std::string& key : keys) {
    if (RemoteStatus deleted = store->Delete(key); !deleted.ok()) {
      if (deleted.not_found()) {
        const std::string message = "object [" + key + "] could not be deleted, aborting DelTree";
        report.Fail(500, "ERROR: " + message, "!! ERROR: " + message, false);
        job.SetLastError(deleted.error());
        return false;
      }
      return report.Fail(500, deleted.error());
    }
  }
  // The count takes in folder markers, the root's included: two files in a folder with a marker
  // give 3.
  const std::string removed =
      "Directory tree [" + path + "] removed, [" + std::to_string(keys.size()) + "] objects deleted";
  return report.Succeed(removed, "<< " + removed);
}

StatObj BucketClient::Stat(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "STAT");
  report.Params("[" + path + "]").BytesUp(Length(path) + 5);
  report.Console(">> STAT " + path);
  // Tests the connection rather than Store, as the lookup goes through the member, which also
  // tries the folder form of the path.
  if (!connected()) {
    report.Fail(500, UnavailableReason());
    return {};
  }
  auto found = member()->Stat(path);
  if (!found.ok()) {
    if (found.not_found()) {
      const std::string missing = "Object [" + path + "] not found";
      report.Fail(500, "ERROR: " + missing, "!! ERROR: " + missing, false);
      job.SetLastError(found.error());
      // Absence is a definite answer, so Valid is true although LastError is set; other failures
      // return a default StatObj.
      return {.Valid = true, .Exists = false, .Stat = {}};
    }
    report.Fail(500, found.error());
    return {};
  }
  const RemoteEntry& entry = found.value();
  const std::string acquired = "<< Acquired stat for [" + path + "]";
  report.Succeed(acquired, acquired, false);
  return {.Valid = true,
          .Exists = true,
          .Stat = {path, entry.kind == EntryKind::kFolder ? "DIR" : "FILE", entry.size, entry.mtime_ms}};
}

}  // namespace ombrix::remote::objstore
