#!/usr/bin/env bash
# Compares an HttpCli download (BodySaveToFile, run as an `ombrix run` job) with
# `curl -o`: one random file of BENCH_SIZE_MIB MiB (default 1024) served by a private
# nginx over HTTPS on loopback, BENCH_RUNS runs each (default 3), alternating. Prints the
# median wall time, throughput and client CPU seconds per GiB, and the ombrix/curl ratio.
# Usage: bench/http_vs_curl.sh [path-to-ombrix]
# The data lives in a temporary folder below ${TMPDIR:-/tmp}, removed on exit; it needs
# about three times BENCH_SIZE_MIB of free space there.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
build=${OMBRIX_BUILD:-build}
[[ $build == /* ]] || build=$root/$build
ombrix=$(realpath -m "${1:-$build/src/ombrix}")
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
nginx=${NGINX:-/usr/sbin/nginx} curl=/usr/bin/curl

for exe in "$ombrix" "$nginx" "$curl" /usr/bin/openssl /usr/bin/time /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_SIZE_MIB must be a positive integer" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-http-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [[ -n $nginx_pid ]] && kill -TERM "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# nginx workers may run as another user: they must reach the served file.
chmod 711 "$work"
mkdir -p "$work/html" "$work/tmp" "$work/results"
chmod 755 "$work/html"
head -c "$((size_mib << 20))" /dev/urandom >"$work/html/body"
chmod 644 "$work/html/body"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null

port=$((20000 + RANDOM % 40000))
while ss -Htln "sport = :$port" | grep -q .; do port=$((20000 + RANDOM % 40000)); done
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  types {}
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
    root $work/html;
  }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do ss -Htln "sport = :$port" | grep -q . && break; sleep 0.05; done
url=https://127.0.0.1:$port/body

# One timed run; appends "wall_ms cpu_ms" to $work/results/NAME.
run_once() {
  local name=$1 start end
  shift
  rm -f "$work/out"
  sync
  start=$EPOCHREALTIME
  if ! /usr/bin/time -o "$work/cpu" -f '%U %S' "$@" >"$work/log" 2>&1; then
    echo "error: '$*' failed:" >&2; cat "$work/log" "$work/cpu" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  cmp -s "$work/out" "$work/html/body" || { echo "error: $name: the download differs" >&2; exit 1; }
  echo "$(( ${end//[^0-9]/} - ${start//[^0-9]/} )) $(tail -n1 "$work/cpu")" |
    awk '{print $1 / 1000, ($2 + $3) * 1000}' >>"$work/results/$name"
}
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{v[NR] = $c}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

params="[{\"name\":\"url\",\"value\":\"$url\"},{\"name\":\"dst\",\"value\":\"$work/out\"}]"
for ((i = 0; i < runs; i++)); do
  run_once ombrix "$ombrix" run -f "$bench_dir/scripts/http_download.js" -p "$params"
  run_once curl "$curl" -sS -k -o "$work/out" "$url"
done

printf '%-8s %10s %10s %12s\n' client wall_ms MiB/s cpu_s/GiB
for name in ombrix curl; do
  wall=$(median "$work/results/$name" 1) cpu=$(median "$work/results/$name" 2)
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v m="$size_mib" \
    'BEGIN {printf "%-8s %10.0f %10.0f %12.2f\n", n, w, m / (w / 1000), (c / 1000) / (m / 1024)}'
done
awk -v o="$(median "$work/results/ombrix" 1)" -v c="$(median "$work/results/curl" 1)" \
  'BEGIN {printf "speed ratio ombrix/curl: %.2fx\n", c / o}'
