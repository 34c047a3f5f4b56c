#!/bin/bash
# Peer: pyftpdlib 1.5.7 (Debian 12 python3-pyftpdlib + python3-openssl) in one process:
#   plain FTP + explicit FTPS (AUTH TLS) on $PYFTPD_PORT, implicit FTPS on $PYFTPD_IMPLICIT_PORT.
#   Implicit FTPS is not built in: the script below adds a ~10-line handler subclass for it.
#   MLSD/MLST supported. TLS session reuse on data connections is NOT required/checked.
#   A third listener on $PYFTPD_NOEPSV_PORT (plain + AUTH TLS) does not know EPSV ("500"),
#   for clients' fall-back to PASV.
# Pitfall: must run with Debian's /usr/bin/python3 (a pyenv/venv python3 earlier in PATH does not
#   see /usr/lib/python3/dist-packages).
# Usage: bash ftp-pyftpdlib.sh install|start|stop|status
# User:  ftpuser / "Passw0rd!" (in-process DummyAuthorizer; no system user needed)
PYFTPD_DIR=${PYFTPD_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/pyftpdlib}
PYFTPD_PORT=${PYFTPD_PORT:-2123}
PYFTPD_IMPLICIT_PORT=${PYFTPD_IMPLICIT_PORT:-9903}
PYFTPD_NOEPSV_PORT=${PYFTPD_NOEPSV_PORT:-2124}
PYFTPD_USER=${PYFTPD_USER:-ftpuser}
PYFTPD_PW=${PYFTPD_PW:-Passw0rd!}
PYFTPD_TLS_CONTROL_REQUIRED=${PYFTPD_TLS_CONTROL_REQUIRED:-False}
PYFTPD_FIX_EARLY_HANDSHAKE=${PYFTPD_FIX_EARLY_HANDSHAKE:-True}  # False = stock 1.5.7 behaviour (breaks curl FTPS data)

_py_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

pyftpd_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-pyftpdlib python3-openssl openssl; }

pyftpd_start() {
  mkdir -p "$PYFTPD_DIR/home"
  [ -f "$PYFTPD_DIR/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
      -keyout "$PYFTPD_DIR/key.pem" -out "$PYFTPD_DIR/cert.pem" -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  cat > "$PYFTPD_DIR/server.py" <<EOF
import logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(filename="$PYFTPD_DIR/ftpd.log", level=logging.INFO)
auth = DummyAuthorizer()
auth.add_user("$PYFTPD_USER", "$PYFTPD_PW", "$PYFTPD_DIR/home", perm="elradfmwMT")

class DTP(TLS_DTPHandler):
    # pyftpdlib 1.5.7 closes a data connection that becomes readable before the transfer
    # command arrives. Clients that start the data-channel TLS handshake right after connect
    # (curl/libcurl does; Python ftplib waits for the 150 reply) get "connection reset".
    # Keep the socket readable while the handshake is in progress.
    def readable(self):
        return True if getattr(self, "_ssl_accepting", False) else super().readable()
    # Being readable early, the handler also notices a data connection that the client
    # drops before any transfer command (after a refused RETR, say); the stock code
    # would answer that with a "226 Transfer complete." no command asked for, which
    # puts every later reply one step behind. Such a connection closes silently.
    def handle_close(self):
        if not self._initialized and not self._closed:
            self.close()
        else:
            super().handle_close()

class Explicit(TLS_FTPHandler):          # plain + AUTH TLS on one port
    dtp_handler = DTP if $PYFTPD_FIX_EARLY_HANDSHAKE else TLS_DTPHandler
    authorizer = auth
    certfile, keyfile = "$PYFTPD_DIR/cert.pem", "$PYFTPD_DIR/key.pem"
    passive_ports = range(30200, 30250)
    masquerade_address = None
    tls_control_required = $PYFTPD_TLS_CONTROL_REQUIRED
    tls_data_required = False

class Implicit(Explicit):                # TLS handshake first, then the 220 greeting
    passive_ports = range(30250, 30300)
    def handle(self):
        self.secure_connection(self.ssl_context)
    def handle_ssl_established(self):
        TLS_FTPHandler.handle(self)
    def ftp_AUTH(self, line):
        self.respond("503 Already using TLS.")

class NoEpsv(Explicit):                  # EPSV unknown: "500 Command not understood"
    passive_ports = range(30300, 30350)
    proto_cmds = {k: v for k, v in Explicit.proto_cmds.items() if k != "EPSV"}

FTPServer(("127.0.0.1", $PYFTPD_PORT), Explicit)
FTPServer(("127.0.0.1", $PYFTPD_NOEPSV_PORT), NoEpsv)
FTPServer(("127.0.0.1", $PYFTPD_IMPLICIT_PORT), Implicit).serve_forever()  # one IOLoop runs both
EOF
  local t0=$(date +%s.%N)
  /usr/bin/python3 "$PYFTPD_DIR/server.py" >"$PYFTPD_DIR/stdout.log" 2>&1 &
  echo $! > "$PYFTPD_DIR/pid"
  local i line ok=
  for i in $(seq 1 100); do
    if { exec 9<>/dev/tcp/127.0.0.1/"$PYFTPD_PORT"; } 2>/dev/null; then
      IFS= read -r -t 2 line <&9; exec 9>&-; [[ $line == 220* ]] && { ok=1; break; }
    fi; sleep 0.1
  done
  [ -n "$ok" ] || { echo "pyftpdlib not ready"; cat "$PYFTPD_DIR/stdout.log"; return 1; }
  echo "pyftpdlib ready pid=$(cat "$PYFTPD_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

pyftpd_stop() {
  local p i; p=$(cat "$PYFTPD_DIR/pid" 2>/dev/null) || return 0
  kill "$p" 2>/dev/null; for i in $(seq 1 50); do _py_alive "$p" || break; sleep 0.1; done
  _py_alive "$p" && kill -9 "$p"; rm -f "$PYFTPD_DIR/pid"
}
pyftpd_status() { _py_alive "$(cat "$PYFTPD_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "pyftpd_$cmd" "$@"; fi
