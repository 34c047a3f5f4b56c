// The records every remote file client shares with scripts: the transfer options
// (`Options` of each client) and the result of `Stat`, with the integer constants that
// scripts pass to the operations (the interpreter installs the same values as globals).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "library/local_files.h"

namespace ombrix::remote {

// Overwrite policies; any other value behaves as kAlwaysOverwrite.
inline constexpr std::int64_t kNeverOverwrite = 0;
inline constexpr std::int64_t kAlwaysOverwrite = 1;
inline constexpr std::int64_t kOverwriteIfDiffSize = 2;
inline constexpr std::int64_t kOverwriteIfNewer = 3;

// Entry types kept by ListDir and ListDirR.
inline constexpr std::int64_t kListAll = 0;
inline constexpr std::int64_t kListFilesOnly = 1;
inline constexpr std::int64_t kListDirsOnly = 2;

// Transfer options; read at the moment each operation runs, so a script may change
// them between operations.
struct ClientOpts {
  std::int64_t DownloadPolicy = kNeverOverwrite;
  std::int64_t UploadPolicy = kNeverOverwrite;
  std::string OnDownloadGrantTo;  // account that receives each downloaded file
  bool AdjustTimeOnDownload = true;
  bool AdjustTimeOnUpload = true;
  bool DownloadWithTempName = false;  // write "<target>.tempfile", rename when complete
  bool UploadWithTempName = false;
  bool DeleteSourceAfterDownload = false;
  bool DeleteSourceAfterUpload = false;
  bool VersionedDownload = false;  // keep the replaced local file in ".ver"
  bool VersionedUpload = false;    // keep the replaced remote file in ".ver"
  std::int64_t VersionsToKeepLocal = 3;
  std::int64_t VersionsToKeepRemote = 3;
  bool StopOnTransferError = false;
  bool OTFE = false;  // on-the-fly encryption: uploads encrypted, downloads decrypted
  std::string OTFEKey;
  std::string OTFEKeyFromSecret;  // a stored secret's name; wins over OTFEKey when set
};

// The result of Stat. `Valid`: the question could be answered (also when the path does
// not exist). `Stat` is all zero unless `Exists`.
struct StatObj {
  bool Valid = false;
  bool Exists = false;
  DirList Stat;
};

}  // namespace ombrix::remote
