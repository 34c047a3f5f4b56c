#!/usr/bin/env bash
# Compares S3 transfers of ombrix's S3Client (run as an `ombrix run` job) with rclone and
# the AWS command-line client (`aws s3 cp`): one random file of BENCH_SIZE_MIB MiB
# (default 1024) uploaded and downloaded through a private s3rver (the S3 emulator of
# tests/peers/s3-s3rver.sh, which checks every signature) on loopback, once directly and
# once behind bench/delay_proxy with BENCH_DELAY_MS (default 10) ms each way. Prints the
# median wall time, throughput and client CPU seconds per GiB of BENCH_RUNS runs
# (default 3), and ombrix's ratios to the faster of the two others (speed) and to the
# one with less CPU. An ombrix row that cannot run shows "n/a" and the reason.
# Usage: bench/s3_vs_rclone_aws.sh [path-to-ombrix]
# The emulator writes what it receives to disk (and hashes it): it bounds every client's
# speed alike, so read the ratios and the CPU figures rather than the absolute speeds.
# The data lives in a temporary folder below ${TMPDIR:-/tmp}, removed on exit; it needs
# about five times BENCH_SIZE_MIB of free space there.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
# shellcheck source=bench/transfer_lib.sh
source "$bench_dir/transfer_lib.sh"
build=${OMBRIX_BUILD:-build}
[[ $build == /* ]] || build=$root/$build
ombrix=$(realpath -m "${1:-$build/src/ombrix}")
proxy=$build/bench/delay_proxy
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
delay_ms=${BENCH_DELAY_MS:-10}
# A run slower than 1 MiB/s (plus a minute) counts as hung and fails.
limit_s=$((60 + size_mib))
rclone=$(command -v rclone || true) aws=$(command -v aws || true)
bucket=bench region=us-east-1 key_id=S3RVER secret=S3RVER

for exe in "$ombrix" "$proxy" "$rclone" "$aws" /usr/bin/time /usr/bin/ss /usr/bin/node; do
  [[ -n $exe && -x $exe ]] || { echo "error: ${exe:-rclone or aws} not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_SIZE_MIB must be a positive integer" >&2; exit 1; }
[[ $delay_ms =~ ^[0-9]+$ ]] || { echo "error: BENCH_DELAY_MS must be a whole number" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-s3-bench.XXXXXX")
proxy_pid=""
export S3_DIR=$work/s3 S3_BUCKET=$bucket
S3_PORT=$(free_port "${BENCH_PORT:-4669}")
export S3_PORT
# shellcheck source=tests/peers/s3-s3rver.sh
source "$root/tests/peers/s3-s3rver.sh"
cleanup() {
  [[ -z $proxy_pid ]] || { kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null; } || true
  s3_stop >/dev/null 2>&1 || true
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
mkdir -m 0700 "$work/config" "$work/results" "$work/local"
export XDG_CONFIG_DIRS=$work/config
# Every client reads the same credentials; none reads a configuration of the machine.
export AWS_ACCESS_KEY_ID=$key_id AWS_SECRET_ACCESS_KEY=$secret AWS_DEFAULT_REGION=$region
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
# The store is plain http on loopback: no certificate bundle (rclone refuses one set here).
unset AWS_CA_BUNDLE

# ---- server and proxy ----------------------------------------------------------------

s3_start >"$work/s3.start" 2>&1 || { cat "$work/s3.start" >&2; exit 1; }
proxy_port=$(free_port $((S3_PORT + 1)))
"$proxy" "$proxy_port" 127.0.0.1 "$S3_PORT" "$delay_ms" >"$work/proxy.log" 2>&1 &
proxy_pid=$!
for ((i = 0; i < 100; i++)); do ss -Htln "sport = :$proxy_port" | grep -q . && break; sleep 0.1; done

settings=(loopback "rtt-$((2 * delay_ms))ms")
declare -A setting_port=([loopback]=$S3_PORT ["rtt-$((2 * delay_ms))ms"]=$proxy_port)
clients=(rclone aws ombrix)
name=payload.bin
src=$work/local/$name
source_key=source/$name
for client in "${clients[@]}"; do mkdir -m 0755 "$work/local/$client"; done

params() {
  local out='' sep='' v
  while (($#)); do
    v=${2//\\/\\\\}; v=${v//\"/\\\"}
    out+="$sep{\"name\":\"$1\",\"value\":\"$v\"}"; sep=,; shift 2
  done
  echo "[$out]"
}

# Fills cmd with CLIENT's DIRECTION transfer in SETTING: uploads go to <client>/payload.bin,
# downloads read source/payload.bin into local/<client>/.
transfer_cmd() {
  local client=$1 direction=$2 setting=$3 endpoint
  endpoint=http://127.0.0.1:${setting_port[$setting]}
  case $client in
    rclone)
      cmd=("$rclone" --config /dev/null --s3-provider Other --s3-endpoint "$endpoint" --s3-region "$region"
           --s3-access-key-id "$key_id" --s3-secret-access-key "$secret" --s3-force-path-style copyto)
      if [[ $direction == upload ]]; then cmd+=("$src" ":s3:$bucket/rclone/$name"); else
        cmd+=(":s3:$bucket/$source_key" "$work/local/rclone/$name"); fi
      ;;
    aws)
      cmd=("$aws" --endpoint-url "$endpoint" --only-show-errors s3 cp)
      if [[ $direction == upload ]]; then cmd+=("$src" "s3://$bucket/aws/$name"); else
        cmd+=("s3://$bucket/$source_key" "$work/local/aws/$name"); fi
      ;;
    ombrix)
      local from=$src to=/ombrix
      [[ $direction == download ]] && from=/$source_key to=$work/local/ombrix
      cmd=("$ombrix" run -f "$bench_dir/scripts/store_transfer.js" -p "$(params endpoint "$endpoint" \
           bucket "$bucket" region "$region" key "$key_id" secret "$secret" direction "$direction" \
           src "$from" dst "$to")")
      ;;
  esac
}

# The uploaded object's size, or the downloaded file's content, must be the source's.
verify() {
  if [[ $2 == download ]]; then
    cmp -s "$src" "$work/local/$1/$name" || { echo "download left a file that differs from the source"; return 1; }
  else
    local size
    size=$("$aws" --endpoint-url "http://127.0.0.1:$S3_PORT" s3api head-object --bucket "$bucket" \
           --key "$1/$name" --query ContentLength --output text 2>&1) || { echo "no object: $size"; return 1; }
    [[ $size == "$(stat -c %s "$src")" ]] || { echo "the object has $size bytes"; return 1; }
  fi
}

remove_target() {
  if [[ $2 == download ]]; then rm -f "$work/local/$1/$name"; else
    "$aws" --endpoint-url "http://127.0.0.1:$S3_PORT" s3 rm --only-show-errors "s3://$bucket/$1/$name" || true
  fi
}

run_once() {
  local client=$1 direction=$2 setting=$3 result=${4:-} start end
  remove_target "$client" "$direction"
  transfer_cmd "$client" "$direction" "$setting"
  sync
  start=$EPOCHREALTIME
  if ! /usr/bin/time -o "$work/cpu" -f '%U %S' timeout --foreground "$limit_s" "${cmd[@]}" >"$work/out" 2>&1; then
    if grep -q 'non-zero status 124$' "$work/cpu"; then echo "no result after $limit_s s" >"$work/why"; else
      first_error "$work/out" >"$work/why"; fi
    return 1
  fi
  end=$EPOCHREALTIME
  verify "$client" "$direction" >"$work/why" || return 1
  [[ -z $result ]] && return 0
  echo "$(( ${end//[^0-9]/} - ${start//[^0-9]/} )) $(tail -n1 "$work/cpu")" |
    awk '{print $1 / 1e6, $2 + $3}' >>"$work/results/$result"
}

# ---- measuring -------------------------------------------------------------------------

echo "ombrix: $ombrix ($("$ombrix" info 2>/dev/null | awk '/^Version:/ {print $2}'))"
echo "rclone: $("$rclone" version 2>/dev/null | head -n1)"
echo "aws:    $("$aws" --version 2>&1 | cut -d' ' -f1-2)"
echo "server: s3rver (@20minutes/s3rver, SigV4 checked) on 127.0.0.1:$S3_PORT; proxy 127.0.0.1:$proxy_port, $delay_ms ms each way"
echo "file:   $size_mib MiB of random data, $runs runs per row (median), one untimed warm-up run"

head -c "${size_mib}M" /dev/urandom >"$src"
"$aws" --endpoint-url "http://127.0.0.1:$S3_PORT" --only-show-errors s3 cp "$src" "s3://$bucket/$source_key"

declare -A na=()
for setting in "${settings[@]}"; do
  for ((i = 0; i <= runs; i++)); do
    for direction in upload download; do
      for client in "${clients[@]}"; do
        row=$setting.$client.$direction
        [[ -n ${na[$row]:-} ]] && continue
        result=$row
        ((i > 0)) || result=""
        if ! run_once "$client" "$direction" "$setting" "$result"; then
          if [[ $client == ombrix ]]; then
            na[$row]=$(cat "$work/why"); rm -f "$work/results/$row"
          else
            echo "error: $client $direction ($setting) failed: $(cat "$work/why")" >&2; cat "$work/out" >&2; exit 1
          fi
        fi
        remove_target "$client" "$direction"
      done
    done
  done
done

printf '\n%-10s %-9s %-16s %9s %9s %10s\n' setting direction client "wall s" "MiB/s" "cpu s/GiB"
for setting in "${settings[@]}"; do
  for direction in upload download; do
    declare -A mibs=() cpu=()
    for client in "${clients[@]}"; do
      row=$setting.$client.$direction
      if [[ -n ${na[$row]:-} ]]; then
        printf '%-10s %-9s %-16s n/a (%s)\n' "$setting" "$direction" "$client" "${na[$row]}"; continue
      fi
      awk -v m="$size_mib" '{print $1, m / $1, $2 * 1024 / m}' "$work/results/$row" >"$work/results/$row.d"
      mibs[$client]=$(median "$work/results/$row.d" 2)
      cpu[$client]=$(median "$work/results/$row.d" 3)
      printf '%-10s %-9s %-16s %9.2f %9.1f %10.2f\n' "$setting" "$direction" "$client" \
        "$(median "$work/results/$row.d" 1)" "${mibs[$client]}" "${cpu[$client]}"
    done
    if [[ -n ${mibs[ombrix]:-} ]]; then
      awk -v s="$setting" -v d="$direction" -v mo="${mibs[ombrix]}" -v mr="${mibs[rclone]}" -v ma="${mibs[aws]}" \
          -v co="${cpu[ombrix]}" -v cr="${cpu[rclone]}" -v ca="${cpu[aws]}" \
          'BEGIN {best = (mr > ma) ? mr : ma; least = (cr < ca) ? cr : ca;
                  printf "%-10s %-9s %-16s %9s %8.2fx %9.2fx\n", s, d, "ombrix/best", "-", mo / best,
                         (least > 0) ? co / least : 0}'
    fi
    unset mibs cpu
  done
done
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
