#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-format clang-tidy
  libmozjs-102-dev libcurl4-openssl-dev libzip-dev unzip zip
  libssl-dev libboost-dev libjwt-dev zlib1g-dev
  nlohmann-json3-dev libcli11-dev libtomlplusplus-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev systemd zsh man-db groff-base
  libicu-dev libssh-dev
  nodejs time openssl testssl.sh wrk nginx-light
  openssh-server openssh-client putty-tools rclone bc curl jq
  vsftpd python3-pyftpdlib python3-openssl libsodium23
  clang libclang-rt-14-dev
  libpugixml-dev
  chromium  # the UI's end-to-end tests drive it (ui/test)
  pgpdump gnupg
  libsqlite3-dev libpq-dev postgresql-15 postgresql-client-15
  python3-aiosmtpd
  libmariadb-dev mariadb-server mariadb-client
  firebird-dev firebird3.0-server firebird3.0-utils
  unixodbc-dev tdsodbc odbc-postgresql
  librabbitmq-dev libqpid-proton-cpp12-dev libqpid-proton11-dev rabbitmq-server amqp-tools
  libvips-dev libexif-dev libimage-exiftool-perl imagemagick
)
# The S3 interoperability tests and benchmarks drive the AWS command-line client; a
# machine that already carries one (pip, pyenv) keeps it.
command -v aws >/dev/null 2>&1 || packages+=(awscli)
# The S3 and SMTP test peers (tests/peers/s3-s3rver.sh, smtp.sh) come from npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # Package post-install scripts must not start services on a machine without an init:
  # there a policy-rc.d forbids it for the time of this install, and is removed after.
  policy_made=""
  if [ ! -d /run/systemd/system ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    policy_made=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [ -n "$policy_made" ]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
fi
