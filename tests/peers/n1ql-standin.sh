#!/bin/bash
# Test peer for the SQL client's n1ql driver: a STAND-IN of the Couchbase query service's
# REST API (tests/peers/n1ql-standin.py, not Couchbase) on 127.0.0.1:$N1QL_PORT.
# Login: mft / Passw0rd (basic authentication). Fresh in-memory data at every start.
# Usage: bash n1ql-standin.sh start|stop|status
N1QL_DIR=${N1QL_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/n1ql-standin}
N1QL_PORT=${N1QL_PORT:-18093}
N1QL_USER=${N1QL_USER:-mft}
N1QL_PW=${N1QL_PW:-Passw0rd}
_n1ql_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

_n1ql_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

n1ql_start() {
  rm -rf "$N1QL_DIR"; mkdir -p "$N1QL_DIR"
  /usr/bin/python3 "$_n1ql_here/n1ql-standin.py" "$N1QL_PORT" "$N1QL_USER" "$N1QL_PW" >"$N1QL_DIR/standin.log" 2>&1 &
  echo $! > "$N1QL_DIR/pid"
  local i; for i in $(seq 1 100); do { exec 9<>/dev/tcp/127.0.0.1/"$N1QL_PORT"; } 2>/dev/null && { exec 9>&-; break; }; sleep 0.05; done
  { exec 9<>/dev/tcp/127.0.0.1/"$N1QL_PORT"; } 2>/dev/null || { echo "n1ql stand-in not ready"; cat "$N1QL_DIR/standin.log"; return 1; }
  exec 9>&-
  echo "n1ql stand-in ready pid=$(cat "$N1QL_DIR/pid") port=$N1QL_PORT"
}

n1ql_stop() {
  local p i; p=$(cat "$N1QL_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _n1ql_alive "$p" || break; sleep 0.1; done; _n1ql_alive "$p" && kill -9 "$p"; rm -f "$N1QL_DIR/pid"
}
n1ql_status() { _n1ql_alive "$(cat "$N1QL_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "n1ql_$cmd" "$@"; fi
