#!/bin/bash
# Peer: aiosmtpd (Debian's python3-aiosmtpd), one process:
#   127.0.0.1:$AIOSMTP_PORT      plain + STARTTLS; AUTH PLAIN/LOGIN offered only after STARTTLS
#   127.0.0.1:$AIOSMTP_TLS_PORT  implicit TLS
# User mft / Passw0rd; a login is optional, but a wrong one is refused. Messages go to
# $AIOSMTP_DIR/mail/<n>.eml and <n>.json (mailFrom, rcptTo, user, secure, port).
# The certificate (CN localhost, names localhost and 127.0.0.1) and the mail folder are
# made afresh at every start. Runs with Debian's /usr/bin/python3.
# Usage: bash smtp-aiosmtpd.sh install|start|stop|status
AIOSMTP_DIR=${AIOSMTP_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/aiosmtpd}
AIOSMTP_PORT=${AIOSMTP_PORT:-2526}
AIOSMTP_TLS_PORT=${AIOSMTP_TLS_PORT:-4466}
AIOSMTP_USER=${AIOSMTP_USER:-mft}
AIOSMTP_PW=${AIOSMTP_PW:-Passw0rd}

_ai_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

aiosmtpd_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-aiosmtpd openssl; }

aiosmtpd_start() {
  rm -rf "$AIOSMTP_DIR"
  mkdir -p "$AIOSMTP_DIR/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$AIOSMTP_DIR/key.pem" -out "$AIOSMTP_DIR/cert.pem" \
      -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null || { echo "openssl failed"; return 1; }
  cat > "$AIOSMTP_DIR/server.py" <<PY
import json, signal, ssl, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
D = "$AIOSMTP_DIR/mail"; n = [0]; lock = threading.Lock()
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain("$AIOSMTP_DIR/cert.pem", "$AIOSMTP_DIR/key.pem")
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"$AIOSMTP_USER" and auth_data.password == b"$AIOSMTP_PW"
    return AuthResult(success=ok, handled=False, auth_data=auth_data)
class Handler:
    def __init__(self, port): self.port = port
    async def handle_DATA(self, server, session, envelope):
        with lock: n[0] += 1; i = n[0]
        open(f"{D}/{i}.eml", "wb").write(envelope.original_content or envelope.content)
        json.dump({"id": i, "port": self.port, "secure": session.ssl is not None, "mailFrom": envelope.mail_from,
                   "rcptTo": envelope.rcpt_tos,
                   "user": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None},
                  open(f"{D}/{i}.json", "w"))
        return f"250 Queued as {i}"
common = dict(authenticator=authenticator, auth_required=False, ident="MFT test SMTP")
a = Controller(Handler($AIOSMTP_PORT), hostname="127.0.0.1", port=$AIOSMTP_PORT, tls_context=ctx, **common)
b = Controller(Handler($AIOSMTP_TLS_PORT), hostname="127.0.0.1", port=$AIOSMTP_TLS_PORT, ssl_context=ctx,
               auth_require_tls=False, **common)   # already TLS; aiosmtpd would otherwise refuse AUTH
a.start(); b.start(); print("listening", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT}); a.stop(); b.stop()
PY
  local t0=$(date +%s.%N) i
  /usr/bin/python3 "$AIOSMTP_DIR/server.py" >"$AIOSMTP_DIR/server.log" 2>&1 &
  echo $! > "$AIOSMTP_DIR/pid"
  for i in $(seq 1 100); do grep -q listening "$AIOSMTP_DIR/server.log" 2>/dev/null && break; sleep 0.1; done
  grep -q listening "$AIOSMTP_DIR/server.log" || { echo "aiosmtpd not ready"; cat "$AIOSMTP_DIR/server.log"; return 1; }
  echo "aiosmtpd ready pid=$(cat "$AIOSMTP_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

aiosmtpd_stop() {
  local p i; p=$(cat "$AIOSMTP_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _ai_alive "$p" || break; sleep 0.1; done; _ai_alive "$p" && kill -9 "$p"; rm -f "$AIOSMTP_DIR/pid"
}
aiosmtpd_status() { _ai_alive "$(cat "$AIOSMTP_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "aiosmtpd_$cmd" "$@"; fi
