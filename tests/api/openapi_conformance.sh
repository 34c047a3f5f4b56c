#!/usr/bin/env bash
# Starts `ombrix serve` on a fresh configuration directory on loopback and runs
# openapi_conformance.js against it: every documented operation is called, and every
# answer must be documented by src/api/openapi.json, its body matching the schema.
# Usage: openapi_conformance.sh SOURCE_DIR NPM_TOOLS_DIR OMBRIX_BINARY
set -euo pipefail
src=$1 tools=$2 ombrix=$3
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_DIRS="$work/xdg"
config="$XDG_CONFIG_DIRS/Quendrall/OMBRIXv1"
mkdir -p "$config/certs" "$config/manage" "$work/scratch"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$config/certs/server.key" -out "$config/certs/server.crt" 2>/dev/null
export ZELQO_EK="passphrase of the OpenAPI conformance test"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

(cd "$work/scratch" && exec "$ombrix" serve --bindto 127.0.0.1 --port "$port") >"$work/serve.out" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  curl -sf --cacert "$config/certs/server.crt" "https://127.0.0.1:$port/init" >/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! curl -sf --cacert "$config/certs/server.crt" "https://127.0.0.1:$port/init" >/dev/null; then
  cat "$work/serve.out"
  echo "FAIL: the service did not start"
  exit 1
fi

NODE_PATH="$tools/node_modules" node "$src/tests/api/openapi_conformance.js" "https://127.0.0.1:$port" \
  "$config/certs/server.crt" "$src/src/api/openapi.json" "$work/scratch"
