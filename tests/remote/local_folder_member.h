// A test member: the remote side is a folder on the local disk. It lets the contract and
// the transfer engine be tested here without a server; the conformance suite runs the
// same cases against the real members on their servers.
//
// Remote paths map below the folder ("/" is the folder itself; ".." cannot leave it).
// It behaves like an SFTP server on a POSIX file system: real folders, settable times,
// a rename that refuses an existing target, symbolic links listed as files.
#pragma once

#include <memory>
#include <string>

#include "remote/member.h"
#include "remote/remote_client.h"

namespace ombrix::testing {

std::unique_ptr<remote::Member> NewLocalFolderMember(const std::string& folder);

// A remote file client over the member, built as the real ones are (connection field,
// shared core, member-specific operations): Connect serves the folder `Root`. For suites
// that need a whole client (watchers, benchmarks); it has no DelTree.
class LocalFolderClient final : public remote::RemoteClient {
 public:
  using RemoteClient::RemoteClient;
  std::string Root;
  bool Connect(script::JobContext&) override {
    Attach(NewLocalFolderMember(Root));
    return true;
  }
  bool Close(script::JobContext&) override {
    Detach();
    return true;
  }
  bool DelTree(script::JobContext& job, const std::string&) override {
    job.SetLastError("DelTree: not offered by the local-folder client");
    return false;
  }
};

}  // namespace ombrix::testing
