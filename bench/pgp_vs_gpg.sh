#!/usr/bin/env bash
# Compares PGPEncryptFile and PGPDecryptFile, each run as a whole `ombrix run` job, with
# GnuPG doing the same work on the same file: RSA session key for the same 2048-bit key,
# CAST5, deflate at level 9 (ombrix: gzip in the literal data; gpg: its ZIP compression
# packet, -z 9), ASCII armor, SHA-1 modification detection code.
# Input: BENCH_MIB MiB (default 1024), half random bytes and half `seq` text.
# Prints wall time, throughput and peak RSS per side and the ombrix/gpg ratios, one run
# each. Usage: bench/pgp_vs_gpg.sh [path-to-ombrix]
# Needs about 6.5 times BENCH_MIB of free space below ${TMPDIR:-/tmp}; removed on exit.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
mib=${BENCH_MIB:-1024}
for exe in "$ombrix" /usr/bin/gpg /usr/bin/time; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/gnupg"
chmod 700 "$work/gnupg"
export XDG_CONFIG_DIRS=$work/config
cd "$work"

echo "preparing ${mib} MiB of input and a key pair..." >&2
half=$((mib / 2))
head -c $((half << 20)) /dev/urandom >input.bin
seq 1 200000000 | head -c $(((mib - half) << 20)) >>input.bin || true  # seq stops on SIGPIPE

run_job() {  # run_job NAME JS -> prints "seconds peak_kib"
  printf 'ConsoleFeedback = true;\nif (!%s) throw new Error(LastError);\n' "$2" >"$1.js"
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$1.rss" "$ombrix" run -f "$1.js" >"$1.log"
  end=$EPOCHREALTIME
  echo "$(bc <<<"$end - $start") $(cat "$1.rss")"
}

run_gpg() {  # run_gpg NAME ARGS... -> prints "seconds peak_kib"
  local name=$1 start end
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$name.rss" gpg --homedir "$work/gnupg" --batch --quiet --yes \
    --allow-non-selfsigned-uid --trust-model always "$@" 2>"$name.log"
  end=$EPOCHREALTIME
  echo "$(bc <<<"$end - $start") $(cat "$name.rss")"
}

run_job keys "GeneratePGPKeys('bench', '$work', 2048)" >/dev/null
# GnuPG imports no key without a user ID: give it our key with one appended.
{ sed '/^-----/d;/^=/d;/^$/d' bench.privkey | base64 -d; printf '\xcd\x05bench'; } >gpgkey.bin
gpg --homedir "$work/gnupg" --batch --quiet --allow-non-selfsigned-uid --import gpgkey.bin 2>/dev/null
keyid=$(gpg --homedir "$work/gnupg" --batch --with-colons -k 2>/dev/null | awk -F: '/^pub/ {print $5; exit}')

keys="'$work/bench.pubkey', '$work/bench.privkey'"
sync
read -r enc_o enc_o_rss < <(run_job enc "PGPEncryptFile('$work/input.bin', '$work/o.asc', $keys)")
sync
read -r enc_g enc_g_rss < <(run_gpg gpg_enc --armor --cipher-algo CAST5 --compress-algo zip -z 9 \
  -r "$keyid" -o g.asc -e input.bin)
sync
read -r dec_o dec_o_rss < <(run_job dec "PGPDecryptFile('$work/o.asc', '$work/o.out', $keys)")
sync
read -r dec_g dec_g_rss < <(run_gpg gpg_dec -o g.out -d g.asc)

cmp -s input.bin o.out || { echo "error: ombrix's round trip differs from the input" >&2; exit 1; }
cmp -s input.bin g.out || { echo "error: gpg's round trip differs from the input" >&2; exit 1; }

row() {  # row OP TOOL SECONDS RSS_KIB
  printf '%-8s %-12s %9.2f %10.1f %12.1f\n' "$1" "$2" "$3" "$(bc -l <<<"$mib / $3")" "$(bc -l <<<"$4 / 1024")"
}
printf '%-8s %-12s %9s %10s %12s\n' op tool "wall s" "MiB/s" "peak RSS MiB"
row encrypt ombrix "$enc_o" "$enc_o_rss"
row encrypt gpg "$enc_g" "$enc_g_rss"
printf '%-8s %-12s %8.2fx\n' encrypt ombrix/gpg "$(bc -l <<<"$enc_o / $enc_g")"
row decrypt ombrix "$dec_o" "$dec_o_rss"
row decrypt gpg "$dec_g" "$dec_g_rss"
printf '%-8s %-12s %8.2fx\n' decrypt ombrix/gpg "$(bc -l <<<"$dec_o / $dec_g")"
printf 'sizes: ombrix %s bytes, gpg %s bytes (armored)\n' "$(stat -c %s o.asc)" "$(stat -c %s g.asc)"
printf 'machine: %s CPUs, %s, load average %s\n' "$(nproc)" \
  "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)" "$(cut -d' ' -f1-3 /proc/loadavg)"
