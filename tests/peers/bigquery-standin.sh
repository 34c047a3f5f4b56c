#!/bin/bash
# Test peer for the SQL client's bigquery driver: a LOCAL STAND-IN of BigQuery's REST API
# (tests/peers/bigquery-standin.py, SQLite behind it; not Google's service, which cannot
# run here) on 127.0.0.1:$BQ_STANDIN_PORT: project "ombrix-test", dataset "mftdata" in
# location EU, result pages of 3 rows. Every start makes afresh, under $BQ_STANDIN_DIR:
#   key.pem / pub.pem        a test RSA key pair (the stand-in verifies JWTs with pub.pem)
#   service-account.json     a service-account key file whose token_uri is the stand-in
# and the stand-in's data is empty (in memory).
# Usage: bash bigquery-standin.sh start|stop|status
BQ_STANDIN_DIR=${BQ_STANDIN_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/bigquery-standin}
BQ_STANDIN_PORT=${BQ_STANDIN_PORT:-19050}
_bq_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_bq_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

bigquery_standin_start() {
  if curl -s -o /dev/null "http://127.0.0.1:$BQ_STANDIN_PORT/" 2>/dev/null; then
    echo "port $BQ_STANDIN_PORT is already in use"; return 1
  fi
  rm -rf "$BQ_STANDIN_DIR"
  mkdir -p "$BQ_STANDIN_DIR"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$BQ_STANDIN_DIR/key.pem" 2>/dev/null \
    && openssl rsa -in "$BQ_STANDIN_DIR/key.pem" -pubout -out "$BQ_STANDIN_DIR/pub.pem" 2>/dev/null \
    || { echo "bigquery stand-in: key pair not made"; return 1; }
  python3 - "$BQ_STANDIN_DIR/key.pem" "http://127.0.0.1:$BQ_STANDIN_PORT/token" "$BQ_STANDIN_DIR/service-account.json" <<'PY'
import json, sys
key, uri, out = sys.argv[1:]
doc = {"type": "service_account", "project_id": "ombrix-test", "private_key_id": "bigquery-standin-key-1",
       "private_key": open(key).read(), "client_email": "sql-tests@ombrix-test.iam.gserviceaccount.com",
       "client_id": "100000000000000000002", "auth_uri": "http://127.0.0.1/auth", "token_uri": uri}
json.dump(doc, open(out, "w"), indent=2)
PY
  chmod 600 "$BQ_STANDIN_DIR/service-account.json"
  python3 "$_bq_here/bigquery-standin.py" --port "$BQ_STANDIN_PORT" --public-key "$BQ_STANDIN_DIR/pub.pem" \
      >"$BQ_STANDIN_DIR/standin.log" 2>&1 &
  echo $! > "$BQ_STANDIN_DIR/pid"
  local code
  for _ in $(seq 1 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$BQ_STANDIN_PORT/_standin/stats" || true)
    [ "$code" = 200 ] && break; sleep 0.1
  done
  [ "$code" = 200 ] || { echo "bigquery stand-in not ready"; cat "$BQ_STANDIN_DIR/standin.log"; return 1; }
  echo "bigquery stand-in ready pid=$(cat "$BQ_STANDIN_DIR/pid") url=http://127.0.0.1:$BQ_STANDIN_PORT"
}

bigquery_standin_stop() {
  local p; p=$(cat "$BQ_STANDIN_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for _ in $(seq 1 50); do _bq_alive "$p" || break; sleep 0.1; done; _bq_alive "$p" && kill -9 "$p"; rm -f "$BQ_STANDIN_DIR/pid"
}
bigquery_standin_status() { _bq_alive "$(cat "$BQ_STANDIN_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "bigquery_standin_$cmd" "$@"; fi
