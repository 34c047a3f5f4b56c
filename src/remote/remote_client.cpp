/*
 * Carries out the operations that scripts call on a remote client, over whichever Member is
 * attached. Attach and Detach set the state: while member_ is null, an operation reports
 * UnavailableReason and returns its failure value. Listings recurse folder by folder, with a
 * ClientReport for each level and one TreeBudget passed by reference through them all. Transfers
 * do no work here beyond choosing the target folder; RunPass builds a TransferEngine for each pass
 * and hands it this client, the member and the clock.
 */
#include "remote/remote_client.h"

#include "remote/bounds.h"
#include "remote/client_report.h"
#include "remote/paths.h"
#include "remote/transfer_engine.h"

namespace ombrix::remote {
namespace {

// The bare entry name becomes a path under the listed folder, built by the same JoinPath call that
// the recursion uses for its next request, so returned and requested paths agree.
DirList ToDirList(const std::string& folder, const RemoteEntry& entry) {
  return {JoinPath(folder, entry.name), entry.kind == EntryKind::kFolder ? "DIR" : "FILE", entry.size,
          entry.mtime_ms};
}

bool KeepType(std::int64_t type, bool folder) {
  return type == kListAll || (type == kListFilesOnly && !folder) || (type == kListDirsOnly && folder);
}

std::string Items(std::size_t count) { return std::to_string(count) + " items"; }

}  // namespace

RemoteClient::RemoteClient(script::JobContext& job) { SetMeta(job); }

RemoteClient::~RemoteClient() = default;

bool RemoteClient::SetMeta(script::JobContext& job) {
  // Only the ID is kept. Each operation receives its JobContext as a parameter, so the client
  // holds no reference to a job that could end before it.
  job_id_ = job.BoundJobID();
  return true;
}

void RemoteClient::Attach(std::unique_ptr<Member> member) {
  // Takes ownership; a member that was still attached is destroyed by this assignment.
  member_ = std::move(member);
  closed_ = false;
}

// The caller becomes the owner of the member and can still use it to end the connection. The move
// leaves member_ null, which is what makes later operations fail. With nothing attached this
// returns null but still marks the client closed, so the reason given changes from "call Connect
// first" to "create a new client".
std::unique_ptr<Member> RemoteClient::Detach() {
  closed_ = true;
  return std::move(member_);
}

std::string RemoteClient::UnavailableReason() const {
  if (member_) return {};
  return closed_ ? "client is closed: create a new client to connect again"
                 : "client is not connected: call Connect first";
}

// ---- listings ------------------------------------------------------------------------

std::vector<DirList> RemoteClient::ListDir(script::JobContext& job, const std::string& path,
                                           std::int64_t type) {
  // The budget lives for this one call. Its `top` keeps the path the script gave, so a bound hit
  // deep in a tree still names the folder where the listing began.
  TreeBudget budget{path};
  return ListDirLevel(job, path, type, false, budget, 0);
}

std::vector<DirList> RemoteClient::ListDirR(script::JobContext& job, const std::string& path,
                                            std::int64_t type) {
  TreeBudget budget{path};
  return ListDirLevel(job, path, type, true, budget, 0);
}

std::vector<DirList> RemoteClient::ListFiles(script::JobContext& job, const std::string& path,
                                             const std::string& mask) {
  TreeBudget budget{path};
  return ListFilesLevel(job, path, mask, false, budget, 0);
}

std::vector<DirList> RemoteClient::ListFilesR(script::JobContext& job, const std::string& path,
                                              const std::string& mask) {
  TreeBudget budget{path};
  return ListFilesLevel(job, path, mask, true, budget, 0);
}

bool RemoteClient::WithinBounds(const ClientReport& report, TreeBudget& budget, std::size_t listed) const {
  // Entries count as received, before a type or mask drops them. Reaching the bound exactly is
  // allowed: were it 10, levels of 6 and 4 entries would pass and one more entry would fail. The
  // check comes after the answer has arrived, so it limits how far the walk goes on, not the size
  // of a single answer.
  budget.entries += listed;
  if (listed > kMaxListingEntries || budget.entries > kMaxListingEntries) {
    budget.exceeded = ListingBoundError(budget.top);
    report.Console("!! ERROR: " + budget.exceeded);
    return false;
  }
  return true;
}

// One listing request for a listing operation; on failure the report's record and
// `failed_line` are written and nothing is returned.
std::optional<std::vector<RemoteEntry>> RemoteClient::RequestListing(const ClientReport& report,
                                                                     const std::string& folder,
                                                                     const std::string& failed_line) {
  if (!member_) {
    // Listings fail with 404 whatever the cause, a missing connection included; the path
    // operations, Rename and Stat use 500.
    report.Fail(404, UnavailableReason(), failed_line);
    return std::nullopt;
  }
  RemoteResult<std::vector<RemoteEntry>> listed = member_->List(folder);
  if (!listed.ok()) {
    report.Fail(404, listed.error(), failed_line);
    return std::nullopt;
  }
  // An empty listing is returned as an optional that holds an empty vector, so callers can tell it
  // from nullopt, for which the failure has already been reported.
  return std::move(listed.value());
}

// One listing request with its own report; the recursive form lists each folder below
// right after its entry, depth first.
std::vector<DirList> RemoteClient::ListDirLevel(script::JobContext& job, const std::string& folder,
                                                std::int64_t type, bool recursive, TreeBudget& budget,
                                                int depth) {
  ClientReport report(job, job_id_, recursive ? "LISTDIRR" : "LISTDIR");
  report.Params(folder).BytesUp(static_cast<std::int64_t>(folder.size()) + 5).BytesDown(0);
  report.Console(">> DIR " + folder + (recursive ? " [RECURSIVE]" : ""));
  const std::string failed_line = "!! ERROR: Could not acquire list of [" + folder + "]";
  std::optional<std::vector<RemoteEntry>> listed = RequestListing(report, folder, failed_line);
  if (!listed) return {};
  // A bound hit anywhere fails every level up to the first: no partial tree comes back.
  auto bound_hit = [&] {
    // `budget.exceeded` has to be set before this runs, because its text is what the report
    // records.
    report.Fail(404, budget.exceeded, failed_line);
    return std::vector<DirList>{};
  };
  if (!WithinBounds(report, budget, listed->size())) return bound_hit();
  // Covers this level's own entries only, because each folder below writes a report with its own
  // figure. Were list_entry_bytes 20, an entry "a.txt" would add 5 + 20 = 25. The item count
  // reported at the end does include the levels below.
  std::int64_t traffic = 0;
  std::vector<DirList> found;
  for (const RemoteEntry& entry : *listed) {
    traffic += static_cast<std::int64_t>(entry.name.size()) + member_->Caps().list_entry_bytes;
    bool folder_entry = entry.kind == EntryKind::kFolder;
    // The type filters what is returned, not where the walk goes: with kListFilesOnly a folder is
    // left out here but still entered below, so the files inside it are found.
    if (KeepType(type, folder_entry)) found.push_back(ToDirList(folder, entry));
    // An entry named like the listed path itself would list the same folder again.
    if (recursive && folder_entry && entry.name != folder) {
      // The starting folder is depth 0. Were kMaxTreeDepth 2, folders at depths 1 and 2 would be
      // listed, and a folder found inside one at depth 2 would fail the whole listing, even if it
      // were empty.
      if (depth >= kMaxTreeDepth) {
        budget.exceeded = DepthBoundError(budget.top);
        // Written only at the level that meets the bound; the levels above it go through bound_hit
        // with the same error text.
        report.Console("!! ERROR: " + budget.exceeded);
        return bound_hit();
      }
      std::vector<DirList> below =
          ListDirLevel(job, JoinPath(folder, entry.name), type, true, budget, depth + 1);
      // An empty `below` may mean an empty folder, a failed request or a bound, and only
      // `budget.exceeded` singles out the bound. After a failed request it stays empty, so the
      // walk goes on with the next entry and the result lacks that subfolder's contents.
      if (!budget.exceeded.empty()) return bound_hit();
      found.insert(found.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
  }
  report.BytesDown(traffic);
  report.Succeed("Received directory list [" + Items(found.size()) + "]",
                 "<< Received directory list: " + Items(found.size()));
  return found;
}

std::vector<DirList> RemoteClient::ListFilesLevel(script::JobContext& job, const std::string& folder,
                                                  const std::string& mask, bool recursive, TreeBudget& budget,
                                                  int depth) {
  ClientReport report(job, job_id_, recursive ? "LISTFILESR" : "LISTFILES");
  report.Params(folder).BytesUp(static_cast<std::int64_t>(folder.size()) + 5).BytesDown(0);
  // The mask serves only the texts here. The member is asked for the whole folder, and matching
  // happens below on each bare name.
  const std::string shown = JoinPath(folder, mask);
  report.Console(">> LISTFILES " + shown + (recursive ? " [RECURSIVE]" : ""));
  const std::string failed_line = "!! ERROR: Could not acquire list of [" + shown + "]";
  std::optional<std::vector<RemoteEntry>> listed = RequestListing(report, folder, failed_line);
  if (!listed) return {};
  auto bound_hit = [&] {
    report.Fail(404, budget.exceeded, failed_line);
    return std::vector<DirList>{};
  };
  if (!WithinBounds(report, budget, listed->size())) return bound_hit();
  std::int64_t traffic = 0;
  std::vector<DirList> found;
  for (const RemoteEntry& entry : *listed) {
    traffic += static_cast<std::int64_t>(entry.name.size()) + member_->Caps().list_entry_bytes;
    // The mask applies to files alone: folders are entered whatever their name and are not
    // returned. With "*.csv" on "/in", the file "/in/2024/a.csv" is found although "2024" does not
    // match.
    if (entry.kind == EntryKind::kFile && library::MatchesMask(mask, entry.name)) {
      found.push_back(ToDirList(folder, entry));
    } else if (recursive && entry.kind == EntryKind::kFolder) {
      // If a folder keeps showing up among its own entries, this bound or the entry count is what
      // ends the recursion, and the listing then fails as a whole.
      if (depth >= kMaxTreeDepth) {
        budget.exceeded = DepthBoundError(budget.top);
        report.Console("!! ERROR: " + budget.exceeded);
        return bound_hit();
      }
      std::vector<DirList> below =
          ListFilesLevel(job, JoinPath(folder, entry.name), mask, true, budget, depth + 1);
      if (!budget.exceeded.empty()) return bound_hit();
      found.insert(found.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
  }
  report.BytesDown(traffic);
  report.Succeed("Received directory list [" + Items(found.size()) + "]",
                 "<< Received file list: " + Items(found.size()));
  return found;
}

// ---- folder and file operations ------------------------------------------------------

bool RemoteClient::PathOperation(script::JobContext& job, const char* method, const std::string& path,
                                 RemoteStatus (Member::*primitive)(const std::string&),
                                 const std::string& message, const std::string& line) {
  ClientReport report(job, job_id_, method);
  report.Params(path).BytesUp(static_cast<std::int64_t>(path.size()) + 5);
  report.Console(std::string(">> ") + method + " " + path);
  // Checked after the report and the ">>" line are made, so an attempt without a connection is
  // still on record.
  if (!member_) return report.Fail(500, UnavailableReason());
  // `primitive` selects the Member function, which lets MakeDir, DelDir and Delete share this
  // body. The `get()` is needed because unique_ptr has no `->*` operator.
  if (RemoteStatus status = (member_.get()->*primitive)(path); !status.ok())
    return report.Fail(500, status.error());
  return report.Succeed(message, line);
}

bool RemoteClient::MakeDir(script::JobContext& job, const std::string& path) {
  return PathOperation(job, "MAKEDIR", path, &Member::MakeDirAll, "Directory created [" + path + "]",
                       "<< Directory created: " + path);
}

bool RemoteClient::DelDir(script::JobContext& job, const std::string& path) {
  return PathOperation(job, "DELDIR", path, &Member::RemoveDir, "Directory removed [" + path + "]",
                       "<< Directory removed: " + path);
}

bool RemoteClient::Delete(script::JobContext& job, const std::string& path) {
  // The message is the bare path here, unlike in MakeDir and DelDir; only the last text says that
  // something was deleted.
  return PathOperation(job, "DELETE", path, &Member::RemoveFile, path, "<< Object deleted [" + path + "]");
}

// Follows the steps of PathOperation in a body of its own, because that function's pointer type
// takes a single path.
bool RemoteClient::Rename(script::JobContext& job, const std::string& old_path, const std::string& new_path) {
  ClientReport report(job, job_id_, "RENAME");
  report.Params("[" + old_path + "] [" + new_path + "]")
      .BytesUp(static_cast<std::int64_t>(old_path.size()) + 5);
  report.Console(">> RENAME " + old_path + " -> " + new_path);
  if (!member_) return report.Fail(500, UnavailableReason());
  if (RemoteStatus status = member_->Rename(old_path, new_path); !status.ok()) {
    return report.Fail(500, status.error());
  }
  std::string renamed = "Renamed [" + old_path + "] to [" + new_path + "]";
  return report.Succeed(renamed, "<< " + renamed);
}

bool RemoteClient::RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path) {
  // The qualified name turns off virtual dispatch: a member class that overrides only Rename still
  // gets this base version for RenDir, reported as "RENAME". Dropping the qualifier would change
  // both for such a class.
  return RemoteClient::Rename(job, old_path, new_path);
}

StatObj RemoteClient::Stat(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id_, "STAT");
  report.Params("[" + path + "]").BytesUp(static_cast<std::int64_t>(path.size()) + 5);
  report.Console(">> STAT " + path);
  if (!member_) {
    report.Fail(500, UnavailableReason());
    return {};
  }
  auto found = member_->Stat(path);
  if (!found.ok()) {
    report.Fail(500, found.error());
    // Valid says whether the question was answered. A not-found error gives Valid true and Exists
    // false; another error, such as a lost connection, gives false for both. Both cases are
    // reported as failures, so a script has to read the fields to tell them apart.
    return {.Valid = found.not_found(), .Exists = false, .Stat = {}};
  }
  const RemoteEntry& entry = found.value();
  std::string acquired = "<< Acquired stat for [" + path + "]";
  report.Succeed(acquired, acquired, false);
  // The name is passed on as the member gave it, not joined with `path` as the listings do.
  return {
      .Valid = true,
      .Exists = true,
      .Stat = {entry.name, entry.kind == EntryKind::kFolder ? "DIR" : "FILE", entry.size, entry.mtime_ms}};
}

// ---- transfers ---------------------------------------------------------------------------

// A transfer pass on the engine, or the reason it cannot run now.
bool RemoteClient::RunPass(script::JobContext& job, const std::function<bool(TransferEngine&)>& pass) {
  if (!member_) {
    std::string reason = UnavailableReason();
    // No ClientReport is made on this path, so LastError and the console line are written
    // directly.
    job.SetLastError(reason);
    script::ConsoleLog(job, "!! ERROR: " + reason);
    return false;
  }
  // The engine works on this client and its member by reference, so the member must stay attached
  // until the pass returns. The callers' lambdas capture their arguments by reference too, which
  // holds because `pass` runs before this function ends.
  TransferEngine engine(job, *this, *member_, now_);
  return pass(engine);
}

bool RemoteClient::RunDownload(script::JobContext& job, const std::string& pattern,
                               const std::string& local_folder, bool recursive) {
  return RunPass(job,
                 [&](TransferEngine& engine) { return engine.Download(pattern, local_folder, recursive); });
}

bool RemoteClient::RunUpload(script::JobContext& job, const std::string& pattern,
                             const std::string& remote_folder, bool recursive) {
  return RunPass(job,
                 [&](TransferEngine& engine) { return engine.Upload(pattern, remote_folder, recursive); });
}

bool RemoteClient::Download(script::JobContext& job, const std::string& pattern,
                            const std::string& local_folder) {
  return RunDownload(job, pattern, local_folder, false);
}

bool RemoteClient::DownloadR(script::JobContext& job, const std::string& pattern,
                             const std::string& local_folder) {
  return RunDownload(job, pattern, local_folder, true);
}

bool RemoteClient::DownloadWithPath(script::JobContext& job, const std::string& pattern,
                                    const std::string& local_folder, std::int64_t n) {
  return RunDownload(job, pattern, JoinPath(local_folder, DropLeadingElements(PatternForPathElements(pattern), n)), false);
}

bool RemoteClient::DownloadWithPathR(script::JobContext& job, const std::string& pattern,
                                     const std::string& local_folder, std::int64_t n) {
  return RunDownload(job, pattern, JoinPath(local_folder, DropLeadingElements(PatternForPathElements(pattern), n)), true);
}

bool RemoteClient::Upload(script::JobContext& job, const std::string& pattern,
                          const std::string& remote_folder) {
  return RunUpload(job, pattern, remote_folder, false);
}

bool RemoteClient::UploadR(script::JobContext& job, const std::string& pattern,
                           const std::string& remote_folder) {
  return RunUpload(job, pattern, remote_folder, true);
}

// The folder part of the local pattern is made remote-safe before elements are dropped,
// so "C:\data\out\" counts as C_, data, out.
bool RemoteClient::UploadWithPath(script::JobContext& job, const std::string& pattern,
                                  const std::string& remote_folder, std::int64_t n) {
  std::string kept = DropLeadingElements(EnsurePosix(FolderWithSlash(pattern)), n);
  // Only the remote folder is built from the rewritten text; the pattern goes on as given, since
  // it has to match the real local names. For "/srv/my data/a.csv" with n = 2 and the remote
  // folder "in", the target is "in/my_data".
  return RunUpload(job, pattern, JoinPath(remote_folder, kept), false);
}

bool RemoteClient::UploadWithPathR(script::JobContext& job, const std::string& pattern,
                                   const std::string& remote_folder, std::int64_t n) {
  std::string kept = DropLeadingElements(EnsurePosix(FolderWithSlash(pattern)), n);
  // When `n` drops every element, `kept` is empty and JoinPath leaves just the cleaned remote
  // folder, so too large an `n` is no error. The target is worked out once, before the pass
  // starts.
  return RunUpload(job, pattern, JoinPath(remote_folder, kept), true);
}

}  // namespace ombrix::remote
