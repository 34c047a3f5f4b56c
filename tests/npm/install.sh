#!/usr/bin/env bash
# Installs the Node tools of the tests, pinned by package-lock.json (the OpenAPI linter,
# a JSON Schema validator and the TypeScript compiler), into the folder given, once: a
# folder that already holds this very lock file and the tools is left alone.
# Usage: install.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
if cmp -s "$here/package-lock.json" "$dir/package-lock.json" && [ -x "$dir/node_modules/.bin/tsc" ] &&
  [ -x "$dir/node_modules/.bin/redocly" ] && [ -d "$dir/node_modules/ajv" ]; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
