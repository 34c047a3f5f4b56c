#!/usr/bin/env bash
# Configures and builds Ombrix into build/ (ccache keeps repeated builds fast).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${OMBRIX_BUILD_TYPE:-RelWithDebInfo}"
# Paths relative to the checkout in ccache's keys: a fresh clone elsewhere (as CI makes)
# still hits the cache of earlier builds.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build build -j"$(nproc)"
