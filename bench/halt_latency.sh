#!/usr/bin/env bash
# Halt latency of the HTTPS service: for a job waiting in each state (running script
# code, Sleep, a program started with Run), the time from sending DELETE
# /v1/adm/jobs/ID until GET /v1/adm/jobs/ID no longer shows Running, over one
# keep-alive connection; p50 and p99 per state. The reference is the job runner's own
# interrupt: the same jobs halted in-process through the halt registry, without HTTP.
# Usage: bench/halt_latency.sh [path-to-ombrix] [path-to-halt_latency]
# BENCH_ROUNDS (default 200) halts per state.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
tool=$(realpath -m "${2:-$root/build/bench/halt_latency}")
for exe in "$ombrix" "$tool" /usr/bin/openssl /usr/bin/curl /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
source "$bench_dir/service_lib.sh" "$ombrix"
start_service --runners 4
"$tool" "https://127.0.0.1:$port" "$cert" "$token" "$work/jobs" "${BENCH_ROUNDS:-200}"
