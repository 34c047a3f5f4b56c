#!/usr/bin/env bash
# Sets everything up and runs every test: installs the packages, builds, runs CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 300 -j"$(nproc)"
