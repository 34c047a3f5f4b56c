#!/usr/bin/env bash
# Compares FTP and FTPS transfers of ombrix's FtpsClient (run as an `ombrix run` job) with
# curl: one random file of BENCH_SIZE_MIB MiB (default 1024) uploaded and downloaded
# through a private vsftpd on loopback, once as plain FTP and once as explicit FTPS
# (AUTH TLS, data connections protected too). Prints the median wall time, throughput and
# client CPU seconds per GiB of BENCH_RUNS runs (default 3) and the ombrix/curl ratio.
# An ombrix row that cannot run shows "n/a" and the reason instead of stopping the
# benchmark.
# Usage: bench/ftp_vs_curl.sh [path-to-ombrix]    (as root: vsftpd logs in a local account)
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
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}
insecure=${BENCH_INSECURE:-0}
tls_max=${BENCH_TLS_MAX:-1.2}
# A run slower than 1 MiB/s (plus a minute) counts as hung and fails.
limit_s=$((60 + size_mib))
vsftpd=/usr/sbin/vsftpd curl=/usr/bin/curl
# The FTP test account of tests/peers/ftp-vsftpd.sh when it exists (with that recipe's
# password), else an account made for this run and removed afterwards.
ftp_user=${BENCH_FTP_USER:-ftpuser}
ftp_pass=${BENCH_FTP_PASS:-Passw0rd!}
# Passive data ports, apart from the ranges the test peers use.
pasv_min=30400 pasv_max=30499

for exe in "$ombrix" "$vsftpd" "$curl" /usr/bin/openssl /usr/bin/time /usr/bin/ss; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_SIZE_MIB must be a positive integer" >&2; exit 1; }
[[ $insecure == [01] ]] || { echo "error: BENCH_INSECURE must be 0 or 1" >&2; exit 1; }
[[ $tls_max == 1.[23] ]] || { echo "error: BENCH_TLS_MAX must be 1.2 or 1.3" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "error: run as root: vsftpd must switch to the FTP account" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-ftp-bench.XXXXXX")
vsftpd_pid="" made_user=""
# Stops the server (on success, error or interrupt), removes an account made for this
# run, then the data. Session processes end by themselves once their client is gone.
cleanup() {
  if [[ -n $vsftpd_pid ]] && kill -TERM "$vsftpd_pid" 2>/dev/null; then
    wait "$vsftpd_pid" 2>/dev/null || true
  fi
  [[ -z $made_user ]] || userdel "$made_user" 2>/dev/null || true
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# The FTP account reads and writes below remote/ and must be able to reach it.
chmod 0755 "$work"
mkdir -m 0700 "$work/config" "$work/results" "$work/tls"
mkdir -m 0755 "$work/empty" "$work/remote" "$work/local"
# ombrix reads its configuration and writes job logs below XDG_CONFIG_DIRS.
export XDG_CONFIG_DIRS=$work/config

# ---- server ----------------------------------------------------------------------------

# Waits up to 10 s until loopback port PORT sends the FTP greeting.
wait_220() {
  local i line
  for ((i = 0; i < 100; i++)); do
    line=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && IFS= read -r -t 2 l <&3 && echo "$l") 2>/dev/null) || true
    [[ $line == 220* ]] && return 0
    sleep 0.1
  done
  echo "error: no FTP server answers on 127.0.0.1:$1" >&2
  return 1
}

if ! id "$ftp_user" >/dev/null 2>&1; then
  ftp_user='ombrix-ftpbench'
  id "$ftp_user" >/dev/null 2>&1 || { useradd -M -d "$work/remote" -s /bin/bash "$ftp_user"; made_user=$ftp_user; }
  echo "$ftp_user:$ftp_pass" | chpasswd
fi
chown "$ftp_user:" "$work/remote"

# A self-signed certificate for the address the clients dial; curl trusts it with
# --cacert, ombrix through SSL_CERT_FILE (OpenSSL's default trust store).
cert=$work/tls/cert.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/tls/key.pem" -out "$cert" \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
chmod 0644 "$cert"

port=$(free_port "${BENCH_PORT:-2141}")
# One server for both settings: TLS is offered, not forced, so a client without AUTH TLS
# gets plain FTP. Sessions start in local_root, so the account's home folder does not
# matter. require_ssl_reuse stays at vsftpd's default (YES): a protected data connection
# must resume the control connection's TLS session. Only transfers are logged.
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$work/remote
pam_service_name=vsftpd
secure_chroot_dir=$work/empty
nopriv_user=nobody
chroot_local_user=NO
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv_min
pasv_max_port=$pasv_max
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
ssl_ciphers=HIGH
rsa_cert_file=$cert
rsa_private_key_file=$work/tls/key.pem
seccomp_sandbox=NO
xferlog_enable=YES
vsftpd_log_file=$work/vsftpd.log
log_ftp_protocol=NO
use_localtime=NO
CONF
# vsftpd 3.0.3 has no setting for the TLS version, so OpenSSL's own configuration caps it.
# Under TLS 1.3 the server sends session tickets on every data connection; curl 7.88
# closes an upload's data connection without reading them, the kernel answers with a
# reset, and vsftpd, losing the end of the file, replies "426 Failure reading network
# stream" to most uploads. TLS 1.2 sends no tickets there.
cat >"$work/tls/openssl.cnf" <<CONF
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MaxProtocol = TLSv$tls_max
CONF
# vsftpd takes the configuration path as its single argument and wants it owned by root.
OPENSSL_CONF=$work/tls/openssl.cnf "$vsftpd" "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
vsftpd_pid=$!
wait_220 "$port" || { cat "$work/vsftpd.out" >&2; exit 1; }

# ---- clients ---------------------------------------------------------------------------

settings=(plain explicit)
declare -A setting_tls=([plain]=0 [explicit]=1)
clients=(curl ombrix)
declare -A label=([curl]=curl [ombrix]=ombrix)
name=payload.bin
src=$work/remote/$name
for client in "${clients[@]}"; do
  install -d -m 0755 -o "$ftp_user" "$work/remote/$client"
  mkdir -m 0755 "$work/local/$client"
done

# JSON for `ombrix run -p` from name/value pairs.
params() {
  local out='' sep='' v
  while (($#)); do
    v=${2//\\/\\\\}; v=${v//\"/\\\"}
    out+="$sep{\"name\":\"$1\",\"value\":\"$v\"}"; sep=,; shift 2
  done
  echo "[$out]"
}

# Fills the array cmd (and env_cmd, the environment it runs in) with the command line of
# CLIENT's DIRECTION transfer in SETTING.
transfer_cmd() {
  local client=$1 direction=$2 setting=$3 from=$src to tls
  tls=${setting_tls[$setting]}
  to=$(to_path "$client" "$direction")
  env_cmd=()
  case $client in
    curl)
      # --ftp-method nocwd sends the full path with STOR or RETR, as ombrix does, instead
      # of one CWD per folder; "%2F" makes the URL path absolute.
      local remote
      remote=$([[ $direction == upload ]] && echo "$to" || echo "$from")
      cmd=("$curl" -sS --ftp-pasv --ftp-method nocwd -u "$ftp_user:$ftp_pass")
      if ((tls)); then
        cmd+=(--ssl-reqd)
        if ((insecure)); then cmd+=(-k); else cmd+=(--cacert "$cert"); fi
      fi
      if [[ $direction == upload ]]; then cmd+=(-T "$from"); else cmd+=(-o "$to"); fi
      cmd+=("ftp://127.0.0.1:$port/%2F${remote#/}")
      ;;
    ombrix)
      ((tls && !insecure)) && env_cmd=(env "SSL_CERT_FILE=$cert")
      cmd=("$ombrix" run -f "$bench_dir/scripts/ftp_transfer.js" -p "$(params host "127.0.0.1:$port" \
           user "$ftp_user" pass "$ftp_pass" tls "$tls" insecure "$insecure" direction "$direction" \
           src "$from" dst "$(dirname "$to")")")
      ;;
  esac
}

# Checks the file CLIENT's DIRECTION transfer wrote; prints what is wrong, if anything.
verify() {
  local to
  to=$(to_path "$1" "$2")
  [[ -f $to ]] || { echo "no file at $to"; return 1; }
  cmp -s "$src" "$to" || { echo "$2 left a file that differs from the source"; return 1; }
}

# One run of CLIENT's DIRECTION transfer in SETTING; with RESULT-NAME it appends
# "wall_s cpu_s" to $work/results/RESULT-NAME. The target is removed first and dirty pages
# are flushed (both untimed), so every run starts alike. Wall time comes from bash's
# microsecond clock, CPU time (user + system of the client) from GNU time. Returns 1 on
# failure, with the reason in $work/why and failed_in set to "run" (the client failed)
# or "check" (it left a wrong file).
run_once() {
  local client=$1 direction=$2 setting=$3 result=${4:-} start end
  rm -f "$(to_path "$client" "$direction")"
  transfer_cmd "$client" "$direction" "$setting"
  sync
  start=$EPOCHREALTIME
  if ! "${env_cmd[@]}" /usr/bin/time -o "$work/cpu" -f '%U %S' timeout --foreground "$limit_s" "${cmd[@]}" \
      >"$work/out" 2>&1; then
    # GNU time notes a non-zero exit status in its output file; 124 is timeout's.
    if grep -q 'non-zero status 124$' "$work/cpu"; then
      echo "no result after $limit_s s" >"$work/why"
    else
      first_error "$work/out" >"$work/why"
    fi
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

# A plain listing proves the login before anything is measured; a listing over TLS tells
# the version and cipher that curl and vsftpd agree on.
if ! "$curl" -sS --ftp-pasv -u "$ftp_user:$ftp_pass" -o /dev/null "ftp://127.0.0.1:$port/" 2>"$work/out"; then
  echo "error: $ftp_user cannot log in to vsftpd: $(cat "$work/out")" >&2
  echo "(set BENCH_FTP_PASS to the account's password)" >&2
  exit 1
fi
tls_line=$("$curl" -sv --ftp-pasv --ssl-reqd --cacert "$cert" -u "$ftp_user:$ftp_pass" \
           "ftp://127.0.0.1:$port/" 2>&1 >/dev/null | sed -n 's/^\* SSL connection using //p' | head -n1) ||
  true

echo "ombrix: $ombrix ($("$ombrix" info 2>/dev/null | awk '/^Version:/ {print $2}'))"
echo "curl:   $curl ($("$curl" --version | head -n1 | cut -d' ' -f1-3))"
echo "server: $("$vsftpd" -v 0>&1 | sed 's/^vsftpd: version /vsftpd /') on 127.0.0.1:$port," \
     "passive ports $pasv_min-$pasv_max, user $ftp_user, TLS up to $tls_max, require_ssl_reuse=YES"
echo "tls:    ${tls_line:-unknown} (explicit: AUTH TLS, PROT P)," \
     "$([[ $insecure == 1 ]] && echo "certificate not checked" || echo "self-signed certificate trusted")"
echo "file:   $size_mib MiB of random data, $runs runs per row (median), one untimed warm-up run"
echo "data:   $work"

head -c "${size_mib}M" /dev/urandom >"$src"
chmod 0644 "$src"

# Reason an ombrix row could not be measured, by setting.client.direction.
declare -A na=()
bad=0 failed_in=""

for setting in "${settings[@]}"; do
  # Warm-up, which also finds the ombrix rows that cannot run; then the timed rounds,
  # the clients taking turns so that background drift affects both alike.
  for ((i = 0; i <= runs; i++)); do
    for direction in upload download; do
      for client in "${clients[@]}"; do
        row=$setting.$client.$direction
        [[ -n ${na[$row]:-} ]] && continue
        result=$row
        ((i > 0)) || result=""    # the warm-up run
        if ! run_once "$client" "$direction" "$setting" "$result"; then
          if [[ $client == ombrix ]]; then
            na[$row]=$(cat "$work/why")
            rm -f "$work/results/$row"
            # A run that ended well but left a wrong file is a fault, not a missing feature.
            if [[ $failed_in == check ]]; then bad=1; fi
          else
            echo "error: ${label[$client]} $direction ($setting) failed: $(cat "$work/why")" >&2
            cat "$work/out" >&2
            echo "--- vsftpd log:" >&2; tail -n 20 "$work/vsftpd.log" "$work/vsftpd.out" >&2 || true
            exit 1
          fi
        fi
        rm -f "$(to_path "$client" "$direction")"
      done
    done
  done
done
rm -f "$src"

printf '\n%-9s %-9s %-12s %9s %9s %10s\n' setting direction client "wall s" "MiB/s" "cpu s/GiB"
for setting in "${settings[@]}"; do
  for direction in upload download; do
    declare -A mibs=() cpu=()
    for client in "${clients[@]}"; do
      row=$setting.$client.$direction
      if [[ -n ${na[$row]:-} ]]; then
        printf '%-9s %-9s %-12s n/a (%s)\n' "$setting" "$direction" "${label[$client]}" "${na[$row]}"
        continue
      fi
      # Per run: throughput in MiB/s and CPU seconds scaled to one GiB.
      awk -v m="$size_mib" '{print $1, m / $1, $2 * 1024 / m}' "$work/results/$row" >"$work/results/$row.d"
      mibs[$client]=$(median "$work/results/$row.d" 2)
      cpu[$client]=$(median "$work/results/$row.d" 3)
      printf '%-9s %-9s %-12s %9.2f %9.1f %10.2f\n' "$setting" "$direction" "${label[$client]}" \
        "$(median "$work/results/$row.d" 1)" "${mibs[$client]}" "${cpu[$client]}"
    done
    if [[ -z ${mibs[ombrix]:-} ]]; then
      printf '%-9s %-9s %-12s %9s %9s %10s\n' "$setting" "$direction" ombrix/curl - n/a n/a
    else
      awk -v s="$setting" -v d="$direction" -v mo="${mibs[ombrix]}" -v mr="${mibs[curl]}" \
          -v co="${cpu[ombrix]}" -v cr="${cpu[curl]}" \
          'BEGIN {printf "%-9s %-9s %-12s %9s %8.2fx %10s\n", s, d, "ombrix/curl", "-", mo / mr,
                  (cr > 0) ? sprintf("%.2fx", co / cr) : "n/a"}'
    fi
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
