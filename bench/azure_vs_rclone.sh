#!/usr/bin/env bash
# Compares Azure Blob transfers of ombrix's AzureClient (run as an `ombrix run` job) with
# rclone's azureblob backend: one random file of BENCH_SIZE_MIB MiB (default 1024)
# uploaded and downloaded through a private Azurite (the service's own emulator, which
# checks every Shared Key signature; tests/peers/azurite.sh) on loopback. Prints the
# median wall time, throughput and client CPU seconds per GiB of BENCH_RUNS runs
# (default 3) and ombrix's ratios to rclone (speed, CPU). An ombrix row that cannot run
# shows "n/a" and the reason.
# Usage: bench/azure_vs_rclone.sh [path-to-ombrix]
# The emulator writes what it receives to disk: it bounds every client's speed
# alike, so read the ratios rather than the absolute speeds. The data lives in a
# temporary folder below ${TMPDIR:-/tmp}, removed on exit; it needs about four times
# BENCH_SIZE_MIB of free space there.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
# shellcheck source=bench/transfer_lib.sh
source "$bench_dir/transfer_lib.sh"
build=${OMBRIX_BUILD:-build}
[[ $build == /* ]] || build=$root/$build
ombrix=$(realpath -m "${1:-$build/src/ombrix}")
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
limit_s=$((60 + size_mib))  # slower than 1 MiB/s (plus a minute) counts as hung
rclone=$(command -v rclone || true)
account=devstoreaccount1 container=bench
# The emulator's published development key (not a secret: every Azurite accepts it).
key=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==

for exe in "$ombrix" "$rclone" /usr/bin/time /usr/bin/ss /usr/bin/node; do
  [[ -n $exe && -x $exe ]] || { echo "error: ${exe:-rclone} not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_SIZE_MIB must be a positive integer" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-azure-bench.XXXXXX")
export AZURITE_DIR=$work/azurite
AZURITE_PORT=$(free_port "${BENCH_PORT:-10100}")
export AZURITE_PORT
# The npm package is shared with the test peer's (installed on first use).
export AZURITE_NPM=${AZURITE_NPM:-${PEERS_HOME:-/tmp/ombrix-peers}/npm/azurite}
# shellcheck source=tests/peers/azurite.sh
source "$root/tests/peers/azurite.sh"
cleanup() {
  azurite_stop >/dev/null 2>&1 || true
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
mkdir -m 0700 "$work/config" "$work/results" "$work/local" "$work/azurite"
export XDG_CONFIG_DIRS=$work/config
endpoint=http://127.0.0.1:$AZURITE_PORT/$account

azurite_start >"$work/azurite.start" 2>&1 || { cat "$work/azurite.start" >&2; exit 1; }
# With the emulator switch, rclone takes the well-known account and key and the endpoint as given.
rc=("$rclone" --config /dev/null --azureblob-use-emulator --azureblob-endpoint "$endpoint")
"${rc[@]}" mkdir ":azureblob:$container"

clients=(rclone ombrix)
name=payload.bin
src=$work/local/$name
source_key=source/$name
for client in "${clients[@]}"; do mkdir -m 0755 "$work/local/$client"; done

# Fills cmd with CLIENT's DIRECTION transfer: uploads go to <client>/payload.bin,
# downloads read source/payload.bin into local/<client>/.
transfer_cmd() {
  local client=$1 direction=$2
  case $client in
    rclone)
      cmd=("${rc[@]}" copyto)
      if [[ $direction == upload ]]; then cmd+=("$src" ":azureblob:$container/rclone/$name"); else
        cmd+=(":azureblob:$container/$source_key" "$work/local/rclone/$name"); fi
      ;;
    ombrix)
      local from=$src to=/ombrix
      [[ $direction == download ]] && from=/$source_key to=$work/local/ombrix
      cmd=("$ombrix" run -f "$bench_dir/scripts/store_transfer.js" -p "[{\"name\":\"store\",\"value\":\"azure\"},
           {\"name\":\"endpoint\",\"value\":\"$endpoint\"},{\"name\":\"container\",\"value\":\"$container\"},
           {\"name\":\"account\",\"value\":\"$account\"},{\"name\":\"key\",\"value\":\"$key\"},
           {\"name\":\"direction\",\"value\":\"$direction\"},{\"name\":\"src\",\"value\":\"$from\"},
           {\"name\":\"dst\",\"value\":\"$to\"}]")
      ;;
  esac
}

# The uploaded blob's size, or the downloaded file's content, must be the source's.
verify() {
  if [[ $2 == download ]]; then
    cmp -s "$src" "$work/local/$1/$name" || { echo "download left a file that differs from the source"; return 1; }
  else
    local size
    size=$("${rc[@]}" size --json ":azureblob:$container/$1/$name" 2>&1 | sed -n 's/.*"bytes":\([0-9]*\).*/\1/p')
    [[ $size == "$(stat -c %s "$src")" ]] || { echo "the blob has ${size:-no} bytes"; return 1; }
  fi
}

remove_target() {
  if [[ $2 == download ]]; then rm -f "$work/local/$1/$name"; else
    "${rc[@]}" deletefile ":azureblob:$container/$1/$name" >/dev/null 2>&1 || true
  fi
}

run_once() {
  local client=$1 direction=$2 result=${3:-} start end
  remove_target "$client" "$direction"
  transfer_cmd "$client" "$direction"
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

echo "ombrix: $ombrix ($("$ombrix" info 2>/dev/null | awk '/^Version:/ {print $2}'))"
echo "rclone: $("$rclone" version 2>/dev/null | head -n1)"
echo "server: Azurite (Shared Key checked) on 127.0.0.1:$AZURITE_PORT"
echo "file:   $size_mib MiB of random data, $runs runs per row (median), one untimed warm-up run"

head -c "${size_mib}M" /dev/urandom >"$src"
"${rc[@]}" copyto "$src" ":azureblob:$container/$source_key"

declare -A na=()
for ((i = 0; i <= runs; i++)); do
  for direction in upload download; do
    for client in "${clients[@]}"; do
      row=$client.$direction
      [[ -n ${na[$row]:-} ]] && continue
      result=$row
      ((i > 0)) || result=""
      if ! run_once "$client" "$direction" "$result"; then
        if [[ $client == ombrix ]]; then
          na[$row]=$(cat "$work/why"); rm -f "$work/results/$row"
        else
          echo "error: $client $direction failed: $(cat "$work/why")" >&2; cat "$work/out" >&2; exit 1
        fi
      fi
      remove_target "$client" "$direction"
    done
  done
done

printf '\n%-9s %-16s %9s %9s %10s\n' direction client "wall s" "MiB/s" "cpu s/GiB"
for direction in upload download; do
  declare -A mibs=() cpu=()
  for client in "${clients[@]}"; do
    row=$client.$direction
    if [[ -n ${na[$row]:-} ]]; then
      printf '%-9s %-16s n/a (%s)\n' "$direction" "$client" "${na[$row]}"; continue
    fi
    awk -v m="$size_mib" '{print $1, m / $1, $2 * 1024 / m}' "$work/results/$row" >"$work/results/$row.d"
    mibs[$client]=$(median "$work/results/$row.d" 2)
    cpu[$client]=$(median "$work/results/$row.d" 3)
    printf '%-9s %-16s %9.2f %9.1f %10.2f\n' "$direction" "$client" \
      "$(median "$work/results/$row.d" 1)" "${mibs[$client]}" "${cpu[$client]}"
  done
  if [[ -n ${mibs[ombrix]:-} ]]; then
    awk -v d="$direction" -v mo="${mibs[ombrix]}" -v mr="${mibs[rclone]}" -v co="${cpu[ombrix]}" -v cr="${cpu[rclone]}" \
        'BEGIN {printf "%-9s %-16s %9s %8.2fx %9.2fx\n", d, "ombrix/rclone", "-", mo / mr, (cr > 0) ? co / cr : 0}'
  fi
  unset mibs cpu
done
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
