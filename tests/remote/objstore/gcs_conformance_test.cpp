// The contract and transfer-engine conformance suite run by the object-store member over
// the Google Cloud Storage bucket, with the rules GCSClient attaches, against the local GCS
// stand-in of tests/peers/ (a stand-in, not Google's service). Times travel as the
// "ombrixts" custom metadata entry, read back as with UseMetadataWhenListing. The suite runs
// twice: with a service account of ordinary tokens, and with one whose tokens expire every
// few seconds, so that tokens run out in the middle of uploads, downloads and listings.
#include <unistd.h>

#include <atomic>

#include "conformance.h"
#include "gcs_test_support.h"
#include "remote/objstore/bucket_member.h"
#include "remote/objstore/gcs_client.h"

namespace ombrix::testing {
namespace {

std::string UniqueRoot() {
  static std::atomic<int> counter{0};
  return "/conformance-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

class GcsSite final : public RemoteSite {
 public:
  GcsSite(GcsPeer peer, std::string key_file)
      : peer_(std::move(peer)), key_file_(std::move(key_file)), root_(UniqueRoot()) {}

  std::unique_ptr<remote::Member> Connect() override {
    auto bucket = remote::objstore::OpenGcsBucket(PeerConfig(peer_, key_file_));
    EXPECT_TRUE(bucket.ok()) << bucket.error();
    if (!bucket.ok()) return nullptr;
    return std::make_unique<remote::objstore::BucketMember>(
        std::move(bucket.value()), [] { return true; }, remote::objstore::GcsBucketRules());
  }
  std::string Root() const override { return root_; }

 private:
  GcsPeer peer_;
  std::string key_file_;
  std::string root_;
};

MemberFactory Factory(std::string name, bool short_lived) {
  return MemberFactory{std::move(name), [short_lived]() -> std::unique_ptr<RemoteSite> {
                         GcsPeer peer = FindGcsPeer();
                         if (!peer.running) return nullptr;
                         return std::make_unique<GcsSite>(
                             peer, short_lived ? peer.ShortLivedKeyFile() : peer.KeyFile());
                       }};
}

INSTANTIATE_TEST_SUITE_P(Gcs, RemoteConformance,
                         ::testing::Values(Factory("GcsStandin", false),
                                           Factory("GcsStandinShortTokens", true)),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing
