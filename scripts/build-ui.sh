#!/usr/bin/env bash
# Builds the browser administration UI into DEST: installs the UI's npm packages as
# pinned by ui/package-lock.json (npm ci; skipped when ui/node_modules already holds that
# very lock), bundles the sources with esbuild and copies the static files. DEST then
# holds plain static files (index.html, app.js, app.css, favicon.svg) for the `manage`
# folder of the configuration directory. Reaches no network beyond the npm registry.
# Usage: scripts/build-ui.sh DEST
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
cd "$ui"
if ! cmp -s package-lock.json node_modules/.ombrix-lock 2>/dev/null || [ ! -x node_modules/.bin/esbuild ]; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.ombrix-lock
fi
# Chunk names carry a content hash: drop those of an earlier build.
rm -f "$dest"/chunk-*.js
node build.mjs "$dest"
