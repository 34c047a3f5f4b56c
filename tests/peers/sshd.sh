#!/bin/bash
# Test peer: OpenSSH sshd with its SFTP subsystem on 127.0.0.1:${SSHD_PORT:-2222}, temporary config.
# Usage:  bash sshd.sh install|start|stop|status      (or: source sshd.sh; sshd_start ...)
# Users:  sftppw  / password "Passw0rd!"     (password login)
#         sftpkey / RSA key $SSHD_DIR/client_rsa (OpenSSH format) and client_rsa.pem (PEM copy)
# Auth banner text: $SSHD_DIR/banner.txt (sent as SSH_MSG_USERAUTH_BANNER)
# Client known_hosts for the server's keys: $SSHD_DIR/known_hosts
# Pitfall: OpenSSH 9.2 refuses SHA-1 "ssh-rsa" signatures; Debian 12's libssh2 1.10 (curl sftp://) signs
#   RSA user auth that way -> "Authentication failure". ed25519/ECDSA keys worked with it; or SSHD_ALLOW_SSH_RSA=1.
# Side effect: creates two system users (useradd) - sshd_cleanup_users removes them.
# shellcheck source=tests/peers/accounts.sh
source "$(dirname "${BASH_SOURCE[0]}")/accounts.sh"
SSHD_DIR=${SSHD_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/sshd}
SSHD_PORT=${SSHD_PORT:-2222}
SSHD_PW_USER=${SSHD_PW_USER:-sftppw}
SSHD_PW=${SSHD_PW:-Passw0rd!}
SSHD_KEY_USER=${SSHD_KEY_USER:-sftpkey}

_sshd_wait_banner() {  # wait until the server sends its SSH-2.0 identification line
  local i line
  for i in $(seq 1 100); do
    if { exec 9<>/dev/tcp/127.0.0.1/"$SSHD_PORT"; } 2>/dev/null; then
      IFS= read -r -t 2 line <&9; exec 9>&-
      [[ $line == SSH-2.0-* ]] && return 0
    fi
    sleep 0.1
  done
  return 1
}

sshd_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openssh-server
}

sshd_start() {
  mkdir -p "$SSHD_DIR" && chmod 755 "$SSHD_DIR"
  # 1. privilege-separation dir: must exist, root-owned, not group/world writable
  mkdir -p /run/sshd && chmod 0755 /run/sshd
  # 2. host keys in the temp dir (sshd refuses keys readable by others)
  for t in ed25519 rsa ecdsa; do
    [ -f "$SSHD_DIR/host_$t" ] || ssh-keygen -q -t $t -N '' -f "$SSHD_DIR/host_$t"
  done
  chmod 600 "$SSHD_DIR"/host_*[^b]
  # 3. users (real system users are required; home dirs under the temp dir)
  for u in "$SSHD_PW_USER" "$SSHD_KEY_USER"; do
    # An account left by a run with another state folder keeps its old home: point it here.
    peer_account "$u" "$SSHD_DIR/home/$u" || { echo "sshd: cannot set up account $u"; return 1; }
    mkdir -p "$SSHD_DIR/home/$u/upload"
    chown -R "$u:$u" "$SSHD_DIR/home/$u"; chmod 755 "$SSHD_DIR/home/$u"
  done
  echo "$SSHD_PW_USER:$SSHD_PW" | chpasswd
  # key-only user: with UsePAM no, a "!"-locked shadow entry (useradd default) blocks even pubkey
  # logins ("account is locked"); "*" = no valid password but not locked.
  usermod -p '*' "$SSHD_KEY_USER"
  # key user: password locked, RSA key only
  [ -f "$SSHD_DIR/client_rsa" ] || {
    ssh-keygen -q -t rsa -b 3072 -N '' -C sftpkey@test -f "$SSHD_DIR/client_rsa"
    cp "$SSHD_DIR/client_rsa" "$SSHD_DIR/client_rsa.pem"
    ssh-keygen -q -p -m PEM -N '' -f "$SSHD_DIR/client_rsa.pem" >/dev/null   # "BEGIN RSA PRIVATE KEY" copy for old libs
  }
  install -d -m 700 -o "$SSHD_KEY_USER" -g "$SSHD_KEY_USER" "$SSHD_DIR/home/$SSHD_KEY_USER/.ssh"
  install -m 600 -o "$SSHD_KEY_USER" -g "$SSHD_KEY_USER" "$SSHD_DIR/client_rsa.pub" \
          "$SSHD_DIR/home/$SSHD_KEY_USER/.ssh/authorized_keys"
  printf 'Authorized test use only (test banner)\n' > "$SSHD_DIR/banner.txt"
  cat > "$SSHD_DIR/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $SSHD_DIR/host_ed25519
HostKey $SSHD_DIR/host_rsa
HostKey $SSHD_DIR/host_ecdsa
PidFile $SSHD_DIR/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PermitRootLogin no
StrictModes no
AllowUsers $SSHD_PW_USER $SSHD_KEY_USER
Banner $SSHD_DIR/banner.txt
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
  # Debian 12's libssh2 1.10 (used by curl's sftp://) signs RSA user auth with SHA-1 "ssh-rsa",
  # which OpenSSH 9.2 rejects by default. SSHD_ALLOW_SSH_RSA=1 re-enables it for such clients.
  [ "${SSHD_ALLOW_SSH_RSA:-0}" = 1 ] && echo 'PubkeyAcceptedAlgorithms +ssh-rsa' >> "$SSHD_DIR/sshd_config"
  /usr/sbin/sshd -t -f "$SSHD_DIR/sshd_config" || return 1
  local t0=$(date +%s.%N)
  # absolute path is mandatory (sshd re-execs itself); -D = foreground, -e = log to stderr
  /usr/sbin/sshd -D -e -f "$SSHD_DIR/sshd_config" >"$SSHD_DIR/sshd.log" 2>&1 &
  echo $! > "$SSHD_DIR/pid"
  _sshd_wait_banner || { echo "sshd not ready"; cat "$SSHD_DIR/sshd.log"; return 1; }
  ssh-keyscan -p "$SSHD_PORT" 127.0.0.1 2>/dev/null > "$SSHD_DIR/known_hosts"
  echo "sshd ready pid=$(cat "$SSHD_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

# PID 1 on this machine does not reap orphans: a killed server stays a zombie, and "kill -0" still
# succeeds on a zombie - so liveness is read from /proc/PID/stat (state Z = gone).
_sshd_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }
sshd_stop() {   # the listener only; per-connection sshd children exit when their client disconnects
  local p i; p=$(cat "$SSHD_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _sshd_alive "$p" || break; sleep 0.1; done; _sshd_alive "$p" && kill -9 "$p"; rm -f "$SSHD_DIR/pid"
}
sshd_status() { _sshd_alive "$(cat "$SSHD_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }
sshd_cleanup_users() { userdel "$SSHD_PW_USER" 2>/dev/null; userdel "$SSHD_KEY_USER" 2>/dev/null; rm -rf "$SSHD_DIR"; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "sshd_$cmd" "$@"; fi
