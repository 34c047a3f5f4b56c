#!/bin/bash
# Peer: an SMTP server built on the npm library smtp-server (3.x), one node process:
#   127.0.0.1:$SMTP_PORT        plain + STARTTLS; AUTH PLAIN/LOGIN required, offered only after STARTTLS
#   127.0.0.1:$SMTP_TLS_PORT    implicit TLS; AUTH required
#   127.0.0.1:$SMTP_SMTPS_PORT  the same implicit-TLS server on the well-known port 465
#   127.0.0.1:$SMTP_OPEN_PORT   plain text only: no STARTTLS and no AUTH offered
# User mft / Passw0rd. Every accepted message is written to $SMTP_DIR/mail/<n>.eml (the raw
# message as received) and <n>.json (envelope: mailFrom, rcptTo, user, secure, port).
# The certificate (CN localhost, names localhost and 127.0.0.1) and the mail folder are
# made afresh at every start.
# Usage: bash smtp.sh install|start|stop|status
SMTP_DIR=${SMTP_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/smtp}
SMTP_NPM=${SMTP_NPM:-${PEERS_HOME:-/tmp/ombrix-peers}/npm/smtp-server}
SMTP_PORT=${SMTP_PORT:-2525}
SMTP_TLS_PORT=${SMTP_TLS_PORT:-4465}
SMTP_SMTPS_PORT=${SMTP_SMTPS_PORT:-465}
SMTP_OPEN_PORT=${SMTP_OPEN_PORT:-2527}
SMTP_USER=${SMTP_USER:-mft}
SMTP_PW=${SMTP_PW:-Passw0rd}
SMTP_VERSION=${SMTP_VERSION:-3.21.7}

_smtp_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

smtp_install() {
  mkdir -p "$SMTP_NPM" && cd "$SMTP_NPM" && { [ -f package.json ] || echo '{"private":true}' > package.json; } \
    && npm install --no-audit --no-fund "smtp-server@$SMTP_VERSION"
}

smtp_start() {
  # The npm package lives under the peers' state folder: a fresh machine or a cleaned
  # /tmp needs it again.
  [ -d "$SMTP_NPM/node_modules/smtp-server" ] || (smtp_install) >/dev/null 2>&1 || { echo "smtp-server install failed"; return 1; }
  rm -rf "$SMTP_DIR"
  mkdir -p "$SMTP_DIR/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$SMTP_DIR/key.pem" -out "$SMTP_DIR/cert.pem" \
      -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null || { echo "openssl failed"; return 1; }
  cat > "$SMTP_DIR/server.js" <<JS
const { SMTPServer } = require('$SMTP_NPM/node_modules/smtp-server');
const fs = require('fs'), path = require('path');
const dir = '$SMTP_DIR/mail'; let n = 0;
const key = fs.readFileSync('$SMTP_DIR/key.pem'), cert = fs.readFileSync('$SMTP_DIR/cert.pem');
function opts(secure, port, open) {
  return {
    secure, key, cert, name: 'smtp.test.local', banner: 'MFT test SMTP', logger: false,
    authMethods: ['PLAIN', 'LOGIN'], authOptional: open, allowInsecureAuth: false,
    disabledCommands: open ? ['AUTH', 'STARTTLS'] : [],
    size: 100 * 1024 * 1024,
    onAuth(auth, session, cb) {
      if (auth.username === '$SMTP_USER' && auth.password === '$SMTP_PW') return cb(null, { user: auth.username });
      return cb(new Error('Invalid username or password'));   // -> 535
    },
    onData(stream, session, cb) {
      const id = ++n, chunks = [];
      stream.on('data', c => chunks.push(c));
      stream.on('end', () => {
        if (stream.sizeExceeded) { const e = new Error('Message too big'); e.responseCode = 552; return cb(e); }
        fs.writeFileSync(path.join(dir, id + '.eml'), Buffer.concat(chunks));
        fs.writeFileSync(path.join(dir, id + '.json'), JSON.stringify({ id, port, secure: session.secure,
          user: session.user || null, mailFrom: session.envelope.mailFrom.address,
          rcptTo: session.envelope.rcptTo.map(r => r.address) }));
        cb(null, 'Queued as ' + id);
      });
    },
  };
}
const listeners = [[false, $SMTP_PORT, false], [true, $SMTP_TLS_PORT, false], [true, $SMTP_SMTPS_PORT, false],
                   [false, $SMTP_OPEN_PORT, true]];
let pending = listeners.length;
const servers = listeners.map(([secure, port, open]) => {
  const s = new SMTPServer(opts(secure, port, open));
  s.on('error', e => console.error('port ' + port, e.message));
  s.listen(port, '127.0.0.1', () => { if (--pending === 0) console.log('listening'); });
  return s;
});
process.on('SIGTERM', () => { servers.forEach(s => s.close()); process.exit(0); });
JS
  local t0=$(date +%s.%N) i
  node "$SMTP_DIR/server.js" >"$SMTP_DIR/server.log" 2>&1 &
  echo $! > "$SMTP_DIR/pid"
  for i in $(seq 1 100); do grep -q listening "$SMTP_DIR/server.log" 2>/dev/null && break; sleep 0.1; done
  grep -q listening "$SMTP_DIR/server.log" || { echo "smtp not ready"; cat "$SMTP_DIR/server.log"; return 1; }
  echo "smtp ready pid=$(cat "$SMTP_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

smtp_stop() {
  local p i; p=$(cat "$SMTP_DIR/pid" 2>/dev/null) || return 0; kill "$p" 2>/dev/null
  for i in $(seq 1 50); do _smtp_alive "$p" || break; sleep 0.1; done; _smtp_alive "$p" && kill -9 "$p"; rm -f "$SMTP_DIR/pid"
}
smtp_status() { _smtp_alive "$(cat "$SMTP_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "smtp_$cmd" "$@"; fi
