#!/bin/bash
# Test peer for the SQL client's mysql driver: MariaDB 10.11 (Debian 12 mariadb-server) on
#   127.0.0.1:$MDB_PORT, run as root (--user=root is mandatory for that) with --no-defaults so
#   /etc/mysql/* is ignored. No systemd.
# Every start begins with a fresh data folder, so nothing of an earlier run leaks in.
# Login: mft / Passw0rd over TCP and over the unix socket $MDB_DIR/mysqld.sock, database mftdb;
#   root via the unix socket only.
# Usage: bash mariadb.sh install|start|stop|status
MDB_DIR=${MDB_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/mariadb}
MDB_PORT=${MDB_PORT:-3307}
MDB_USER=${MDB_USER:-mft}
MDB_PW=${MDB_PW:-Passw0rd}
MDB_DB=${MDB_DB:-mftdb}

_mdb_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

mariadb_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mariadb-server mariadb-client; }

mariadb_start() {
  local t0=$(date +%s.%N)
  rm -rf "$MDB_DIR/data" "$MDB_DIR/tmp"
  mkdir -p "$MDB_DIR/tmp"
  mariadb-install-db --no-defaults --datadir="$MDB_DIR/data" --user=root --auth-root-authentication-method=socket \
      --skip-test-db --skip-name-resolve >"$MDB_DIR/install-db.log" 2>&1 || { cat "$MDB_DIR/install-db.log"; return 1; }
  local t1=$(date +%s.%N)
  /usr/sbin/mariadbd --no-defaults --user=root --datadir="$MDB_DIR/data" --tmpdir="$MDB_DIR/tmp" \
      --bind-address=127.0.0.1 --port="$MDB_PORT" --socket="$MDB_DIR/mysqld.sock" --pid-file="$MDB_DIR/mysqld.pid" \
      --log-error="$MDB_DIR/error.log" --skip-name-resolve --innodb-flush-log-at-trx-commit=2 \
      --innodb-buffer-pool-size=64M >"$MDB_DIR/stdout.log" 2>&1 &
  echo $! > "$MDB_DIR/pid"
  local i; for i in $(seq 1 300); do mariadb-admin --no-defaults -S "$MDB_DIR/mysqld.sock" -uroot ping >/dev/null 2>&1 && break; sleep 0.1; done
  mariadb-admin --no-defaults -S "$MDB_DIR/mysqld.sock" -uroot ping >/dev/null 2>&1 || { echo "mariadb not ready"; tail -20 "$MDB_DIR/error.log"; return 1; }
  local ready=$(echo "$(date +%s.%N)-$t1" | bc)
  mariadb --no-defaults -S "$MDB_DIR/mysqld.sock" -uroot <<SQL || return 1
CREATE DATABASE IF NOT EXISTS $MDB_DB CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$MDB_USER'@'%' IDENTIFIED BY '$MDB_PW';
CREATE USER IF NOT EXISTS '$MDB_USER'@'localhost' IDENTIFIED BY '$MDB_PW';
GRANT ALL PRIVILEGES ON $MDB_DB.* TO '$MDB_USER'@'%';
GRANT ALL PRIVILEGES ON $MDB_DB.* TO '$MDB_USER'@'localhost';
SQL
  echo "mariadb ready pid=$(cat "$MDB_DIR/pid") server-start=${ready}s total=$(echo "$(date +%s.%N)-$t0" | bc)s"
}

mariadb_stop() {
  local p i; p=$(cat "$MDB_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null   # SIGTERM = clean shutdown
  for i in $(seq 1 200); do _mdb_alive "$p" || break; sleep 0.1; done; _mdb_alive "$p" && kill -9 "$p"; rm -f "$MDB_DIR/pid"
}
mariadb_status() { _mdb_alive "$(cat "$MDB_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "mariadb_$cmd" "$@"; fi
