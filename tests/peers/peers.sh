#!/usr/bin/env bash
# Starts or stops every real server the integration tests talk to, on loopback only.
# Usage: bash tests/peers/peers.sh start|stop
# State lives under $PEERS_HOME (default /tmp/ombrix-peers); tests find it through the
# environment that scripts/test.sh exports (OMBRIX_PEERS=1 makes missing peers a failure).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PEERS_HOME=${PEERS_HOME:-/tmp/ombrix-peers}
# shellcheck source=tests/peers/sshd.sh
source "$here/sshd.sh"

case "${1:-start}" in
  start)
    sshd_stop >/dev/null 2>&1 || true
    sshd_start
    ;;
  stop)
    sshd_stop
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
