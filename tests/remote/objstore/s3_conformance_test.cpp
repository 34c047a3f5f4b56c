// The contract and transfer-engine conformance suite run by the object-store member over
// the S3 bucket, against the s3rver peer of tests/peers/ on loopback. Times travel as the
// "ombrixts" metadata entry, read back as S3Client does with UseMetadataWhenListing.
#include "conformance.h"
#include "remote/objstore/bucket_member.h"
#include "s3_test_support.h"

namespace ombrix::testing {
namespace {

class S3Site final : public RemoteSite {
 public:
  explicit S3Site(S3Peer peer) : peer_(std::move(peer)), root_("/" + UniquePrefix("conformance")) {}

  std::unique_ptr<remote::Member> Connect() override {
    auto bucket = remote::objstore::OpenS3Bucket(PeerConfig(peer_));
    EXPECT_TRUE(bucket.ok()) << bucket.error();
    if (!bucket.ok()) return nullptr;
    return std::make_unique<remote::objstore::BucketMember>(std::move(bucket.value()), [] { return true; });
  }
  std::string Root() const override { return root_; }

 private:
  S3Peer peer_;
  std::string root_;
};

INSTANTIATE_TEST_SUITE_P(S3, RemoteConformance,
                         ::testing::Values(MemberFactory{"S3rver",
                                                         []() -> std::unique_ptr<RemoteSite> {
                                                           S3Peer peer = FindS3Peer();
                                                           if (!peer.running) return nullptr;
                                                           return std::make_unique<S3Site>(peer);
                                                         }}),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing
