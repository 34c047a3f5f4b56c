// Helpers of the S3 tests: the s3rver peer of tests/peers/s3-s3rver.sh (an S3 emulator
// that checks SigV4 signatures) and buckets opened on it below a fresh key prefix.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "remote/objstore/s3_bucket.h"
#include "support/peers.h"

namespace ombrix::testing {

struct S3Peer {
  std::string endpoint;  // "http://127.0.0.1:4569"
  std::string bucket = "ombrix-test";
  std::string key_id = "S3RVER";
  std::string secret = "S3RVER";
  std::string region = "us-east-1";
  bool running = false;
};

inline S3Peer FindS3Peer() {
  S3Peer peer;
  int port = std::atoi(EnvOr("S3_PORT", "4569").c_str());
  peer.endpoint = "http://127.0.0.1:" + std::to_string(port);
  peer.bucket = EnvOr("S3_BUCKET", peer.bucket);
  peer.running = LoopbackPortOpen(port);
  return peer;
}

// Skips the test when the peer is not running, or fails it when the peers are required.
#define OMBRIX_REQUIRE_S3(peer)                                                \
  do {                                                                         \
    if (!(peer).running) {                                                     \
      if (PeersRequired()) FAIL() << "the S3 peer is not running";             \
      GTEST_SKIP() << "the S3 peer is not running (tests/peers/s3-s3rver.sh)"; \
    }                                                                          \
  } while (0)

inline remote::objstore::S3Config PeerConfig(const S3Peer& peer) {
  remote::objstore::S3Config config;
  config.region = peer.region;
  config.bucket = peer.bucket;
  config.endpoint = peer.endpoint;
  config.credentials = {peer.key_id, peer.secret, ""};
  return config;
}

// A key prefix no other test uses: "<what>-<pid>-<n>".
inline std::string UniquePrefix(const std::string& what) {
  static std::atomic<int> counter{0};
  return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

}  // namespace ombrix::testing
