#!/usr/bin/env bash
# Builds the Debian package ombrix_<version>_<arch>.deb with CMake and CPack (see
# packaging/CMakeLists.txt for what it holds and why CPack).
#
#   bash scripts/package.sh                    release build in build-release/, package there
#   bash scripts/package.sh --build-dir DIR    another build folder (configured and built)
#   bash scripts/package.sh --build-dir build --no-build --output OUT
#                                              package an existing build as it is (the tests)
#   --ui DIR                                   the UI's built files from DIR
#
# The administration UI (/usr/share/ombrix/manage) is built by scripts/build-ui.sh
# when the checkout has it, else it is the files of ui/ as they are.
#
# The release build uses the build type of scripts/build.sh (RelWithDebInfo, or
# OMBRIX_BUILD_TYPE), so ccache serves what the normal build compiled; the packaged
# program is stripped. Prints the path of the package on its last line.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
build=$checkout/build-release
output=
ui=
do_build=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --ui) ui=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--output DIR] [--no-build] [--ui DIR]" >&2; exit 2 ;;
  esac
done
output=${output:-$build}
build=$(realpath -m "$build")
output=$(realpath -m "$output")
mkdir -p "$output"
cd "$checkout"

if [ -z "$ui" ]; then
  ui="$build/package-staging/usr/share/ombrix/manage"
  rm -rf "$build/package-staging"
  mkdir -p "$ui"
  if [ -f scripts/build-ui.sh ]; then
    bash scripts/build-ui.sh "$ui"
  else
    cp -r ui/. "$ui/"
  fi
fi
export OMBRIX_UI_DIR="$ui"

if [ "$do_build" = 1 ]; then
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${OMBRIX_BUILD_TYPE:-RelWithDebInfo}" \
    -DOMBRIX_TESTS=OFF -DOMBRIX_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ombrix ombrix_shell_docs
elif [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "$build is not a configured build folder" >&2
  exit 1
fi

(cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$output" >/dev/null)
rm -rf "$output/_CPack_Packages"
ls -t "$output"/ombrix_*.deb | head -n 1
