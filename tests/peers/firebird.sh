#!/bin/bash
# Test peer for the SQL client's firebirdsql drivers: Firebird 3.0.11 SuperServer (Debian 12 firebird3.0-server) temp instance on 127.0.0.1:$FB_PORT,
#   run as root, without fbguard/systemd, with its own firebird.conf and a fresh security3.fdb.
# How the temp root works: with FIREBIRD=<dir> the Debian build reads firebird.conf, plugins.conf,
#   fbintl.conf, databases.conf and firebird.msg from <dir>; plugins and intl libs stay in
#   /usr/lib/x86_64-linux-gnu/firebird/3.0 (we symlink intl/ because fbintl.conf uses $(this)/intl).
#   FIREBIRD_LOCK / FIREBIRD_TMP isolate lock files from a system instance.
#   firebird.log still goes to /var/log/firebird/firebird3.0.log (compiled-in path).
# Login: SYSDBA / masterkey, MFT / Passw0rd (Srp), database $FB_DIR/mftdb.fdb OWNED by MFT
#   (Firebird 3 refused CREATE TABLE to a non-owner non-SYSDBA user: "There is no privilege", and
#   CREATE DATABASE needs "grant create database to user X" in the security db)
#   connection string: inet://127.0.0.1:$FB_PORT/$FB_DIR/mftdb.fdb   (or 127.0.0.1/$FB_PORT:/path)
# Pitfall (seen here): SIGTERM and SIGINT did NOT stop /usr/sbin/firebird (still up 80 s later);
#   stop() therefore sends TERM, waits $FB_STOP_GRACE s, then SIGKILL. Fine for throwaway test data.
# Usage: bash firebird.sh install|start|stop|status
FB_DIR=${FB_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/firebird}
FB_PORT=${FB_PORT:-3051}
FB_SYSDBA_PW=${FB_SYSDBA_PW:-masterkey}
FB_USER=${FB_USER:-MFT}
FB_PW=${FB_PW:-Passw0rd}
FB_STOP_GRACE=${FB_STOP_GRACE:-2}
FB_LIB=/usr/lib/x86_64-linux-gnu/firebird/3.0

_fb_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

firebird_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends firebird3.0-server firebird3.0-utils; }

firebird_start() {
  local t0=$(date +%s.%N)
  # Every start begins afresh: a new security database, accounts and database files.
  rm -rf "$FB_DIR"
  mkdir -p "$FB_DIR/lock" "$FB_DIR/tmp"
  ln -sfn "$FB_LIB/firebird.msg" "$FB_DIR/firebird.msg"; ln -sfn "$FB_LIB/intl" "$FB_DIR/intl"
  cp /etc/firebird/3.0/plugins.conf /etc/firebird/3.0/fbintl.conf "$FB_DIR/"; : > "$FB_DIR/databases.conf"
  cat > "$FB_DIR/firebird.conf" <<EOF
RemoteServicePort = $FB_PORT
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $FB_DIR/security3.fdb
ServerMode = Super
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
EOF
  # The security database is made by the embedded engine (no server needed).
  {
    ( export FIREBIRD="$FB_DIR" FIREBIRD_LOCK="$FB_DIR/lock" FIREBIRD_TMP="$FB_DIR/tmp"
      echo "create database '$FB_DIR/security3.fdb'; exit;" | isql-fb -q
      isql-fb -q -i /usr/share/firebird/3.0/security.sql "$FB_DIR/security3.fdb"
      echo "create or alter user SYSDBA password '$FB_SYSDBA_PW' using plugin Srp;
            create or alter user $FB_USER password '$FB_PW' using plugin Srp; commit;
            grant create database to user $FB_USER; commit; exit;" \
        | isql-fb -q -user SYSDBA "$FB_DIR/security3.fdb" ) >"$FB_DIR/secdb.log" 2>&1 || { cat "$FB_DIR/secdb.log"; return 1; }
  }
  local t1=$(date +%s.%N)
  ( export FIREBIRD="$FB_DIR" FIREBIRD_LOCK="$FB_DIR/lock" FIREBIRD_TMP="$FB_DIR/tmp"
    cd "$FB_DIR" && exec /usr/sbin/firebird ) >"$FB_DIR/server.log" 2>&1 &
  echo $! > "$FB_DIR/pid"
  local i; for i in $(seq 1 200); do { exec 9<>/dev/tcp/127.0.0.1/"$FB_PORT"; } 2>/dev/null && { exec 9>&-; break; }; sleep 0.05; done
  local ready=$(echo "$(date +%s.%N)-$t1" | bc)
  isql-fb -q >"$FB_DIR/init.log" 2>&1 <<EOF || { cat "$FB_DIR/init.log"; return 1; }
create database 'inet://127.0.0.1:$FB_PORT/$FB_DIR/mftdb.fdb' user '$FB_USER' password '$FB_PW' default character set UTF8;
commit;
exit;
EOF
  echo "select 1 from rdb\$database; exit;" | isql-fb -q -user "$FB_USER" -password "$FB_PW" \
      "inet://127.0.0.1:$FB_PORT/$FB_DIR/mftdb.fdb" >/dev/null 2>&1 || { echo "firebird login failed"; return 1; }
  echo "firebird ready pid=$(cat "$FB_DIR/pid") listen=${ready}s total=$(echo "$(date +%s.%N)-$t0" | bc)s"
}

firebird_stop() {
  local p i; p=$(cat "$FB_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 $((FB_STOP_GRACE*10))); do _fb_alive "$p" || break; sleep 0.1; done
  _fb_alive "$p" && kill -9 "$p"; rm -f "$FB_DIR/pid"
}
firebird_status() { _fb_alive "$(cat "$FB_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "firebird_$cmd" "$@"; fi
