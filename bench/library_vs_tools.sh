#!/usr/bin/env bash
# Compares two library functions, each run as a whole `ombrix run` job, with the
# command-line tool that does the same work:
#   - Zip of a generated ~200 MiB mixed tree against Info-ZIP `zip -9 -r` (and against
#     `zip -9 -r -n LIST` with Zip's own list of stored extensions);
#   - CopyFile of a 1 GiB random file against `cp`.
# Prints the median wall time and CPU time of BENCH_RUNS runs per side, the archive
# sizes and the ombrix/tool ratios. Usage: bench/library_vs_tools.sh [path-to-ombrix]
# The test data lives in a temporary folder below ${TMPDIR:-/tmp}, removed on exit;
# it needs about 2.5 GB of free space there.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
runs=${BENCH_RUNS:-3}
# The extensions Zip stores without compression (kStoredExtensions in
# src/library/zip_archive.cpp), in the form of Info-ZIP's -n option.
stored_list=.7z:.avi:.br:.bz2:.cab:.docx:.gif:.gz:.jar:.jpeg:.jpg:.lz:.lz4:.lzma:.m4v:.mov
stored_list+=:.mp3:.mp4:.mpeg:.mpg:.png:.pptx:.rar:.sz:.tbz2:.tgz:.tsz:.txz:.xlsx:.xz:.zip:.zipx

zip=/usr/bin/zip
cp=/usr/bin/cp
for exe in "$ombrix" "$zip" "$cp" /usr/bin/time; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
mkdir "$work/config" "$work/results" "$work/out"
# ombrix reads its configuration and writes job logs below XDG_CONFIG_DIRS.
export XDG_CONFIG_DIRS=$work/config
# Info-ZIP takes the tree's name relative to the working folder, like Zip names its
# entries relative to the tree's parent: both archives hold tree/... entries.
cd "$work"

# ---- test data ---------------------------------------------------------------------

# Writes BYTES bytes of log-like lines to FILE (seeded, so every run gets the same text).
# Fixed wording with varying numbers: deflate shrinks it to a fraction, as with real logs.
log_file() {
  awk -v bytes="$2" -v seed="$3" 'BEGIN {
    srand(seed); split("INFO INFO INFO INFO DEBUG DEBUG WARN ERROR", level, " ")
    split("sftp ftps https s3 file", proto, " "); t = seed * 7919; n = 0
    while (n < bytes) {
      t += int(rand() * 4); f = int(rand() * 20000)
      line = sprintf("2024-%02d-%02dT%02d:%02d:%02d.%03dZ %-5s [worker-%d] job %06d %s://host%02d.example.net/inbox/batch_%04d/file_%05d.csv -> /data/out/file_%05d.csv %d bytes in %d ms",
        int(t / 2678400) % 12 + 1, int(t / 86400) % 28 + 1, int(t / 3600) % 24, int(t / 60) % 60,
        t % 60, int(rand() * 1000), level[int(rand() * 8) + 1], int(rand() * 8), int(rand() * 999999),
        proto[int(rand() * 5) + 1], int(rand() * 40), int(f / 50), f, f, int(rand() * 4194304),
        int(rand() * 5000))
      print line; n += length(line) + 1
    }
  }' >"$1"
}

# COUNT small log files of 0.5-8 KiB in 40 folders below DIR (one awk process for all).
small_files() {
  local d
  for ((d = 0; d < 40; d++)); do mkdir -p "$(printf '%s/d%02d' "$1" "$d")"; done
  awk -v dir="$1" -v count="$2" 'BEGIN {
    srand(7)
    for (i = 0; i < count; i++) {
      path = sprintf("%s/d%02d/event_%05d.log", dir, i % 40, i); size = 512 + int(rand() * 7680); n = 0
      while (n < size) {
        line = sprintf("%06d %s transfer %d of %d done, %d bytes, checksum %08x", n, (rand() < 0.9) ? "INFO" : "WARN",
          int(rand() * 100), 100, int(rand() * 1048576), int(rand() * 4294967295))
        print line > path; n += length(line) + 1
      }
      close(path)
    }
  }'
}

# The tree to archive, about 200 MiB:
#   text/   12 x 6 MiB log-like text               (deflates well)
#   random/  6 x 8 MiB random .bin                 (deflate finds nothing to remove)
#   media/  16 x 4 MiB random .jpg .png .zip .gz   (Zip stores these without deflating)
#   small/  4000 log files of 0.5-8 KiB in 40 folders (per-entry overhead)
make_tree() {
  local t=$work/tree i ext
  mkdir -p "$t/text" "$t/random" "$t/media" "$t/small"
  for ((i = 1; i <= 12; i++)); do log_file "$(printf '%s/text/transfer_%02d.log' "$t" "$i")" $((6 << 20)) "$i"; done
  for ((i = 1; i <= 6; i++)); do head -c 8M /dev/urandom >"$t/random/blob_$i.bin"; done
  for ext in jpg png zip gz; do
    for ((i = 1; i <= 4; i++)); do head -c 4M /dev/urandom >"$t/media/item_$i.$ext"; done
  done
  small_files "$t/small" 4000
}

# ---- measuring ---------------------------------------------------------------------

# JSON for `ombrix run -p` from name/value pairs.
params() {
  local out= sep= v
  while (($#)); do
    v=${2//\\/\\\\}; v=${v//\"/\\\"}
    out+="$sep{\"name\":\"$1\",\"value\":\"$v\"}"; sep=,; shift 2
  done
  echo "[$out]"
}

# One timed run of COMMAND...; appends "wall_ms cpu_ms" to $work/results/NAME.
# Dirty pages of earlier runs are flushed first (untimed), so no run pays for the
# write-back of another; the inputs stay in the page cache. Wall time comes from bash's
# microsecond clock, CPU time (user + system) from GNU time's %U and %S.
run_once() {
  local name=$1 start end
  shift
  sync
  start=$EPOCHREALTIME
  if ! /usr/bin/time -o "$work/cpu" -f '%U %S' "$@" >"$work/log" 2>&1; then
    echo "error: '$*' failed:" >&2; cat "$work/log" "$work/cpu" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  echo "$(( ${end//[^0-9]/} - ${start//[^0-9]/} )) $(tail -n1 "$work/cpu")" |
    awk '{print $1 / 1000, ($2 + $3) * 1000}' >>"$work/results/$name"
}

# Median of column COL of FILE.
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{v[NR] = $c}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }

row() {  # TEST TOOL RESULT-NAME [ARCHIVE-BYTES]
  local size=${4:+$(mib "$4")}
  printf '%-10s %-22s %10.1f %10.0f %12s\n' "$1" "$2" "$(median "$work/results/$3" 1)" \
    "$(median "$work/results/$3" 2)" "${size:--}"
}

ratio() {  # TEST LABEL RESULT-A RESULT-B [BYTES-A BYTES-B]
  local size=-
  [[ -n ${5:-} ]] && size=$(awk -v a="$5" -v b="$6" 'BEGIN {printf "%.3fx", a / b}')
  awk -v t="$1" -v l="$2" -v s="$size" -v wa="$(median "$work/results/$3" 1)" \
      -v wb="$(median "$work/results/$4" 1)" -v ca="$(median "$work/results/$3" 2)" \
      -v cb="$(median "$work/results/$4" 2)" \
      'BEGIN {printf "%-10s %-22s %9.2fx %9.2fx %12s\n", t, l, wa / wb, (cb > 0) ? ca / cb : 0, s}'
}

echo "ombrix: $ombrix ($("$ombrix" info | awk '/^Version:/ {print $2}'))"
echo "zip:    $zip ($("$zip" -v | awk 'NR == 2 {print $3, $4}'))"
echo "cp:     $cp ($("$cp" --version | head -n1))"
echo "runs:   $runs per side, sides taking turns (median reported)"
echo "data:   $work"

make_tree
sync
echo "tree:   $(find tree -type f | wc -l) files, $(find tree -type d | wc -l) folders," \
     "$(mib "$(du -sb tree | cut -f1)") MiB"
echo

# Process start-up and shutdown of a job that does nothing: part of every ombrix figure.
for ((i = 0; i < runs; i++)); do run_once empty "$ombrix" run -f "$bench_dir/scripts/empty.js"; done

# Zip. Every side writes a new archive: Info-ZIP would update an existing one instead.
zip_params=$(params src "$work/tree" zip "$work/out/ombrix.zip")
for ((i = 0; i < runs; i++)); do
  rm -f out/*.zip
  run_once zip.ombrix "$ombrix" run -f "$bench_dir/scripts/zip_tree.js" -p "$zip_params"
  run_once zip.zip "$zip" -9 -r -q out/zip.zip tree
  run_once zip.zip-n "$zip" -9 -r -q -n "$stored_list" out/zip-n.zip tree
done
declare -A bytes
for side in ombrix zip zip-n; do bytes[$side]=$(stat -c %s "out/$side.zip"); done
# Both archives must hold the same entries, and the ombrix one must be intact.
if command -v unzip >/dev/null; then
  if ! cmp -s <(unzip -Z1 out/ombrix.zip | sort) <(unzip -Z1 out/zip.zip | sort); then
    echo "error: the ombrix and Info-ZIP archives list different entries" >&2; exit 1
  fi
  unzip -tqq out/ombrix.zip || { echo "error: unzip -t found errors in the ombrix archive" >&2; exit 1; }
fi
rm -rf tree out/*.zip

# CopyFile, from a random file that was just written and so sits in the page cache.
head -c 1G /dev/urandom >big.bin
copy_params=$(params src "$work/big.bin" dst "$work/out/copy.bin")
for ((i = 0; i < runs; i++)); do
  for side in ombrix cp; do
    rm -f out/copy.bin
    if [[ $side == ombrix ]]; then run_once copy.ombrix "$ombrix" run -f "$bench_dir/scripts/copy_file.js" -p "$copy_params"
    else run_once copy.cp "$cp" big.bin out/copy.bin; fi
    cmp -s big.bin out/copy.bin || { echo "error: $side made a copy that differs" >&2; exit 1; }
  done
done
rm -f big.bin out/copy.bin

printf '%-10s %-22s %10s %10s %12s\n' test side "wall ms" "cpu ms" "archive MiB"
row start-up "ombrix (empty job)" empty
row zip "zip -9 -r" zip.zip "${bytes[zip]}"
row zip "zip -9 -r -n STORED" zip.zip-n "${bytes[zip-n]}"
row zip "ombrix Zip" zip.ombrix "${bytes[ombrix]}"
ratio zip "ombrix / zip" zip.ombrix zip.zip "${bytes[ombrix]}" "${bytes[zip]}"
ratio zip "ombrix / zip -n" zip.ombrix zip.zip-n "${bytes[ombrix]}" "${bytes[zip-n]}"
row "copy 1GiB" cp copy.cp
row "copy 1GiB" "ombrix CopyFile" copy.ombrix
ratio "copy 1GiB" "ombrix / cp" copy.ombrix copy.cp
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
