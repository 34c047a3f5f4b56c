#!/usr/bin/env bash
# A SqlCli Query of 100,000 rows of mixed columns from PostgreSQL into the script,
# compared with `psql -c` writing the same rows to /dev/null: wall time and peak RSS,
# median of BENCH_RUNS runs each, and ombrix's speed as a share of psql's (target: at
# least 0.5). Needs the PostgreSQL peer (bash tests/peers/postgresql.sh start).
# Usage: bench/sql_vs_psql.sh [path-to-ombrix]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
runs=${BENCH_RUNS:-5}
port=${PG_PORT:-5433}
url="postgres://mft:Passw0rd@127.0.0.1:$port/mftdb?sslmode=disable"
query="SELECT id, n, f, ok, s, ts FROM sqlcli_bench ORDER BY id"

for exe in "$ombrix" /usr/bin/psql /usr/bin/time; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_DIRS=$work

PGOPTIONS="-c client_min_messages=warning" psql -q -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
DROP TABLE IF EXISTS sqlcli_bench;
CREATE TABLE sqlcli_bench AS
  SELECT g AS id, g * 7 AS n, g / 3.0::float8 AS f, g % 2 = 0 AS ok,
         'row number ' || g AS s, timestamptz '2024-01-01' + g * interval '1 second' AS ts
  FROM generate_series(1, 100000) g;
SQL
cat >"$work/query.js" <<JS
var db = new SqlCli().Driver('postgres').ConnString('$url');
db.Connect();
var rows = db.Query('$query');
if (rows.length !== 100000 || rows[99999].n !== 700000) throw new Error('wrong rows');
console.log('rows ' + rows.length);
JS

# One timed run; appends "wall_ms rss_kib" to $work/TOOL.
run_once() {
  local tool=$1 start end cmd
  if [[ $tool == ombrix ]]; then cmd=("$ombrix" run -f "$work/query.js"); else cmd=(psql "$url" -c "$query"); fi
  start=$EPOCHREALTIME
  /usr/bin/time -o "$work/rss" -f '%M' "${cmd[@]}" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo "$(( (${end/./} - ${start/./}) / 1000 )) $(cat "$work/rss")" >>"$work/$tool"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for _ in $(seq "$runs"); do run_once ombrix; run_once psql; done
om=$(cut -d' ' -f1 "$work/ombrix" | median); pm=$(cut -d' ' -f1 "$work/psql" | median)
orss=$(cut -d' ' -f2 "$work/ombrix" | median); prss=$(cut -d' ' -f2 "$work/psql" | median)
printf '%-8s %10s %12s\n' tool wall_ms peak_rss_kib
printf '%-8s %10s %12s\n' ombrix "$om" "$orss" psql "$pm" "$prss"
echo "ombrix speed / psql speed: $(echo "scale=2; $pm / $om" | bc) (target >= 0.5)"
psql -q "$url" -c "DROP TABLE sqlcli_bench" >/dev/null
