// Helpers of the Azure tests: the Azurite peer of tests/peers/azurite.sh (the service's
// own emulator, which checks every Shared Key signature), its well-known account, and a
// container made for the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/crypto.h"
#include "core/http_client.h"
#include "remote/objstore/azure_bucket.h"
#include "remote/objstore/azure_signing.h"
#include "support/peers.h"

namespace ombrix::testing {

struct AzurePeer {
  std::string endpoint;  // "http://127.0.0.1:10010/devstoreaccount1"
  std::string account = "devstoreaccount1";
  std::string key =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  std::string container = "ombrix-test";
  bool running = false;
};

inline AzurePeer FindAzurePeer() {
  AzurePeer peer;
  int port = std::atoi(EnvOr("AZURITE_PORT", "10010").c_str());
  peer.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/" + peer.account;
  peer.running = LoopbackPortOpen(port);
  return peer;
}

#define OMBRIX_REQUIRE_AZURE(peer)                                              \
  do {                                                                          \
    if (!(peer).running) {                                                      \
      if (PeersRequired()) FAIL() << "the Azure peer is not running";           \
      GTEST_SKIP() << "the Azure peer is not running (tests/peers/azurite.sh)"; \
    }                                                                           \
  } while (0)

inline remote::objstore::AzureConfig PeerConfig(const AzurePeer& peer) {
  remote::objstore::AzureConfig config;
  config.account = peer.account;
  config.account_key = peer.key;
  config.container = peer.container;
  config.endpoint = peer.endpoint;
  return config;
}

// Creates `container` on the peer (Create Container; an existing one is fine): the
// status of the answer.
inline long CreateContainer(const AzurePeer& peer, const std::string& container) {
  const std::string path = "/" + peer.account + "/" + container;
  HttpRequest request;
  request.method = "PUT";
  request.url = peer.endpoint + "/" + container + "?restype=container";
  request.headers = {{"x-ms-date", remote::objstore::HttpDate(std::chrono::system_clock::now())},
                     {"x-ms-version", remote::objstore::kAzureVersion}};
  remote::objstore::AzureSigningRequest signing{
      "PUT", path, {{"restype", "container"}}, request.headers, peer.account};
  request.headers.emplace_back("Authorization",
                               remote::objstore::AzureAuthorization(signing, *Base64Decode(peer.key)));
  return Perform(request).status;
}

}  // namespace ombrix::testing
