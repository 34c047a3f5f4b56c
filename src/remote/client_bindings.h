// How remote file clients meet scripts: the records ClientOpts and StatObj as the binding
// layer converts them, and BindRemoteClient, which binds a member class's `Options` and
// every contract operation, so that a member's registration is a few lines:
//
//   void InstallSftpClient(script::Binder& bind) {
//     auto cls = bind.Class<SftpClient>("SftpClient", [](script::JobContext& job) {
//       return std::make_unique<SftpClient>(job);
//     });
//     remote::BindRemoteClient(cls);
//     cls.Field("Host", &SftpClient::Host).Field("User", &SftpClient::User);  // member's own fields
//   }
//
// Only registration files include this header (it brings in the engine headers).
// Thread-safety: registration runs on the interpreter's thread.
#pragma once

#include <tuple>

#include "library/local_files_record.h"
#include "remote/client_options.h"
#include "remote/remote_client.h"
#include "script/binding.h"

template <>
struct ombrix::script::Record<ombrix::remote::ClientOpts> {
  using C = remote::ClientOpts;
  static constexpr auto fields = std::tuple{Field("DownloadPolicy", &C::DownloadPolicy),
                                            Field("UploadPolicy", &C::UploadPolicy),
                                            Field("OnDownloadGrantTo", &C::OnDownloadGrantTo),
                                            Field("AdjustTimeOnDownload", &C::AdjustTimeOnDownload),
                                            Field("AdjustTimeOnUpload", &C::AdjustTimeOnUpload),
                                            Field("DownloadWithTempName", &C::DownloadWithTempName),
                                            Field("UploadWithTempName", &C::UploadWithTempName),
                                            Field("DeleteSourceAfterDownload", &C::DeleteSourceAfterDownload),
                                            Field("DeleteSourceAfterUpload", &C::DeleteSourceAfterUpload),
                                            Field("VersionedDownload", &C::VersionedDownload),
                                            Field("VersionedUpload", &C::VersionedUpload),
                                            Field("VersionsToKeepLocal", &C::VersionsToKeepLocal),
                                            Field("VersionsToKeepRemote", &C::VersionsToKeepRemote),
                                            Field("StopOnTransferError", &C::StopOnTransferError),
                                            Field("OTFE", &C::OTFE),
                                            Field("OTFEKey", &C::OTFEKey),
                                            Field("OTFEKeyFromSecret", &C::OTFEKeyFromSecret)};
};

template <>
struct ombrix::script::Record<ombrix::remote::StatObj> {
  using S = remote::StatObj;
  static constexpr auto fields =
      std::tuple{Field("Valid", &S::Valid), Field("Exists", &S::Exists), Field("Stat", &S::Stat)};
};

namespace ombrix::remote {

// Binds `Options` (a live view of the client's ClientOpts) and the contract operations
// of RemoteClient, the member-specific Connect, Close and DelTree included (they dispatch
// to the member class's overrides); the client also serves as the FileLister a
// RemoteWatcher lists through. REQUIRES: T derives publicly from RemoteClient.
template <class T>
script::ClassBinder<T>& BindRemoteClient(script::ClassBinder<T>& cls) {
  static_assert(std::is_base_of_v<RemoteClient, T>, "a remote file client derives from RemoteClient");
  cls.template Base<library::FileLister>()
      .template Field<ClientOpts>("Options", static_cast<ClientOpts T::*>(&RemoteClient::Options))
      .Method("Close", &RemoteClient::Close)
      .Method("Connect", &RemoteClient::Connect)
      .Method("DelDir", &RemoteClient::DelDir)
      .Method("DelTree", &RemoteClient::DelTree)
      .Method("Delete", &RemoteClient::Delete)
      .Method("Download", &RemoteClient::Download)
      .Method("DownloadR", &RemoteClient::DownloadR)
      .Method("DownloadWithPath", &RemoteClient::DownloadWithPath)
      .Method("DownloadWithPathR", &RemoteClient::DownloadWithPathR)
      .Method("ListDir", &RemoteClient::ListDir)
      .Method("ListDirR", &RemoteClient::ListDirR)
      .Method("ListFiles", &RemoteClient::ListFiles)
      .Method("ListFilesR", &RemoteClient::ListFilesR)
      .Method("MakeDir", &RemoteClient::MakeDir)
      .Method("RenDir", &RemoteClient::RenDir)
      .Method("Rename", &RemoteClient::Rename)
      .Method("SetMeta", &RemoteClient::SetMeta)
      .Method("Stat", &RemoteClient::Stat)
      .Method("Upload", &RemoteClient::Upload)
      .Method("UploadR", &RemoteClient::UploadR)
      .Method("UploadWithPath", &RemoteClient::UploadWithPath)
      .Method("UploadWithPathR", &RemoteClient::UploadWithPathR);
  return cls;
}

}  // namespace ombrix::remote
