#!/usr/bin/env bash
# Compares `ombrix run -f SCRIPT` with `node SCRIPT` on the jobs in bench/scripts:
# whole-process wall time and peak RSS, median of BENCH_RUNS runs each, plus the
# ombrix/node ratios. Usage: bench/run_vs_node.sh [path-to-ombrix]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
node=/usr/bin/node
runs=${BENCH_RUNS:-10}
scripts=(empty.js cpu.js)
# Text each job must print (empty = no check); proves the job really ran.
declare -A expect=([empty.js]="" [cpu.js]="fib(37) = 24157817")

for exe in "$ombrix" "$node" /usr/bin/time; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "error: BENCH_RUNS must be a positive integer" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ombrix reads its configuration and writes job logs below XDG_CONFIG_DIRS.
export XDG_CONFIG_DIRS=$work

# One timed run of TOOL on SCRIPT; appends "wall_ms rss_kib" to $work/SCRIPT.TOOL.
# Wall time comes from bash's microsecond clock (GNU time's %e only has 10 ms
# resolution); peak RSS comes from GNU time's %M.
run_once() {
  local script=$1 tool=$2 cmd start end
  if [[ $tool == ombrix ]]; then cmd=("$ombrix" run -f "$bench_dir/scripts/$script")
  else cmd=("$node" "$bench_dir/scripts/$script"); fi
  start=$EPOCHREALTIME
  if ! /usr/bin/time -o "$work/rss" -f '%M' "${cmd[@]}" >"$work/out" 2>&1; then
    echo "error: '${cmd[*]}' failed:" >&2; cat "$work/out" "$work/rss" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  if [[ -n ${expect[$script]} ]] && ! grep -qF "${expect[$script]}" "$work/out"; then
    echo "error: '${cmd[*]}' did not print '${expect[$script]}':" >&2; cat "$work/out" >&2; exit 1
  fi
  echo "$(( ${end//[^0-9]/} - ${start//[^0-9]/} )) $(tail -n1 "$work/rss")" | awk '{print $1 / 1000, $2}' \
    >>"$work/$script.$tool"
}

# Median of column COL of FILE.
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{v[NR] = $c}
    END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo "ombrix: $ombrix ($("$ombrix" info | awk '/^Version:/ {print $2}'))"
echo "node:   $node ($("$node" --version))"
echo "runs:   $runs per script and tool (median reported, one untimed warm-up run each)"
echo

printf '%-10s %-12s %10s %14s\n' script tool "wall ms" "peak RSS MiB"
for script in "${scripts[@]}"; do
  for tool in node ombrix; do run_once "$script" "$tool"; done     # warm-up
  rm -f "$work/$script".*
  # Alternate the tools so background load drifts affect both alike.
  for ((i = 0; i < runs; i++)); do
    for tool in node ombrix; do run_once "$script" "$tool"; done
  done
  declare -A wall rss
  for tool in node ombrix; do
    wall[$tool]=$(median "$work/$script.$tool" 1)
    rss[$tool]=$(median "$work/$script.$tool" 2 | awk '{print $1 / 1024}')
    printf '%-10s %-12s %10.1f %14.1f\n' "$script" "$tool" "${wall[$tool]}" "${rss[$tool]}"
  done
  awk -v s="$script" -v wo="${wall[ombrix]}" -v wn="${wall[node]}" \
      -v ro="${rss[ombrix]}" -v rn="${rss[node]}" \
      'BEGIN {printf "%-10s %-12s %9.2fx %13.2fx\n", s, "ombrix/node", wo / wn, ro / rn}'
done
echo
echo "machine: $(nproc) CPUs, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
