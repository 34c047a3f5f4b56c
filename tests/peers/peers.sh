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
# shellcheck source=tests/peers/ftp-vsftpd.sh
source "$here/ftp-vsftpd.sh"
# shellcheck source=tests/peers/ftp-pureftpd.sh
source "$here/ftp-pureftpd.sh"
# shellcheck source=tests/peers/ftp-pyftpdlib.sh
source "$here/ftp-pyftpdlib.sh"
# shellcheck source=tests/peers/s3-s3rver.sh
source "$here/s3-s3rver.sh"
# shellcheck source=tests/peers/postgresql.sh
source "$here/postgresql.sh"
# shellcheck source=tests/peers/azurite.sh
source "$here/azurite.sh"
# shellcheck source=tests/peers/gcs-standin.sh
source "$here/gcs-standin.sh"
# shellcheck source=tests/peers/smtp.sh
source "$here/smtp.sh"
# shellcheck source=tests/peers/smtp-aiosmtpd.sh
source "$here/smtp-aiosmtpd.sh"
# shellcheck source=tests/peers/mariadb.sh
source "$here/mariadb.sh"
# shellcheck source=tests/peers/firebird.sh
source "$here/firebird.sh"
# shellcheck source=tests/peers/n1ql-standin.sh
source "$here/n1ql-standin.sh"
# shellcheck source=tests/peers/bigquery-standin.sh
source "$here/bigquery-standin.sh"
# shellcheck source=tests/peers/rabbitmq.sh
source "$here/rabbitmq.sh"

ftp_start() {
  # pure-ftpd is unpacked from its package, not installed (it conflicts with vsftpd):
  # a fresh machine or a cleaned /tmp needs the unpacking again.
  [ -x "$PUREFTPD_OPT/usr/sbin/pure-ftpd" ] || pureftpd_install >/dev/null
  vsftpd_stop >/dev/null 2>&1 || true
  vsftpd_start
  pureftpd_stop >/dev/null 2>&1 || true
  pureftpd_start
  pyftpd_stop >/dev/null 2>&1 || true
  pyftpd_start
}

ftp_stop() {
  vsftpd_stop
  pureftpd_stop
  pyftpd_stop
}

case "${1:-start}" in
  start)
    sshd_stop >/dev/null 2>&1 || true
    sshd_start
    ftp_start
    s3_stop >/dev/null 2>&1 || true
    s3_start
    postgresql_stop >/dev/null 2>&1 || true
    postgresql_start
    azurite_stop >/dev/null 2>&1 || true
    azurite_start
    gcs_standin_stop >/dev/null 2>&1 || true
    gcs_standin_start
    smtp_stop >/dev/null 2>&1 || true
    smtp_start
    aiosmtpd_stop >/dev/null 2>&1 || true
    aiosmtpd_start
    mariadb_stop >/dev/null 2>&1 || true
    mariadb_start
    firebird_stop >/dev/null 2>&1 || true
    firebird_start
    n1ql_stop >/dev/null 2>&1 || true
    n1ql_start
    bigquery_standin_stop >/dev/null 2>&1 || true
    bigquery_standin_start
    rabbitmq_start
    ;;
  stop)
    sshd_stop
    ftp_stop
    s3_stop
    postgresql_stop
    azurite_stop
    gcs_standin_stop
    smtp_stop
    aiosmtpd_stop
    mariadb_stop
    firebird_stop
    n1ql_stop
    bigquery_standin_stop
    rabbitmq_stop
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
