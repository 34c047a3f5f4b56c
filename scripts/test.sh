#!/usr/bin/env bash
# Sets everything up and runs every test: installs the packages, builds, starts the real
# servers the integration tests talk to (loopback only), runs CTest, stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export PEERS_HOME=${PEERS_HOME:-/tmp/ombrix-peers}
export OMBRIX_PEERS=1
peers="$PWD/tests/peers/peers.sh"
bash "$peers" start
trap 'bash "$peers" stop >/dev/null 2>&1 || true' EXIT
cd build
ctest --output-on-failure --timeout 300 -j"$(nproc)"
