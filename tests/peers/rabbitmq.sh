#!/bin/bash
# Test peer for the AMQP clients: Debian 12's rabbitmq-server (3.10, Erlang/OTP 25) run as
# root without systemd, with the AMQP 1.0 plugin on the same listener as AMQP 0-9-1:
#   127.0.0.1:$RMQ_PORT      AMQP 0-9-1 and AMQP 1.0 (the plugin answers the 1.0 header)
#   127.0.0.1:$RMQ_TLS_PORT  the same over TLS, self-signed certificate $RMQ_DIR/cert.pem
#                            (CN localhost, subject names localhost and 127.0.0.1)
# User mft / Passw0rd with full rights on vhost "/"; AMQP 1.0 SASL ANONYMOUS logs in as mft.
# Every start begins afresh: new data folder, new node name, configuration written anew.
# Another instance runs beside this one with other RMQ_DIR, RMQ_PORT, RMQ_TLS_PORT,
# RMQ_DIST_PORT and RMQ_EPMD_PORT (the tests that stop a broker start their own that way).
# Usage: bash rabbitmq.sh install|start|stop|status, or source it and call rabbitmq_start.
# Pitfalls:
#  - /usr/sbin/rabbitmq-server su's to user "rabbitmq": run /usr/lib/rabbitmq/bin/rabbitmq-server.
#  - Erlang starts an epmd daemon that outlives the node: stop() ends it by its PID.
#  - rabbitmqctl needs the node's HOME (cookie), node name and ERL_EPMD_PORT.
RMQ_DIR=${RMQ_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/rabbitmq}
RMQ_PORT=${RMQ_PORT:-5673}
RMQ_TLS_PORT=${RMQ_TLS_PORT:-5674}
RMQ_DIST_PORT=${RMQ_DIST_PORT:-25673}
RMQ_EPMD_PORT=${RMQ_EPMD_PORT:-4370}
RMQ_USER=${RMQ_USER:-mft}
RMQ_PW=${RMQ_PW:-Passw0rd}

_rmq_alive() { local s; [ -n "$1" ] || return 1; s=$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1); [ -n "$s" ] && [ "$s" != Z ]; }

_rmq_env() {
  export HOME="$RMQ_DIR" ERL_EPMD_PORT="$RMQ_EPMD_PORT" ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_NODENAME="$(cat "$RMQ_DIR/node" 2>/dev/null)" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$RMQ_PORT" RABBITMQ_DIST_PORT="$RMQ_DIST_PORT"
  export RABBITMQ_CONFIG_FILE="$RMQ_DIR/rabbitmq.conf" RABBITMQ_ADVANCED_CONFIG_FILE="$RMQ_DIR/advanced.config"
  export RABBITMQ_CONF_ENV_FILE="$RMQ_DIR/rabbitmq-env.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$RMQ_DIR/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$RMQ_DIR/mnesia" RABBITMQ_LOG_BASE="$RMQ_DIR/log"
  export RABBITMQ_PID_FILE="$RMQ_DIR/rabbit.pid"
}

rabbitmq_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends rabbitmq-server; }

rabbitmq_start() {
  rabbitmq_stop >/dev/null 2>&1
  rm -rf "$RMQ_DIR"
  mkdir -p "$RMQ_DIR/mnesia" "$RMQ_DIR/log"
  echo "rabbit_ombrix_$(date +%s%N | tail -c 10)@localhost" > "$RMQ_DIR/node"
  _rmq_env
  : > "$RABBITMQ_CONF_ENV_FILE"
  echo '[].' > "$RABBITMQ_ADVANCED_CONFIG_FILE"
  echo '[rabbitmq_amqp1_0].' > "$RABBITMQ_ENABLED_PLUGINS_FILE"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$RMQ_DIR/key.pem" -out "$RMQ_DIR/cert.pem" \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  cat > "$RABBITMQ_CONFIG_FILE" <<EOF
listeners.tcp.default = 127.0.0.1:$RMQ_PORT
listeners.ssl.default = 127.0.0.1:$RMQ_TLS_PORT
ssl_options.certfile = $RMQ_DIR/cert.pem
ssl_options.keyfile = $RMQ_DIR/key.pem
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
loopback_users = none
default_vhost = /
default_user = $RMQ_USER
default_pass = $RMQ_PW
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
default_user_tags.administrator = true
amqp1_0.default_user = $RMQ_USER
log.console = true
log.console.level = info
log.file = false
vm_memory_high_watermark.absolute = 512MiB
disk_free_limit.absolute = 50MB
EOF
  head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$RMQ_DIR/.erlang.cookie"
  chmod 400 "$RMQ_DIR/.erlang.cookie"
  local t0=$(date +%s.%N)
  ( cd "$RMQ_DIR" && exec /usr/lib/rabbitmq/bin/rabbitmq-server ) >"$RMQ_DIR/server.log" 2>&1 &
  echo $! > "$RMQ_DIR/pid"
  # Ready once an AMQP 0-9-1 header is answered with a Connection.Start frame (listeners open last).
  local i ok=
  for i in $(seq 1 900); do
    if { exec 9<>/dev/tcp/127.0.0.1/"$RMQ_PORT"; } 2>/dev/null; then
      printf 'AMQP\x00\x00\x09\x01' >&9
      [ "$(timeout 2 head -c 1 <&9 | od -An -tx1 | tr -d ' ')" = 01 ] && ok=1
      exec 9>&-
      [ -n "$ok" ] && break
    fi
    _rmq_alive "$(cat "$RMQ_DIR/pid")" || break
    sleep 0.2
  done
  [ -n "$ok" ] || { echo "rabbitmq not ready"; tail -30 "$RMQ_DIR/server.log"; return 1; }
  ss -ltnpH "sport = :$RMQ_EPMD_PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2 > "$RMQ_DIR/epmd.pid"
  echo "rabbitmq ready on $RMQ_PORT pid=$(cat "$RMQ_DIR/pid") in $(echo "$(date +%s.%N)-$t0" | bc)s"
}

rabbitmq_ctl() { ( _rmq_env; /usr/lib/rabbitmq/bin/rabbitmqctl -n "$RABBITMQ_NODENAME" "$@" ); }

rabbitmq_stop() {
  local p i
  p=$(cat "$RMQ_DIR/pid" 2>/dev/null) && {
    kill -TERM "$p" 2>/dev/null || true  # the wrapper forwards TERM to beam.smp: an orderly shutdown
    for i in $(seq 1 150); do _rmq_alive "$p" || break; sleep 0.2; done
    if _rmq_alive "$p"; then kill -9 "$p" 2>/dev/null || true; fi
    rm -f "$RMQ_DIR/pid"; }
  # Safe under `set -e` (peers.sh): a process already gone is no failure.
  p=$(cat "$RMQ_DIR/epmd.pid" 2>/dev/null) && { if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; fi; rm -f "$RMQ_DIR/epmd.pid"; }
  return 0
}

rabbitmq_status() { _rmq_alive "$(cat "$RMQ_DIR/pid" 2>/dev/null)" && echo running || echo stopped; }

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then cmd=${1:-start}; shift; "rabbitmq_$cmd" "$@"; fi
