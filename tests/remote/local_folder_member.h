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

namespace ombrix::testing {

std::unique_ptr<remote::Member> NewLocalFolderMember(const std::string& folder);

}  // namespace ombrix::testing
