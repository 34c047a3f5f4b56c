#!/bin/bash
# Peer: a LOCAL STAND-IN for Google Cloud Storage (gcs-standin.py: the JSON API, the OAuth
# token endpoint and the metadata server, checking tokens, metadata and the resumable
# protocol). It is not Google's service: no Cloud Storage emulator can be installed here.
# On 127.0.0.1:$GCS_STANDIN_PORT, bucket "ombrix-test". Every start makes afresh, under
# $GCS_STANDIN_DIR:
#   key.pem / pub.pem                a test RSA key pair (the stand-in verifies JWTs with pub.pem)
#   service-account.json             a service-account key file whose token_uri is the stand-in
#   short-lived-service-account.json the same key for an account whose tokens live
#                                    $GCS_STANDIN_SHORT_LIFETIME seconds
#   user-credentials.json            user credentials ("authorized_user") with a refresh token
# Usage: bash gcs-standin.sh start|stop|status
GCS_STANDIN_DIR=${GCS_STANDIN_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/gcs-standin}
GCS_STANDIN_PORT=${GCS_STANDIN_PORT:-10030}
GCS_STANDIN_SHORT_LIFETIME=${GCS_STANDIN_SHORT_LIFETIME:-3}
_gcs_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_gcs_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

_gcs_key_file() {  # email, output file
  python3 - "$1" "$GCS_STANDIN_DIR/key.pem" "http://127.0.0.1:$GCS_STANDIN_PORT/token" "$2" <<'PY'
import json, sys
email, key, uri, out = sys.argv[1:]
doc = {"type": "service_account", "project_id": "ombrix-test", "private_key_id": "standin-key-1",
       "private_key": open(key).read(), "client_email": email, "client_id": "100000000000000000001",
       "auth_uri": "http://127.0.0.1/auth", "token_uri": uri}
json.dump(doc, open(out, "w"), indent=2)
PY
  chmod 600 "$2"
}

gcs_standin_start() {
  if curl -s -o /dev/null "http://127.0.0.1:$GCS_STANDIN_PORT/" 2>/dev/null; then
    echo "port $GCS_STANDIN_PORT is already in use"; return 1
  fi
  rm -rf "$GCS_STANDIN_DIR"
  mkdir -p "$GCS_STANDIN_DIR"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$GCS_STANDIN_DIR/key.pem" 2>/dev/null \
    && openssl rsa -in "$GCS_STANDIN_DIR/key.pem" -pubout -out "$GCS_STANDIN_DIR/pub.pem" 2>/dev/null \
    || { echo "gcs stand-in: key pair not made"; return 1; }
  _gcs_key_file "ombrix-test@ombrix-test.iam.gserviceaccount.com" "$GCS_STANDIN_DIR/service-account.json"
  _gcs_key_file "short-lived@ombrix-test.iam.gserviceaccount.com" "$GCS_STANDIN_DIR/short-lived-service-account.json"
  cat > "$GCS_STANDIN_DIR/user-credentials.json" <<JSON
{"type": "authorized_user", "client_id": "standin-client.apps.googleusercontent.com",
 "client_secret": "standin-secret-$RANDOM$RANDOM", "refresh_token": "1//standin-refresh-$RANDOM$RANDOM",
 "token_uri": "http://127.0.0.1:$GCS_STANDIN_PORT/token"}
JSON
  chmod 600 "$GCS_STANDIN_DIR/user-credentials.json"
  python3 "$_gcs_here/gcs-standin.py" --port "$GCS_STANDIN_PORT" --public-key "$GCS_STANDIN_DIR/pub.pem" \
      --user-credentials "$GCS_STANDIN_DIR/user-credentials.json" --short-lifetime "$GCS_STANDIN_SHORT_LIFETIME" \
      >"$GCS_STANDIN_DIR/standin.log" 2>&1 &
  echo $! > "$GCS_STANDIN_DIR/pid"
  local code
  for _ in $(seq 1 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$GCS_STANDIN_PORT/_standin/stats" || true)
    [ "$code" = 200 ] && break; sleep 0.1
  done
  [ "$code" = 200 ] || { echo "gcs stand-in not ready"; cat "$GCS_STANDIN_DIR/standin.log"; return 1; }
  echo "gcs stand-in ready pid=$(cat "$GCS_STANDIN_DIR/pid") url=http://127.0.0.1:$GCS_STANDIN_PORT"
}

gcs_standin_stop() {
  local p; p=$(cat "$GCS_STANDIN_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for _ in $(seq 1 50); do _gcs_alive "$p" || break; sleep 0.1; done; _gcs_alive "$p" && kill -9 "$p"; rm -f "$GCS_STANDIN_DIR/pid"
}
gcs_standin_status() { _gcs_alive "$(cat "$GCS_STANDIN_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "gcs_standin_$cmd" "$@"; fi
