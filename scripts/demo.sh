#!/usr/bin/env bash
# Sets everything up and shows Ombrix at work: installs the packages, builds, then runs
# the example job with console feedback. The demo keeps its configuration directory
# (job log files included) in demo/ inside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export XDG_CONFIG_DIRS="$PWD/demo/xdg"
mkdir -p "$XDG_CONFIG_DIRS"
echo "== ombrix info"
build/src/ombrix info
echo "== ombrix run -f examples/hello.js"
build/src/ombrix run -f examples/hello.js -p '[{"name":"greeting","value":"Hello"}]'
echo "== job log files in $XDG_CONFIG_DIRS/Quendrall/OMBRIXv1/logs/jobs:"
ls -1 "$XDG_CONFIG_DIRS/Quendrall/OMBRIXv1/logs/jobs"
