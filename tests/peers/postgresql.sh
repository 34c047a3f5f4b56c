#!/bin/bash
# Test peer for the SQL client: PostgreSQL 15 (Debian 12 postgresql-15) temp instance on 127.0.0.1:$PG_PORT, no systemd,
#   no pg_ctlcluster: initdb + postgres run directly as OS user "postgres" (created by the package;
#   postgres refuses to run as root). setpriv execs without forking, so $! is the postmaster PID.
# Login: mft / Passw0rd (scram-sha-256 over TCP), database mftdb. Superuser "postgres" via the
#   unix socket in $PG_DIR/sock (trust).
# Usage: bash postgresql.sh install|start|stop|status
PG_DIR=${PG_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/postgresql}
PG_PORT=${PG_PORT:-5433}
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_USER=${PG_USER:-mft}
PG_PW=${PG_PW:-Passw0rd}
PG_DB=${PG_DB:-mftdb}

_pg_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }
_as_pg() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }

postgresql_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postgresql-15 postgresql-client-15; }

postgresql_start() {
  local t0=$(date +%s.%N)
  # Every start begins with a fresh cluster: nothing of an earlier run can leak in.
  rm -rf "$PG_DIR/data"
  mkdir -p "$PG_DIR/sock"; chown postgres:postgres "$PG_DIR" "$PG_DIR/sock"; chmod 755 "$PG_DIR"
  if [ ! -f "$PG_DIR/data/PG_VERSION" ]; then
    ( cd "$PG_DIR" && _as_pg "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -E UTF8 --locale=C.UTF-8 \
        --auth-local=trust --auth-host=scram-sha-256 ) >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log"; return 1; }
    echo "initdb took $(echo "$(date +%s.%N)-$t0" | bc)s"
  fi
  local t1=$(date +%s.%N)
  ( cd "$PG_DIR" && exec setpriv --reuid=postgres --regid=postgres --init-groups "$PG_BIN/postgres" -D "$PG_DIR/data" \
      -p "$PG_PORT" -c listen_addresses=127.0.0.1 -c unix_socket_directories="$PG_DIR/sock" \
      -c fsync=off -c synchronous_commit=off -c full_page_writes=off ) >"$PG_DIR/postgres.log" 2>&1 &
  echo $! > "$PG_DIR/pid"
  local i; for i in $(seq 1 300); do "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" && break; sleep 0.1; done
  "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" || { echo "postgres not ready"; cat "$PG_DIR/postgres.log"; return 1; }
  local ready=$(echo "$(date +%s.%N)-$t1" | bc)
  _as_pg "$PG_BIN/psql" -q -h "$PG_DIR/sock" -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1 <<EOF >/dev/null
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$PG_USER') THEN CREATE ROLE $PG_USER LOGIN PASSWORD '$PG_PW'; END IF;
END \$\$;
SELECT 'CREATE DATABASE $PG_DB OWNER $PG_USER' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$PG_DB')\gexec
EOF
  echo "postgres ready pid=$(cat "$PG_DIR/pid") server-start=${ready}s total=$(echo "$(date +%s.%N)-$t0" | bc)s"
}

postgresql_stop() {
  local p i; p=$(cat "$PG_DIR/pid" 2>/dev/null) || return 0
  kill -INT "$p" 2>/dev/null     # SIGINT = "fast" shutdown
  for i in $(seq 1 100); do _pg_alive "$p" || break; sleep 0.1; done; _pg_alive "$p" && kill -9 "$p"; rm -f "$PG_DIR/pid"
}
postgresql_status() { _pg_alive "$(cat "$PG_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "postgresql_$cmd" "$@"; fi
