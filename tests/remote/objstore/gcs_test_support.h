// Helpers of the Google Cloud Storage tests: the local GCS stand-in of
// tests/peers/gcs-standin.sh (a stand-in written for these tests, not Google's service: it
// checks bearer tokens from its own token endpoint, JWT signatures, metadata and the
// resumable-upload protocol), the credential files it makes at every start, and its counters.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/http_client.h"
#include "core/json.h"
#include "remote/objstore/gcs_bucket.h"
#include "remote/objstore/google_credentials.h"
#include "support/peers.h"

namespace ombrix::testing {

struct GcsPeer {
  std::string endpoint;  // "http://127.0.0.1:10030"
  std::string dir;       // the stand-in's state: key pair and credential files
  std::string bucket = "ombrix-test";
  bool running = false;

  std::string KeyFile() const { return dir + "/service-account.json"; }
  // A service account whose tokens live a few seconds.
  std::string ShortLivedKeyFile() const { return dir + "/short-lived-service-account.json"; }
  std::string UserCredentialsFile() const { return dir + "/user-credentials.json"; }
  std::string PublicKey() const { return dir + "/pub.pem"; }
  std::string MetadataHost() const { return endpoint.substr(endpoint.find("://") + 3); }
};

inline GcsPeer FindGcsPeer() {
  GcsPeer peer;
  const int port = std::atoi(EnvOr("GCS_STANDIN_PORT", "10030").c_str());
  peer.endpoint = "http://127.0.0.1:" + std::to_string(port);
  peer.dir = EnvOr("GCS_STANDIN_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/gcs-standin");
  peer.running = LoopbackPortOpen(port) && std::filesystem::exists(peer.KeyFile());
  return peer;
}

#define OMBRIX_REQUIRE_GCS(peer)                                                      \
  do {                                                                                \
    if (!(peer).running) {                                                            \
      if (PeersRequired()) FAIL() << "the GCS stand-in is not running";               \
      GTEST_SKIP() << "the GCS stand-in is not running (tests/peers/gcs-standin.sh)"; \
    }                                                                                 \
  } while (0)

inline std::shared_ptr<google::Credentials> PeerCredentials(const std::string& file) {
  google::CredentialsResult made = google::CredentialsFromFile(file, {google::kStorageReadWriteScope});
  EXPECT_TRUE(made.ok()) << made.error;
  return made.credentials;
}

inline remote::objstore::GcsConfig PeerConfig(const GcsPeer& peer, const std::string& key_file = "") {
  remote::objstore::GcsConfig config;
  config.bucket = peer.bucket;
  config.endpoint = peer.endpoint;
  config.credentials = PeerCredentials(key_file.empty() ? peer.KeyFile() : key_file);
  return config;
}

// The stand-in's counters: {"tokens": {account: issued}, "expired": n, "refused": n}.
inline Json StandinStats(const GcsPeer& peer) {
  HttpRequest request;
  request.url = peer.endpoint + "/_standin/stats";
  return Json::parse(Perform(request).body, nullptr, false);
}

inline int TokensIssued(const GcsPeer& peer, const std::string& account) {
  Json stats = StandinStats(peer);
  return stats["tokens"].value(account, 0);
}

}  // namespace ombrix::testing
