#!/usr/bin/env bash
# Jobs per second through the HTTPS service: keep-alive posters start trivial stored
# script jobs with POST /v1/adm/jobs while a reader lists GET /v1/adm/jobs; the figure
# is jobs run to Done per second and the list reads' p50/p99 while they run. The
# reference is the job context alone: a trivial job's interpreter with the whole
# function library set up, run and ended, in-process, per second on one thread.
# Usage: bench/jobs_per_second.sh [path-to-ombrix] [path-to-jobs_per_second]
# BENCH_JOBS (default 4000) jobs, BENCH_POSTERS (default 8) posting connections.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
tool=$(realpath -m "${2:-$root/build/bench/jobs_per_second}")
for exe in "$ombrix" "$tool" /usr/bin/openssl /usr/bin/curl /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
source "$bench_dir/service_lib.sh" "$ombrix"
start_service ${BENCH_SERVE_FLAGS:-}  # e.g. "-r 8"
"$tool" "https://127.0.0.1:$port" "$cert" "$token" "$work/scripts" "${BENCH_JOBS:-4000}" "${BENCH_POSTERS:-8}"
