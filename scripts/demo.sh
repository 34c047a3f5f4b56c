#!/usr/bin/env bash
# Sets everything up and runs the service: installs the packages, builds, prepares a
# demo configuration directory inside the checkout (demo/) with a self-signed
# certificate, runs the example job once, then starts `ombrix serve` on
# https://127.0.0.1:44399 in the foreground (Ctrl-C stops it gracefully).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

export XDG_CONFIG_DIRS="$PWD/demo/xdg"
config="$XDG_CONFIG_DIRS/Quendrall/OMBRIXv1"
mkdir -p "$config/certs" "$config/manage"
if [ ! -f "$config/certs/server.crt" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$config/certs/server.key" -out "$config/certs/server.crt" 2>/dev/null
fi
# The administration UI, rebuilt when its sources are newer than the installed bundle.
if [ ! -f "$config/manage/app.js" ] ||
  [ -n "$(find ui/src ui/static ui/build.mjs ui/package-lock.json -newer "$config/manage/app.js" -print -quit)" ]; then
  bash scripts/build-ui.sh "$config/manage"
fi

echo "== ombrix run -f examples/hello.js"
build/src/ombrix run -f examples/hello.js -p '[{"name":"greeting","value":"Hello"}]'

cert="$config/certs/server.crt"
cat <<NEXT

== starting the service on https://127.0.0.1:44399 (Ctrl-C to stop)
The administration UI: https://127.0.0.1:44399/manage/ (the first visit creates the
first administrator; the certificate is self-signed).
Or, in another terminal:
  cert=$cert
  curl --cacert \$cert https://127.0.0.1:44399/init
  curl --cacert \$cert -X POST -d '{"user":"admin","pass":"change-me"}' https://127.0.0.1:44399/init
  curl --cacert \$cert -u admin:change-me https://127.0.0.1:44399/login
  curl --cacert \$cert -H "Authorization: Bearer TOKEN" https://127.0.0.1:44399/logout
  curl --cacert \$cert https://127.0.0.1:44399/metrics
NEXT
exec build/src/ombrix serve
