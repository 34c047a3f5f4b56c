// The conformance suite over the test member of local_folder_member.h: the contract and
// the transfer engine without a server. Real members instantiate the same suite on theirs.
#include "conformance.h"
#include "local_folder_member.h"

namespace ombrix::testing {
namespace {

class LocalFolderSite final : public RemoteSite {
 public:
  LocalFolderSite() { std::filesystem::create_directories(folder_.path() / "t"); }
  std::unique_ptr<remote::Member> Connect() override { return NewLocalFolderMember(folder_.path().string()); }
  std::string Root() const override { return "/t"; }

 private:
  TempDir folder_;
};

INSTANTIATE_TEST_SUITE_P(LocalFolder, RemoteConformance,
                         ::testing::Values(MemberFactory{"LocalFolder",
                                                         [] { return std::make_unique<LocalFolderSite>(); }}),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing
