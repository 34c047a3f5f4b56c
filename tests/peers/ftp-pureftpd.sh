#!/bin/bash
# Peer: pure-ftpd 1.0.50 (Debian 12) - plain FTP + explicit FTPS (AUTH TLS) on one port, MLSD/MLST.
#       NO implicit FTPS (Debian builds without --with-implicittls; a TLS hello on the port fails).
# Pitfall: Debian's vsftpd and pure-ftpd both "Provides/Conflicts: ftp-server" - apt removes one
#       when installing the other. So this recipe does NOT apt-install pure-ftpd: it downloads the
#       .deb and unpacks it into $PUREFTPD_OPT (no postinst, no inetd), so it coexists with vsftpd.
# Usage: bash ftp-pureftpd.sh install|start|stop|status
# User:  virtual user "ftpv" / "Passw0rd!" (PureDB file in the temp dir), mapped to system user ftpuser.
# Knob:  PUREFTPD_TLS=1 (plain+TLS, default) | 2 (TLS required on control) | 3 (control+data)
PUREFTPD_DIR=${PUREFTPD_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/pureftpd}
PUREFTPD_OPT=${PUREFTPD_OPT:-${PEERS_HOME:-/tmp/ombrix-peers}/opt/pure-ftpd}
PUREFTPD_PORT=${PUREFTPD_PORT:-2122}
PUREFTPD_USER=${PUREFTPD_USER:-ftpv}
PUREFTPD_PW=${PUREFTPD_PW:-Passw0rd!}
PUREFTPD_SYSUSER=${PUREFTPD_SYSUSER:-ftpuser}
PUREFTPD_TLS=${PUREFTPD_TLS:-1}

_pf_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

pureftpd_install() {
  # only runtime dep not in a base Debian 12 (libc6/libcap2/libcrypt1/libpam0g/libssl3 are)
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libsodium23 openssl
  local tmp; tmp=$(mktemp -d); chmod 777 "$tmp"; mkdir -p "$PUREFTPD_OPT"   # dpkg-deb -x needs the target dir
  (cd "$tmp" && apt-get download pure-ftpd) && dpkg-deb -x "$tmp"/pure-ftpd_*.deb "$PUREFTPD_OPT"
  rm -rf "$tmp"; "$PUREFTPD_OPT/usr/sbin/pure-ftpd" --help 2>&1 | head -1
}

pureftpd_start() {
  mkdir -p "$PUREFTPD_DIR/home"; chmod 755 "$PUREFTPD_DIR"
  [ -f "$PUREFTPD_DIR/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
      -keyout "$PUREFTPD_DIR/key.pem" -out "$PUREFTPD_DIR/cert.pem" -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  chmod 600 "$PUREFTPD_DIR/key.pem"
  # The virtual user's home comes from the PureDB file below, not from the system account
  # (which only lends its ids, and which vsftpd points at its own folder).
  id "$PUREFTPD_SYSUSER" >/dev/null 2>&1 || useradd -M -d "$PUREFTPD_DIR/home" -s /bin/bash "$PUREFTPD_SYSUSER"
  chown "$PUREFTPD_SYSUSER:" "$PUREFTPD_DIR/home"
  rm -f "$PUREFTPD_DIR/pureftpd.passwd" "$PUREFTPD_DIR/pureftpd.pdb"
  # pure-pw reads the password twice from stdin when stdin is not a tty
  printf '%s\n%s\n' "$PUREFTPD_PW" "$PUREFTPD_PW" | "$PUREFTPD_OPT/usr/bin/pure-pw" useradd "$PUREFTPD_USER" \
      -u "$(id -u "$PUREFTPD_SYSUSER")" -g "$(id -g "$PUREFTPD_SYSUSER")" -d "$PUREFTPD_DIR/home" \
      -f "$PUREFTPD_DIR/pureftpd.passwd" >/dev/null
  # pure-pw hashes with argon2id at a cost of ~4 s of CPU per login here; a SHA-512 crypt
  # hash, which pure-ftpd checks with crypt(3), keeps test logins fast.
  local hash; hash=$(openssl passwd -6 "$PUREFTPD_PW")
  sed -i "s|^$PUREFTPD_USER:[^:]*:|$PUREFTPD_USER:$hash:|" "$PUREFTPD_DIR/pureftpd.passwd"
  "$PUREFTPD_OPT/usr/bin/pure-pw" mkdb "$PUREFTPD_DIR/pureftpd.pdb" -f "$PUREFTPD_DIR/pureftpd.passwd"
  local t0=$(date +%s.%N)
  # foreground (no -B); logs go to syslog (none here), transfers to the CLF file
  "$PUREFTPD_OPT/usr/sbin/pure-ftpd" -S 127.0.0.1,"$PUREFTPD_PORT" -l puredb:"$PUREFTPD_DIR/pureftpd.pdb" \
      -E -H -p 30100:30149 -P 127.0.0.1 -Y "$PUREFTPD_TLS" \
      -2 "$PUREFTPD_DIR/cert.pem,$PUREFTPD_DIR/key.pem" \
      -O clf:"$PUREFTPD_DIR/transfer.log" -g "$PUREFTPD_DIR/pure-ftpd.pid" \
      >"$PUREFTPD_DIR/stdout.log" 2>&1 &
  echo $! > "$PUREFTPD_DIR/pid"
  local i line
  for i in $(seq 1 100); do
    if { exec 9<>/dev/tcp/127.0.0.1/"$PUREFTPD_PORT"; } 2>/dev/null; then
      IFS= read -r -t 2 line <&9; exec 9>&-; [[ $line == 220* ]] && break
    fi; sleep 0.1
  done
  [[ $line == 220* ]] || { echo "pure-ftpd not ready"; cat "$PUREFTPD_DIR/stdout.log"; return 1; }
  echo "pure-ftpd ready pid=$(cat "$PUREFTPD_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

pureftpd_stop() {
  local p i; p=$(cat "$PUREFTPD_DIR/pid" 2>/dev/null) || return 0
  kill "$p" 2>/dev/null; for i in $(seq 1 50); do _pf_alive "$p" || break; sleep 0.1; done
  _pf_alive "$p" && kill -9 "$p"; rm -f "$PUREFTPD_DIR/pid"
}
pureftpd_status() { _pf_alive "$(cat "$PUREFTPD_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "pureftpd_$cmd" "$@"; fi
