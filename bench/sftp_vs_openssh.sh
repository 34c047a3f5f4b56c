#!/usr/bin/env bash
# Compares SFTP transfers of ombrix's SftpClient (run as an `ombrix run` job) with the
# OpenSSH `sftp` client and rclone: one random file of BENCH_SIZE_MIB MiB (default 1024)
# uploaded and downloaded through a private OpenSSH server on loopback, once directly and
# once behind bench/delay_proxy with 10 ms each way. Every client is held to the one
# cipher the server allows (aes128-gcm@openssh.com). Prints the median wall time,
# throughput and client CPU seconds per GiB of BENCH_RUNS runs (default 3) and the
# ombrix/sftp and ombrix/rclone ratios. An ombrix row that cannot run shows "n/a" and
# the reason instead of stopping the benchmark.
# Usage: bench/sftp_vs_openssh.sh [path-to-ombrix]
# The data lives in a temporary folder below ${TMPDIR:-/tmp}, removed on exit; it needs
# about three times BENCH_SIZE_MIB of free space there.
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
cipher=aes128-gcm@openssh.com
otfe_key=bench-otfe-key
sshd=/usr/sbin/sshd sftp=/usr/bin/sftp rclone=/usr/bin/rclone

for exe in "$ombrix" "$proxy" "$sshd" "$sftp" "$rclone" /usr/bin/ssh-keygen /usr/bin/ssh-keyscan \
           /usr/bin/time /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_SIZE_MIB must be a positive integer" >&2; exit 1; }
[[ $delay_ms =~ ^[0-9]+$ ]] || { echo "error: BENCH_DELAY_MS must be a whole number" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-sftp-bench.XXXXXX")
sshd_pid="" proxy_pid=""
# Stops the server and the proxy (on success, error or interrupt), then removes the data.
cleanup() {
  local pid
  for pid in $proxy_pid $sshd_pid; do
    if kill -TERM "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
mkdir "$work/config" "$work/results" "$work/ssh" "$work/remote" "$work/local"
# ombrix reads its configuration and writes job logs below XDG_CONFIG_DIRS.
export XDG_CONFIG_DIRS=$work/config

# ---- server and proxy ----------------------------------------------------------------

# Waits up to 10 s until loopback port PORT sends an SSH identification line.
wait_ssh() {
  local i line
  for ((i = 0; i < 100; i++)); do
    line=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && IFS= read -r -t 2 l <&3 && echo "$l") 2>/dev/null) || true
    [[ $line == SSH-2.0-* ]] && return 0
    sleep 0.1
  done
  echo "error: no SSH server answers on 127.0.0.1:$1" >&2
  return 1
}

# The clients log in as the user running the benchmark, with a fresh key; the server
# reads the authorized key from the work folder, so no account or home folder changes.
user=$(id -un)
key=$work/ssh/client_ed25519
ssh-keygen -q -t ed25519 -N '' -C sftp-bench -f "$key"
ssh-keygen -q -t ed25519 -N '' -C sftp-bench-host -f "$work/ssh/host_ed25519"
cp "$key.pub" "$work/ssh/authorized_keys"
sshd_port=$(free_port "${BENCH_PORT:-2232}")
# One cipher for every client, so that all of them encrypt alike; the MAC stays the
# default (the GCM cipher authenticates by itself). One ed25519 host key, whose
# fingerprint the ombrix job pins.
cat >"$work/ssh/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_ed25519
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $work/ssh/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
AllowUsers $user
Ciphers $cipher
Subsystem sftp internal-sftp
LogLevel INFO
CONF
# Running as root, sshd needs its privilege-separation folder.
if [[ $(id -u) == 0 ]]; then mkdir -p /run/sshd && chmod 0755 /run/sshd; fi
"$sshd" -t -f "$work/ssh/sshd_config"
# sshd re-executes itself and needs its absolute path; -D stays in the foreground.
"$sshd" -D -e -f "$work/ssh/sshd_config" >"$work/ssh/sshd.log" 2>&1 &
sshd_pid=$!
wait_ssh "$sshd_port" || { cat "$work/ssh/sshd.log" >&2; exit 1; }

proxy_port=$(free_port $((sshd_port + 1)))
"$proxy" "$proxy_port" 127.0.0.1 "$sshd_port" "$delay_ms" >"$work/proxy.log" 2>&1 &
proxy_pid=$!
wait_ssh "$proxy_port" || { cat "$work/proxy.log" >&2; exit 1; }

# The host key as the server presents it: a known_hosts line for each port (sftp and
# rclone) and the SHA-256 fingerprint of the key blob in lowercase hex (ombrix).
host_key=$(ssh-keyscan -t ed25519 -p "$sshd_port" 127.0.0.1 2>/dev/null | awk '{print $2, $3; exit}')
[[ $host_key == ssh-ed25519\ * ]] || { echo "error: ssh-keyscan got no ed25519 host key" >&2; exit 1; }
host_sha256=$(cut -d' ' -f2 <<<"$host_key" | base64 -d | sha256sum | cut -d' ' -f1)
printf '[127.0.0.1]:%s %s\n' "$sshd_port" "$host_key" "$proxy_port" "$host_key" >"$work/ssh/known_hosts"

# ---- clients ---------------------------------------------------------------------------

clients=(sftp rclone ombrix ombrix-otfe)
declare -A label=([sftp]="OpenSSH sftp" [rclone]=rclone [ombrix]=ombrix [ombrix-otfe]="ombrix OTFE")
name=payload.bin
src=$work/$name

# JSON for `ombrix run -p` from name/value pairs.
params() {
  local out= sep= v
  while (($#)); do
    v=${2//\\/\\\\}; v=${v//\"/\\\"}
    out+="$sep{\"name\":\"$1\",\"value\":\"$v\"}"; sep=,; shift 2
  done
  echo "[$out]"
}

# Where CLIENT's DIRECTION transfer reads (from) and writes (to). Plain downloads read
# the source file itself; the OTFE download reads what the OTFE upload stored.
from_path() {
  if [[ $2 == upload ]]; then echo "$src"
  elif [[ $1 == ombrix-otfe ]]; then echo "$work/remote/ombrix-otfe/$name"
  else echo "$src"; fi
}
# Fills the array cmd with the command line of CLIENT's DIRECTION transfer over PORT.
transfer_cmd() {
  local client=$1 direction=$2 port=$3 from to
  from=$(from_path "$client" "$direction") to=$(to_path "$client" "$direction")
  case $client in
    sftp)
      # Batch mode stops at the first failed command and exits non-zero.
      printf '%s "%s" "%s"\n' "$([[ $direction == upload ]] && echo put || echo get)" "$from" "$to" \
        >"$work/sftp.batch"
      cmd=("$sftp" -q -F none -b "$work/sftp.batch" -P "$port" -o BatchMode=yes
           -o IdentitiesOnly=yes -o IdentityFile="$key" -o UserKnownHostsFile="$work/ssh/known_hosts"
           -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o Ciphers="$cipher"
           "$user@127.0.0.1")
      ;;
    rclone)
      # rclone cannot be given a cipher; the server's single one decides. Without
      # --sftp-disable-hashcheck rclone would run md5sum on the server over SSH after
      # each upload, work the other clients do not do.
      local remote=":sftp:$([[ $direction == upload ]] && echo "$to" || echo "$from")"
      local locl=$([[ $direction == upload ]] && echo "$from" || echo "$to")
      cmd=("$rclone" copyto -q --config "$work/rclone.conf" --sftp-host 127.0.0.1 --sftp-port "$port"
           --sftp-user "$user" --sftp-key-file "$key" --sftp-known-hosts-file "$work/ssh/known_hosts"
           --sftp-disable-hashcheck)
      if [[ $direction == upload ]]; then cmd+=("$locl" "$remote"); else cmd+=("$remote" "$locl"); fi
      ;;
    ombrix|ombrix-otfe)
      local otfe=0
      [[ $client == ombrix-otfe ]] && otfe=1
      cmd=("$ombrix" run -f "$bench_dir/scripts/sftp_transfer.js" -p "$(params host "127.0.0.1:$port" \
           user "$user" keyfile "$key" hostkey "$host_sha256" direction "$direction" src "$from" \
           dst "$(dirname "$to")" otfe "$otfe" otfekey "$otfe_key")")
      ;;
  esac
}
touch "$work/rclone.conf"

# Size of the DARE stream of the source: 32 bytes (header and tag) per 64 KiB package.
size_bytes=$((size_mib * 1048576))
dare_bytes=$((size_bytes + 32 * ((size_bytes + 65535) / 65536)))

# Checks the file CLIENT's DIRECTION transfer wrote; prints what is wrong, if anything.
verify() {
  local client=$1 direction=$2 to
  to=$(to_path "$client" "$direction")
  [[ -f $to ]] || { echo "no file at $to"; return 1; }
  if [[ $client == ombrix-otfe && $direction == upload ]]; then
    # Only the OTFE download can decrypt it; here the size must be the encrypted one.
    [[ $(stat -c %s "$to") == "$dare_bytes" ]] ||
      { echo "stored file has $(stat -c %s "$to") bytes, an encrypted copy $dare_bytes"; return 1; }
  else
    cmp -s "$src" "$to" || { echo "$direction left a file that differs from the source"; return 1; }
  fi
}

# One run of CLIENT's DIRECTION transfer over PORT; with RESULT-NAME it appends
# "wall_s cpu_s" to $work/results/RESULT-NAME. The target is removed first and dirty pages
# are flushed (both untimed), so every run starts alike. Wall time comes from bash's
# microsecond clock, CPU time (user + system of the client and the processes it waited
# for, e.g. sftp's ssh) from GNU time. Returns 1 on failure, with the reason in $work/why
# and failed_in set to "run" (the client failed) or "check" (it left a wrong file).
run_once() {
  local client=$1 direction=$2 port=$3 result=${4:-} to start end
  to=$(to_path "$client" "$direction")
  rm -f "$to"
  mkdir -p "$(dirname "$to")"
  transfer_cmd "$client" "$direction" "$port"
  sync
  start=$EPOCHREALTIME
  if ! /usr/bin/time -o "$work/cpu" -f '%U %S' "${cmd[@]}" >"$work/out" 2>&1; then
    first_error "$work/out" >"$work/why"
    failed_in=run
    return 1
  fi
  end=$EPOCHREALTIME
  verify "$client" "$direction" >"$work/why" || { failed_in=check; return 1; }
  [[ -z $result ]] && return 0
  echo "$(( ${end//[^0-9]/} - ${start//[^0-9]/} )) $(tail -n1 "$work/cpu")" |
    awk '{print $1 / 1e6, $2 + $3}' >>"$work/results/$result"
}

# ---- measuring -------------------------------------------------------------------------

echo "ombrix: $ombrix ($("$ombrix" info | awk '/^Version:/ {print $2}'))"
echo "sftp:   $sftp ($(ssh -V 2>&1))"
echo "rclone: $rclone ($("$rclone" version | head -n1))"
echo "server: $("$sshd" -V 2>&1 | cut -d, -f1) sshd on 127.0.0.1:$sshd_port, cipher $cipher only," \
     "internal-sftp, user $user"
echo "proxy:  $proxy on 127.0.0.1:$proxy_port, $delay_ms ms each way"
echo "file:   $size_mib MiB of random data, $runs runs per row (median), one untimed warm-up run"
echo "data:   $work"

head -c "${size_mib}M" /dev/urandom >"$src"

declare -A setting_port=([loopback]=$sshd_port [rtt-$((2 * delay_ms))ms]=$proxy_port)
settings=(loopback "rtt-$((2 * delay_ms))ms")
# Reason an ombrix row could not be measured, by setting.client.direction.
declare -A na=()
bad=0 failed_in=""

for setting in "${settings[@]}"; do
  port=${setting_port[$setting]}
  # Warm-up, which also finds the ombrix rows that cannot run; then the timed rounds,
  # the clients taking turns so that background drift affects all alike. Uploads come
  # first in each round: the OTFE download reads what the OTFE upload stored.
  for ((i = 0; i <= runs; i++)); do
    for direction in upload download; do
      for client in "${clients[@]}"; do
        row=$setting.$client.$direction
        [[ -n ${na[$row]:-} ]] && continue
        if [[ $client == ombrix-otfe && $direction == download && -n ${na[$setting.$client.upload]:-} ]]; then
          na[$row]="needs the OTFE upload"; continue
        fi
        result=$row
        ((i > 0)) || result=""    # the warm-up run
        if ! run_once "$client" "$direction" "$port" "$result"; then
          if [[ $client == ombrix* ]]; then
            na[$row]=$(cat "$work/why")
            rm -f "$work/results/$row"
            # A run that ended well but left a wrong file is a fault, not a missing feature.
            if [[ $failed_in == check ]]; then bad=1; fi
          else
            echo "error: ${label[$client]} $direction ($setting) failed: $(cat "$work/why")" >&2
            cat "$work/out" >&2
            echo "--- sshd log:" >&2; tail -n 20 "$work/ssh/sshd.log" >&2
            exit 1
          fi
        fi
        # Plain copies are not needed once checked; the OTFE upload feeds the download.
        [[ $client == ombrix-otfe && $direction == upload ]] || rm -f "$(to_path "$client" "$direction")"
      done
    done
  done
done
rm -f "$src"

printf '\n%-11s %-9s %-15s %9s %9s %10s\n' setting direction client "wall s" "MiB/s" "cpu s/GiB"
for setting in "${settings[@]}"; do
  for direction in upload download; do
    declare -A mibs=() cpu=()
    for client in "${clients[@]}"; do
      row=$setting.$client.$direction
      if [[ -n ${na[$row]:-} ]]; then
        printf '%-11s %-9s %-15s n/a (%s)\n' "$setting" "$direction" "${label[$client]}" "${na[$row]}"
        continue
      fi
      # Per run: throughput in MiB/s and CPU seconds scaled to one GiB.
      awk -v m="$size_mib" '{print $1, m / $1, $2 * 1024 / m}' "$work/results/$row" >"$work/results/$row.d"
      mibs[$client]=$(median "$work/results/$row.d" 2)
      cpu[$client]=$(median "$work/results/$row.d" 3)
      printf '%-11s %-9s %-15s %9.2f %9.1f %10.2f\n' "$setting" "$direction" "${label[$client]}" \
        "$(median "$work/results/$row.d" 1)" "${mibs[$client]}" "${cpu[$client]}"
    done
    for ref in sftp rclone; do
      if [[ -z ${mibs[ombrix]:-} ]]; then
        printf '%-11s %-9s %-15s %9s %9s %10s\n' "$setting" "$direction" "ombrix/$ref" - n/a n/a
      else
        awk -v s="$setting" -v d="$direction" -v l="ombrix/$ref" -v mo="${mibs[ombrix]}" \
            -v mr="${mibs[$ref]}" -v co="${cpu[ombrix]}" -v cr="${cpu[$ref]}" \
            'BEGIN {printf "%-11s %-9s %-15s %9s %8.2fx %9s\n", s, d, l, "-", mo / mr,
                    (cr > 0) ? sprintf("%.2fx", co / cr) : "n/a"}'
      fi
    done
    unset mibs cpu
  done
done
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
if ((bad)); then
  echo "error: an ombrix transfer ended without an error but left a wrong file" >&2
  exit 1
fi
