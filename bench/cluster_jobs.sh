#!/usr/bin/env bash
# Cluster mode on this machine: jobs per second with one and with two nodes on one
# PostgreSQL database, and the latency a halt gains when it is sent to the node that
# does not run the job. The reference is the same program as a single node without the
# cluster setting, in the same run.
# Usage: bench/cluster_jobs.sh [path-to-ombrix] [path-to-cluster_jobs]
# BENCH_JOBS (default 4000) jobs, BENCH_POSTERS (default 8) posting connections,
# BENCH_RUNNERS (default 8) workers per node, BENCH_ROUNDS (default 100) halts.
# The database: BENCH_PG_URL (default: the PostgreSQL peer of tests/peers,
# postgres://mft:Passw0rd@127.0.0.1:5433/mftdb?sslmode=disable); a private schema is
# made in it and dropped at the end.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
tool=$(realpath -m "${2:-$root/build/bench/cluster_jobs}")
for exe in "$ombrix" "$tool" /usr/bin/openssl /usr/bin/curl /usr/bin/ss /usr/bin/psql; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
pg_url=${BENCH_PG_URL:-postgres://mft:Passw0rd@127.0.0.1:5433/mftdb?sslmode=disable}
jobs=${BENCH_JOBS:-4000}
posters=${BENCH_POSTERS:-8}
runners=${BENCH_RUNNERS:-8}
rounds=${BENCH_ROUNDS:-100}
schema=bench_$RANDOM$RANDOM
cluster="$pg_url&options=-csearch_path%3D$schema"

source "$bench_dir/service_lib.sh" "$ombrix"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  psql -q "$pg_url" -c "DROP SCHEMA IF EXISTS $schema CASCADE" >/dev/null 2>&1 || true
  service_cleanup
}
trap cleanup EXIT
stop_node() { kill -TERM "$1" && wait "$1" 2>/dev/null || true; }

echo "== single node, no cluster (reference)"
SERVICE_XDG=$work/single start_service --runners "$runners"
"$tool" jobs "https://127.0.0.1:$port" "$cert" "$token" "$work/jobs" "$jobs" "$posters"
"$tool" halt "https://127.0.0.1:$port" "https://127.0.0.1:$port" "$cert" "$token" "$work/jobs" "$rounds"
stop_node "$ombrix_pid"
ombrix_pid=""

psql -q "$pg_url" -c "CREATE SCHEMA $schema" >/dev/null
echo "== one cluster node"
SERVICE_XDG=$work/node-a start_service --runners "$runners" --cluster "$cluster"
pids+=("$ombrix_pid")
ombrix_pid=""
url_a="https://127.0.0.1:$port"
"$tool" jobs "$url_a" "$cert" "$token" "$work/jobs" "$jobs" "$posters"

echo "== two cluster nodes"
port_b=$(free_port)
XDG_CONFIG_DIRS=$work/node-b "$work/ombrix" serve --bindto 127.0.0.1 --port "$port_b" --ratelim 1000000 \
  --runners "$runners" --cluster "$cluster" --cert "$cert" --key "${cert%.crt}.key" >"$work/node-b.out" 2>&1 &
pids+=("$!")
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port_b") 2>/dev/null && break
  sleep 0.1
done
url_b="https://127.0.0.1:$port_b"
"$tool" jobs "$url_a,$url_b" "$cert" "$token" "$work/jobs" "$jobs" "$posters"
"$tool" halt "$url_b" "$url_b" "$cert" "$token" "$work/jobs" "$rounds"
"$tool" halt "$url_b" "$url_a" "$cert" "$token" "$work/jobs" "$rounds"
