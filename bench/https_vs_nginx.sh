#!/usr/bin/env bash
# Compares the HTTPS service (`ombrix serve`) with nginx serving a static file, both
# over TLS with keep-alive on loopback ports, using wrk: requests per second and the
# 50/90/99th latency percentiles of an authenticated GET route of ombrix against a
# static file of the same body size on nginx, with the same certificate and key.
# Prints a table and the ombrix/nginx ratios.
# Usage: bench/https_vs_nginx.sh [path-to-ombrix]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix_src=$(realpath -m "${1:-$root/build/src/ombrix}")
nginx=${NGINX:-/usr/sbin/nginx}
wrk=${WRK:-/usr/bin/wrk}
route=${BENCH_ROUTE:-/v1/adm/gauges}
duration=${BENCH_DURATION:-10s}
warmup=${BENCH_WARMUP:-2s}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
nginx_access_log=${BENCH_NGINX_ACCESS_LOG:-0}
registry_jobs=${BENCH_JOBS:-0}  # ended jobs put in the registry before measuring

for exe in "$ombrix_src" "$nginx" "$wrk" /usr/bin/openssl /usr/bin/curl /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $route == /* ]] || { echo "error: BENCH_ROUTE must start with /" >&2; exit 1; }
[[ $registry_jobs =~ ^[0-9]+$ ]] || { echo "error: BENCH_JOBS must be a number" >&2; exit 1; }

work=$(mktemp -d)
ombrix_pid="" nginx_pid=""
# Stops a server that is still running (after an error), then removes the work folder.
cleanup() {
  local pid
  for pid in $ombrix_pid $nginx_pid; do
    if kill -TERM "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
# nginx workers may run as another user: they must be able to pass through the work
# folder to reach the static file. Nothing else below it is readable by them.
chmod 711 "$work"

# A private copy, so that a relink of the build tree cannot replace the binary mid-run.
ombrix=$work/ombrix
cp "$ombrix_src" "$ombrix"

# ombrix reads its configuration, certificate and user records below XDG_CONFIG_DIRS.
export XDG_CONFIG_DIRS=$work/xdg
config=$XDG_CONFIG_DIRS/Quendrall/OMBRIXv1
mkdir -p "$config/certs"
cert=$config/certs/server.crt key=$config/certs/server.key
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$key" -out "$cert" 2>/dev/null

# A loopback port nobody listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# Waits up to 10 s until something accepts connections on loopback port PORT.
wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "error: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# curl against the service with its certificate as the only trusted CA.
call() { curl -sS --cacert "$cert" "$@"; }

# Protocol and cipher that a default OpenSSL client negotiates with loopback port PORT.
tls_of() {
  openssl s_client -connect "127.0.0.1:$1" -CAfile "$cert" </dev/null 2>/dev/null |
    awk '/^New, / {sub(/,$/, "", $2); print $2, $NF; exit}'
}

# CPU time (user + system) in clock ticks used so far by the given processes.
cpu_ticks() {
  local pid total=0 f
  for pid in "$@"; do
    read -ra f <"/proc/$pid/stat"
    # Fields 14 and 15 are utime and stime; the command name in field 2 has no blanks.
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# Sum of the request counters in /metrics for ROUTE whose status matches (or, with
# "!", does not match) STATUS.
metric_count() {
  call "https://127.0.0.1:$ombrix_port/metrics" |
    awk -v route="$1" -v want="$2" -v neg="${3:-}" '
      /^manager_request_duration_seconds_count\{/ {
        if (index($0, "url=\"" route "\"") == 0) next
        match($0, /code="[0-9]+"/); code = substr($0, RSTART + 6, RLENGTH - 7)
        if ((neg == "!") != (code == want)) n += $NF
      }
      END {print n + 0}'
}

# ---- ombrix ----
ombrix_port=$(free_port)
# The global limiter is set far above what the machine can serve, so that wrk measures
# the service and not the token bucket.
"$ombrix" serve --bindto 127.0.0.1 --port "$ombrix_port" --ratelim 1000000 \
  >"$work/ombrix.out" 2>&1 &
ombrix_pid=$!
wait_port "$ombrix_port" || { cat "$work/ombrix.out" >&2; exit 1; }

user=bench pass=bench-$RANDOM$RANDOM
init=$(call -X POST -d "{\"user\":\"$user\",\"pass\":\"$pass\"}" "https://127.0.0.1:$ombrix_port/init")
[[ $init == '{"initialized":true}' ]] || { echo "error: POST /init answered: $init" >&2; exit 1; }
login=$(call -u "$user:$pass" "https://127.0.0.1:$ombrix_port/login")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
[[ -n $token ]] || { echo "error: GET /login answered: $login" >&2; exit 1; }

# With BENCH_JOBS, the registry first holds that many ended jobs: a route must not cost
# a walk of every job. One curl posts them all over one keep-alive connection.
if ((registry_jobs > 0)); then
  echo 'Log("registry filler")' >"$work/filler.js"
  for ((i = 0; i < registry_jobs; i++)); do
    ((i == 0)) || echo next
    printf 'url = "https://127.0.0.1:%s/v1/adm/jobs"\ncacert = "%s"\nheader = "Authorization: Bearer %s"\n' \
      "$ombrix_port" "$cert" "$token"
    printf 'data = "{\\"jobType\\":\\"FILE\\",\\"fileName\\":\\"%s\\"}"\noutput = "/dev/null"\n' \
      "$work/filler.js"
  done >"$work/filler.curl"
  curl -sS -K "$work/filler.curl"
  for ((i = 0; i < 600; i++)); do
    ended=$(call -H "Authorization: Bearer $token" "https://127.0.0.1:$ombrix_port/v1/adm/jobs?minstatus=100" |
      grep -o '"jobID"' | wc -l)
    ((ended >= registry_jobs)) && break
    sleep 0.5
  done
  ((ended >= registry_jobs)) || { echo "error: only $ended of $registry_jobs filler jobs ended" >&2; exit 1; }
fi

# wrk sends the same bearer token to both servers, so both read requests of one size.
printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$work/auth.lua"

# Status, header bytes and body of one request to ombrix's route. The body becomes
# nginx's static file, so both send bodies of the same size.
read -r ombrix_status ombrix_hdr < <(call -H "Authorization: Bearer $token" -o "$work/body" \
  -w '%{http_code} %{size_header}\n' "https://127.0.0.1:$ombrix_port$route")
body_size=$(stat -c %s "$work/body")
case $ombrix_status in
  401|403|404|422|429) echo "error: $route answered $ombrix_status: $(cat "$work/body")" >&2; exit 1 ;;
esac

# ---- nginx ----
nginx_port=$(free_port)
while [[ $nginx_port == "$ombrix_port" ]]; do nginx_port=$(free_port); done
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
static=/static-$body_size.json
cp "$work/body" "$work/nginx/html$static"
chmod 755 "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html$static"
if [[ $nginx_access_log == 1 ]]; then access_log="$work/nginx/access.log"; else access_log=off; fi
# Two worker processes for the two CPUs; 1000 requests per connection like ombrix,
# which closes a connection after its 1000th answer; the same certificate and key.
# The suites, groups and server preference are ombrix's own (kTls12CipherSuites,
# kTls13CipherSuites and kKeyExchangeGroups in src/api/tls_setup.h: update both
# together), so that both sides encrypt alike. The content type and the two security
# headers match ombrix's answer.
tls12_suites=ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384
tls13_suites=TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256
tls_groups=X25519:P-256:P-384:P-521
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $access_log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  sendfile on;
  keepalive_timeout 75s;
  keepalive_requests 1000;
  types {}
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls12_suites;
    ssl_conf_command Ciphersuites $tls13_suites;
    ssl_ecdh_curve $tls_groups;
    ssl_prefer_server_ciphers on;
    root $work/nginx/html;
    add_header X-Frame-Options DENY;
    add_header X-XSS-Protection "1; mode=block";
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/out" 2>&1 &
nginx_pid=$!
wait_port "$nginx_port" || { cat "$work/nginx/out" "$work/nginx/error.log" >&2; exit 1; }
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

read -r nginx_status nginx_hdr < <(call -H "Authorization: Bearer $token" -o "$work/static" \
  -w '%{http_code} %{size_header}\n' "https://127.0.0.1:$nginx_port$static")
if [[ $nginx_status != 200 ]] || ! cmp -s "$work/body" "$work/static"; then
  echo "error: nginx answered $nginx_status for $static, or a different body" >&2; exit 1
fi

# ---- measuring ----
# Runs wrk against URL for DURATION; wrk's report goes to FILE.
run_wrk() {
  "$wrk" -t"$threads" -c"$connections" -d"$2" --latency -s "$work/auth.lua" "$1" >"$3" 2>&1 || {
    echo "error: wrk failed on $1:" >&2; cat "$3" >&2; exit 1
  }
}

# Latency in milliseconds from wrk's text (e.g. 812.00us, 2.52ms, 1.03s, 1.50m).
to_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : (u == "h") ? 3600000 : -1
    if (f < 0) exit 1
    printf "%.3f", v * f
  }'
}

# Reads wrk's report FILE into the globals rps requests errors non2xx p50 p90 p99.
parse_wrk() {
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$1")
  requests=$(awk '/ requests in / {print $1}' "$1")
  errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $5 + $7 + $9 + $11}' "$1")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$1")
  errors=${errors:-0} non2xx=${non2xx:-0}
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$1")")
  p90=$(to_ms "$(awk '$1 == "90%" {print $2}' "$1")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$1")")
  [[ -n $rps && -n $requests && -n $p50 && -n $p90 && -n $p99 ]] || {
    echo "error: cannot read wrk's report:" >&2; cat "$1" >&2; exit 1
  }
}

ticks_per_s=$(getconf CLK_TCK)
declare -A url=([nginx]="https://127.0.0.1:$nginx_port$static"
                [ombrix]="https://127.0.0.1:$ombrix_port$route")
declare -A pids=([nginx]="$nginx_pid $nginx_workers" [ombrix]="$ombrix_pid")
declare -A status=([nginx]=$nginx_status [ombrix]=$ombrix_status)
declare -A path=([nginx]=$static [ombrix]=$route)
declare -A hdr=([nginx]=$nginx_hdr [ombrix]=$ombrix_hdr)
declare -A tls=([nginx]="$(tls_of "$nginx_port")" [ombrix]="$(tls_of "$ombrix_port")")
declare -A r_rps r_p50 r_p90 r_p99 r_cpu

echo "ombrix: $ombrix_src ($("$ombrix" info | awk '/^Version:/ {print $2}')), https://127.0.0.1:$ombrix_port, ${tls[ombrix]}"
echo "nginx:  $nginx ($("$nginx" -v 2>&1 | sed 's/.*nginx\///')), https://127.0.0.1:$nginx_port, ${tls[nginx]}," \
     "worker_processes 2, access_log $([[ $access_log == off ]] && echo off || echo on)"
[[ ${tls[nginx]} == "${tls[ombrix]}" ]] ||
  echo "warning: the two servers negotiated different TLS parameters" >&2
echo "wrk:    $("$wrk" -v 2>&1 | awk 'NR == 1 {print $2}') -t$threads -c$connections -d$duration --latency" \
     "(after a $warmup warm-up per server), keep-alive, same bearer token to both"
((registry_jobs > 0)) && echo "registry: $registry_jobs ended jobs before measuring"
echo

for side in nginx ombrix; do
  run_wrk "${url[$side]}" "$warmup" "$work/warmup.$side"
  [[ $side == ombrix ]] && others_before=$(metric_count "$route" "${status[ombrix]}" !)
  # shellcheck disable=SC2086  # pids holds several process ids for nginx
  before=$(cpu_ticks ${pids[$side]})
  run_wrk "${url[$side]}" "$duration" "$work/wrk.$side"
  # shellcheck disable=SC2086
  after=$(cpu_ticks ${pids[$side]})
  parse_wrk "$work/wrk.$side"
  (( errors == 0 )) || { echo "error: wrk saw socket errors on $side:" >&2; cat "$work/wrk.$side" >&2; exit 1; }
  if [[ $side == nginx ]]; then
    (( non2xx == 0 )) || { echo "error: nginx gave non-2xx answers:" >&2; cat "$work/wrk.nginx" >&2; exit 1; }
  else
    # wrk only counts non-2xx answers; the service's own metrics tell which status
    # they had. Any other status on the route (401, 429...) spoils the measurement.
    others=$(( $(metric_count "$route" "${status[ombrix]}" !) - others_before ))
    (( others == 0 )) || {
      echo "error: $others answers on $route had another status than ${status[ombrix]}" >&2; exit 1
    }
  fi
  r_rps[$side]=$rps r_p50[$side]=$p50 r_p90[$side]=$p90 r_p99[$side]=$p99
  # Server CPU time per answered request, all threads or worker processes together.
  r_cpu[$side]=$(awk -v t=$((after - before)) -v hz="$ticks_per_s" -v n="$requests" \
    'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
done

printf '%-13s %-17s %6s %7s %7s %10s %8s %8s %8s %11s\n' \
  server path status "body B" "hdr B" "req/s" "p50 ms" "p90 ms" "p99 ms" "cpu us/req"
for side in nginx ombrix; do
  printf '%-13s %-17s %6s %7s %7s %10.0f %8.2f %8.2f %8.2f %11s\n' "$side" "${path[$side]}" \
    "${status[$side]}" "$body_size" "${hdr[$side]}" "${r_rps[$side]}" "${r_p50[$side]}" \
    "${r_p90[$side]}" "${r_p99[$side]}" "${r_cpu[$side]}"
done
awk -v ro="${r_rps[ombrix]}" -v rn="${r_rps[nginx]}" \
    -v a5="${r_p50[ombrix]}" -v b5="${r_p50[nginx]}" -v a9="${r_p90[ombrix]}" -v b9="${r_p90[nginx]}" \
    -v a99="${r_p99[ombrix]}" -v b99="${r_p99[nginx]}" -v co="${r_cpu[ombrix]}" -v cn="${r_cpu[nginx]}" \
    'BEGIN {printf "%-13s %-17s %6s %7s %7s %9.2fx %7.2fx %7.2fx %7.2fx %10.2fx\n",
            "ombrix/nginx", "", "", "", "", ro / rn, a5 / b5, a9 / b9, a99 / b99, co / cn}'
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- stopping ----
kill -TERM "$ombrix_pid"
ombrix_rc=0; wait "$ombrix_pid" || ombrix_rc=$?
ombrix_pid=""
kill -TERM "$nginx_pid"
nginx_rc=0; wait "$nginx_pid" || nginx_rc=$?
nginx_pid=""
if (( ombrix_rc != 0 || nginx_rc != 0 )); then
  echo "error: ombrix exited with $ombrix_rc, nginx with $nginx_rc after SIGTERM" >&2
  cat "$work/ombrix.out" "$work/nginx/error.log" >&2
  exit 1
fi
