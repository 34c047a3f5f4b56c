// The contract and transfer-engine conformance suite run by the object-store member over
// the Azure Blob bucket without folder markers, as AzureClient uses it, against the Azurite peer of
// tests/peers/ on loopback. Times travel as the "ombrixts" blob metadata entry, read back as with
// UseMetadataWhenListing.
#include <unistd.h>

#include <atomic>

#include "azure_test_support.h"
#include "conformance.h"
#include "remote/objstore/bucket_member.h"

namespace ombrix::testing {
namespace {

std::string UniqueRoot() {
  static std::atomic<int> counter{0};
  return "/conformance-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

class AzureSite final : public RemoteSite {
 public:
  explicit AzureSite(AzurePeer peer) : peer_(std::move(peer)), root_(UniqueRoot()) {}

  std::unique_ptr<remote::Member> Connect() override {
    auto bucket = remote::objstore::OpenAzureBucket(PeerConfig(peer_));
    EXPECT_TRUE(bucket.ok()) << bucket.error();
    if (!bucket.ok()) return nullptr;
    // As AzureClient attaches it: without folder markers.
    return std::make_unique<remote::objstore::BucketMember>(
        std::move(bucket.value()), [] { return true; }, false);
  }
  std::string Root() const override { return root_; }

 private:
  AzurePeer peer_;
  std::string root_;
};

INSTANTIATE_TEST_SUITE_P(Azure, RemoteConformance,
                         ::testing::Values(MemberFactory{"Azurite",
                                                         []() -> std::unique_ptr<RemoteSite> {
                                                           AzurePeer peer = FindAzurePeer();
                                                           if (!peer.running) return nullptr;
                                                           const long created =
                                                               CreateContainer(peer, peer.container);
                                                           EXPECT_TRUE(created == 201 || created == 409)
                                                               << created;
                                                           return std::make_unique<AzureSite>(peer);
                                                         }}),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing
