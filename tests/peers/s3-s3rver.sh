#!/bin/bash
# Peer: S3-compatible emulator from npm, path-style (or vhost) on 127.0.0.1:$S3_PORT.
#   S3_IMPL=fork (default): @20minutes/s3rver@4.0.4 - a maintained fork that VERIFIES SigV4
#                           (header + presigned query); 5.0.0 needs node >= 24, 4.0.4 runs on node 20;
#                           its npm tarball has no bin/ script, so we start it through its JS API.
#   S3_IMPL=s3rver:         s3rver@3.7.1 - the well-known original. Pitfall: it parses SigV4 but
#                           does NOT verify it ("Signature version 4 calculation is unimplemented"):
#                           any secret is accepted; only the access key id must exist.
# Credentials (built in): access key S3RVER / secret S3RVER, region: any (use us-east-1), service s3.
# Both require the x-amz-content-sha256 header (UNSIGNED-PAYLOAD or the hex SHA-256).
# Usage: bash s3-s3rver.sh install|start|stop|status       S3_TLS=1 -> HTTPS instead of HTTP
# No Debian 12 package offers a small S3 server (only OpenStack swift-proxy / ceph-radosgw, heavy).
S3_DIR=${S3_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/s3}
S3_NPM=${S3_NPM:-${PEERS_HOME:-/tmp/ombrix-peers}/npm/s3}          # where node_modules lives
S3_PORT=${S3_PORT:-4569}
S3_TLS=${S3_TLS:-0}
S3_IMPL=${S3_IMPL:-fork}
S3_BUCKET=${S3_BUCKET:-ombrix-test}   # created at start; the tests work below unique prefixes in it

_s3_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

s3_install() {
  mkdir -p "$S3_NPM" && cd "$S3_NPM" && { [ -f package.json ] || echo '{"private":true}' > package.json; } \
    && npm install --no-audit --no-fund @20minutes/s3rver@4.0.4 s3rver@3.7.1
}

s3_start() {
  # The npm packages live under the peers' state folder: a fresh machine or a cleaned
  # /tmp needs them again.
  [ -d "$S3_NPM/node_modules/@20minutes/s3rver" ] || (s3_install) >/dev/null 2>&1 || { echo "s3rver install failed"; return 1; }
  # Every start begins with an empty store: objects of an earlier run cannot leak in.
  rm -rf "$S3_DIR/data"
  mkdir -p "$S3_DIR/data"
  local scheme=http tlsopts=""
  if [ "$S3_TLS" = 1 ]; then
    scheme=https
    [ -f "$S3_DIR/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$S3_DIR/key.pem" \
        -out "$S3_DIR/cert.pem" -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
    tlsopts="key: fs.readFileSync('$S3_DIR/key.pem'), cert: fs.readFileSync('$S3_DIR/cert.pem'),"
  fi
  local mod=@20minutes/s3rver; [ "$S3_IMPL" = s3rver ] && mod=s3rver
  cat > "$S3_DIR/run.js" <<EOF
const fs = require('fs');
const S3rver = require('$S3_NPM/node_modules/$mod');
const s = new S3rver({ address: '127.0.0.1', port: $S3_PORT, directory: '$S3_DIR/data', silent: false,
                       allowMismatchedSignatures: false, $tlsopts
                       configureBuckets: [{ name: '$S3_BUCKET' }] });
s.run().then(a => console.log('listening', JSON.stringify(a)));
process.on('SIGTERM', () => s.close().then(() => process.exit(0)));
EOF
  local t0=$(date +%s.%N) i
  node "$S3_DIR/run.js" >"$S3_DIR/s3.log" 2>&1 &
  echo $! > "$S3_DIR/pid"
  for i in $(seq 1 100); do curl -sk -o /dev/null "$scheme://127.0.0.1:$S3_PORT/" && break; sleep 0.1; done
  curl -sk -o /dev/null "$scheme://127.0.0.1:$S3_PORT/" || { echo "s3 emulator not ready"; cat "$S3_DIR/s3.log"; return 1; }
  echo "s3 ($S3_IMPL) ready pid=$(cat "$S3_DIR/pid") url=$scheme://127.0.0.1:$S3_PORT in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

s3_stop() {
  local p i; p=$(cat "$S3_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _s3_alive "$p" || break; sleep 0.1; done; _s3_alive "$p" && kill -9 "$p"; rm -f "$S3_DIR/pid"
}
s3_status() { _s3_alive "$(cat "$S3_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "s3_$cmd" "$@"; fi
