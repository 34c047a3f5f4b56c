#!/bin/bash
# Peer: Azure Blob Storage emulator azurite (npm), blob service only, on 127.0.0.1:$AZURITE_PORT.
# Account (well-known, built in): devstoreaccount1 /
#   key Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==
# URL style: path-style  http://127.0.0.1:$AZURITE_PORT/devstoreaccount1/<container>/<blob>
#   SharedKey CanonicalizedResource for path-style is "/devstoreaccount1/devstoreaccount1/<container>/<blob>"
#   (account name twice). Verified: the single form "/devstoreaccount1/<container>/<blob>" gets 403
#   AuthorizationFailure on path-style URLs.
# Port 10010 (not the emulator's usual 10000) so that it cannot meet another Azurite.
# Usage: bash azurite.sh install|start|stop|status     AZURITE_TLS=1 -> HTTPS with a self-signed cert
# Pitfalls: pass --disableTelemetry (telemetry is on by default); npm picked 3.35.0 here although the
#   registry lists 3.37.0 (newer ones presumably need a newer node than 20) - pin the version.
AZURITE_DIR=${AZURITE_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/azurite}
AZURITE_NPM=${AZURITE_NPM:-${PEERS_HOME:-/tmp/ombrix-peers}/npm/azurite}
AZURITE_PORT=${AZURITE_PORT:-10010}
AZURITE_TLS=${AZURITE_TLS:-0}
AZURITE_VERSION=${AZURITE_VERSION:-3.35.0}

_az_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

azurite_install() {
  mkdir -p "$AZURITE_NPM" && cd "$AZURITE_NPM" && { [ -f package.json ] || echo '{"private":true}' > package.json; } \
    && npm install --no-audit --no-fund "azurite@$AZURITE_VERSION"
}

azurite_start() {
  # The npm package lives under the peers' state folder: a fresh machine or a cleaned /tmp
  # needs it again.
  [ -f "$AZURITE_NPM/node_modules/azurite/dist/src/blob/main.js" ] || (azurite_install) >/dev/null 2>&1 \
    || { echo "azurite install failed"; return 1; }
  # The port is this peer's own: a server already on it (a stale instance, another
  # emulator) would answer in its place.
  if curl -s -o /dev/null "http://127.0.0.1:$AZURITE_PORT/" 2>/dev/null || curl -sk -o /dev/null "https://127.0.0.1:$AZURITE_PORT/" 2>/dev/null; then
    echo "port $AZURITE_PORT is already in use"; return 1
  fi
  # Every start begins with an empty store: blobs of an earlier run cannot leak in.
  rm -rf "$AZURITE_DIR/data"
  mkdir -p "$AZURITE_DIR/data"
  local scheme=http tls=()
  if [ "$AZURITE_TLS" = 1 ]; then
    scheme=https
    [ -f "$AZURITE_DIR/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$AZURITE_DIR/key.pem" \
        -out "$AZURITE_DIR/cert.pem" -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
    tls=(--cert "$AZURITE_DIR/cert.pem" --key "$AZURITE_DIR/key.pem")
  fi
  local t0=$(date +%s.%N) i code
  node "$AZURITE_NPM/node_modules/azurite/dist/src/blob/main.js" --blobHost 127.0.0.1 --blobPort "$AZURITE_PORT" \
      --location "$AZURITE_DIR/data" --debug "$AZURITE_DIR/debug.log" --disableTelemetry "${tls[@]}" \
      >"$AZURITE_DIR/azurite.log" 2>&1 &
  echo $! > "$AZURITE_DIR/pid"
  for i in $(seq 1 150); do
    code=$(curl -sk -o /dev/null -w '%{http_code}' "$scheme://127.0.0.1:$AZURITE_PORT/devstoreaccount1?comp=list" || true)
    [ "$code" != 000 ] && break; sleep 0.1      # any HTTP answer (403 without auth) = listening
  done
  [ "$code" != 000 ] || { echo "azurite not ready"; cat "$AZURITE_DIR/azurite.log"; return 1; }
  echo "azurite ready pid=$(cat "$AZURITE_DIR/pid") url=$scheme://127.0.0.1:$AZURITE_PORT/devstoreaccount1 in $(awk "BEGIN{print $(date +%s.%N)-$t0}")s"
}

azurite_stop() {
  local p i; p=$(cat "$AZURITE_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _az_alive "$p" || break; sleep 0.1; done; _az_alive "$p" && kill -9 "$p"; rm -f "$AZURITE_DIR/pid"
}
azurite_status() { _az_alive "$(cat "$AZURITE_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "azurite_$cmd" "$@"; fi
