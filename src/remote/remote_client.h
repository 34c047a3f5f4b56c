// RemoteClient: the shared core of every remote file client that scripts construct
// (SftpClient, FtpsClient, S3Client, ...). It implements every operation of the client
// contract once, over the few primitives of a Member, with the contract's reporting
// (console lines, LastError, one program-log record with byte figures, job counters):
// the listings, folder and file operations, Stat and the download and upload passes of
// the transfer engine.
//
// A member class derives from RemoteClient, adds its connection fields, and implements
// the three member-specific operations:
//
//   class SftpClient final : public remote::RemoteClient {
//    public:
//     using RemoteClient::RemoteClient;
//     std::string Host, User, Pass;                        // connection fields
//     bool Connect(script::JobContext& job) override;      // ... Attach(std::make_unique<SftpMember>(...))
//     bool Close(script::JobContext& job) override;        // ... Detach()
//     bool DelTree(script::JobContext& job, const std::string& path) override;
//   };
//
// and registers itself with BindRemoteClient (remote/client_bindings.h). The contract
// operations are virtual so that a member whose vocabulary departs (object stores) can
// replace one operation; the transfer passes are not: every member runs the same engine.
//
// A client is the FileLister of the remote watcher (library/remote_watcher.h), which lists
// through ListFiles and ListFilesR with their reporting.
//
// States: created (constructor, default Options), connected (after Attach), closed
// (after Detach). Outside the connected state every operation fails cleanly: false, an
// empty array or a StatObj with Exists false, with the reason in LastError.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "library/file_lister.h"
#include "library/local_files.h"
#include "remote/client_options.h"
#include "remote/member.h"
#include "script/job_context.h"

namespace ombrix::remote {

class ClientReport;
class TransferEngine;

class RemoteClient : public library::FileLister {
 public:
  // Binds the client to the job that constructs it (SetMeta).
  explicit RemoteClient(script::JobContext& job);
  virtual ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // The transfer options, seen by scripts as the live record `Options`.
  ClientOpts Options;

  // ---- member-specific operations --------------------------------------------------
  virtual bool Connect(script::JobContext& job) = 0;
  virtual bool Close(script::JobContext& job) = 0;
  virtual bool DelTree(script::JobContext& job, const std::string& path) = 0;

  // ---- the contract ------------------------------------------------------------------
  // Binds the client to the calling job; always true.
  bool SetMeta(script::JobContext& job);

  // Listings: Name is the folder joined with the entry's name. `type` is kListAll,
  // kListFilesOnly or kListDirsOnly (any other value keeps nothing). Masks match bare
  // names case-sensitively with the wildcard rules of the local file functions.
  // Bounds (remote/bounds.h): a listing of more than kMaxListingEntries entries (in all,
  // for the recursive forms) or a tree deeper than kMaxTreeDepth levels fails the whole
  // listing, with the bound's error in LastError.
  virtual std::vector<DirList> ListDir(script::JobContext& job, const std::string& path, std::int64_t type);
  virtual std::vector<DirList> ListDirR(script::JobContext& job, const std::string& path, std::int64_t type);
  std::vector<DirList> ListFiles(script::JobContext& job, const std::string& path,
                                 const std::string& mask) override;
  std::vector<DirList> ListFilesR(script::JobContext& job, const std::string& path,
                                  const std::string& mask) override;

  virtual bool MakeDir(script::JobContext& job, const std::string& path);
  virtual bool DelDir(script::JobContext& job, const std::string& path);
  virtual bool Delete(script::JobContext& job, const std::string& path);
  virtual bool Rename(script::JobContext& job, const std::string& old_path, const std::string& new_path);
  virtual bool RenDir(script::JobContext& job, const std::string& old_path, const std::string& new_path);
  virtual StatObj Stat(script::JobContext& job, const std::string& path);

  // Transfer passes (see remote/transfer_engine.h for the procedure).
  bool Download(script::JobContext& job, const std::string& pattern, const std::string& local_folder);
  bool DownloadR(script::JobContext& job, const std::string& pattern, const std::string& local_folder);
  bool DownloadWithPath(script::JobContext& job, const std::string& pattern, const std::string& local_folder,
                        std::int64_t n);
  bool DownloadWithPathR(script::JobContext& job, const std::string& pattern, const std::string& local_folder,
                         std::int64_t n);
  bool Upload(script::JobContext& job, const std::string& pattern, const std::string& remote_folder);
  bool UploadR(script::JobContext& job, const std::string& pattern, const std::string& remote_folder);
  bool UploadWithPath(script::JobContext& job, const std::string& pattern, const std::string& remote_folder,
                      std::int64_t n);
  bool UploadWithPathR(script::JobContext& job, const std::string& pattern, const std::string& remote_folder,
                       std::int64_t n);

  // ---- for members and tests ---------------------------------------------------------
  const std::string& job_id() const { return job_id_; }
  bool connected() const { return member_ != nullptr; }
  // The clock of version stamps (local time of the stamp); a seam for tests.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 protected:
  // Connect hands over the connected member; Close takes it back (and ends the client:
  // a closed client is not connected again).
  void Attach(std::unique_ptr<Member> member);
  std::unique_ptr<Member> Detach();
  // The connected member, or null.
  Member* member() const { return member_.get(); }
  // Why operations cannot run now (not connected yet, or closed); empty when connected.
  std::string UnavailableReason() const;
  // The remote pattern whose folder elements the WithPath downloads count; a store that
  // turns the pattern into an object key first drops the leading "/" here.
  virtual std::string PatternForPathElements(const std::string& pattern) const { return pattern; }

 private:
  std::optional<std::vector<RemoteEntry>> RequestListing(const ClientReport& report,
                                                         const std::string& folder,
                                                         const std::string& failed_line);
  // What a listing has used of the bounds of remote/bounds.h.
  struct TreeBudget {
    std::string top;          // the folder the listing started from
    std::size_t entries = 0;  // entries received so far, all levels
    std::string exceeded;     // the error of the bound that was hit, else empty
  };
  // Checks the bounds after a level's listing; false (with `budget.exceeded` set and
  // reported) when one is hit.
  bool WithinBounds(const ClientReport& report, TreeBudget& budget, std::size_t listed) const;
  std::vector<DirList> ListDirLevel(script::JobContext& job, const std::string& folder, std::int64_t type,
                                    bool recursive, TreeBudget& budget, int depth);
  std::vector<DirList> ListFilesLevel(script::JobContext& job, const std::string& folder,
                                      const std::string& mask, bool recursive, TreeBudget& budget, int depth);
  bool PathOperation(script::JobContext& job, const char* method, const std::string& path,
                     RemoteStatus (Member::*primitive)(const std::string&), const std::string& message,
                     const std::string& line);
  bool RunPass(script::JobContext& job, const std::function<bool(TransferEngine&)>& pass);
  bool RunDownload(script::JobContext& job, const std::string& pattern, const std::string& local_folder,
                   bool recursive);
  bool RunUpload(script::JobContext& job, const std::string& pattern, const std::string& remote_folder,
                 bool recursive);

  std::string job_id_;
  std::unique_ptr<Member> member_;
  bool closed_ = false;
  std::function<Clock::time_point()> now_ = Clock::now;
};

}  // namespace ombrix::remote
