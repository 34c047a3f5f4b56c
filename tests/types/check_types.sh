#!/usr/bin/env bash
# Type checks against types/ombrix.d.ts with the TypeScript compiler (tests/npm):
#   1. examples/*.js pass `tsc --noEmit` (checkJs, examples/jsconfig.json);
#   2. each script in tests/types/wrong fails, with errors on exactly its lines marked
#      "// wrong:";
#   3. examples/tidy_outbox.js, which needs no server, runs as a job and does its work;
#   4. the globals and object members that the library really defines (listed by
#      running list_globals.js with `ombrix run`) match the declarations.
# Usage: check_types.sh SOURCE_DIR NPM_TOOLS_DIR OMBRIX_BINARY
set -euo pipefail
src=$1 tools=$2 ombrix=$3
tsc="$tools/node_modules/.bin/tsc"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

echo "== tsc on examples/"
"$tsc" --noEmit -p "$src/examples/jsconfig.json" || { echo "FAIL: examples/ do not type-check"; failed=1; }

for script in "$src"/tests/types/wrong/*.js; do
  echo "== tsc on $(basename "$script") (must fail)"
  # The examples' compiler options, on this one script.
  sed -e 's#"include": \[.*\]#"files": ["'"$script"'", "'"$src"'/types/ombrix.d.ts"]#' \
    "$src/examples/jsconfig.json" >"$work/jsconfig.json"
  if "$tsc" --noEmit -p "$work/jsconfig.json" --pretty false >"$work/tsc.out" 2>&1; then
    echo "FAIL: tsc accepted $script"
    failed=1
    continue
  fi
  cat "$work/tsc.out"
  expected=$(grep -n '// wrong:' "$script" | cut -d: -f1 | sort -n | tr '\n' ' ')
  reported=$(sed -n 's#^.*\.js(\([0-9]*\),[0-9]*): error TS.*#\1#p' "$work/tsc.out" | sort -nu | tr '\n' ' ')
  if [ "$expected" != "$reported" ]; then
    echo "FAIL: errors expected on lines [$expected], reported on lines [$reported]"
    failed=1
  fi
done

echo "== examples/tidy_outbox.js as a job"
outbox="$work/outbox"
mkdir -p "$outbox"
printf 'id,amount\n1,100\n' >"$outbox/report-01.csv"
printf 'id,amount\n2,200\n' >"$outbox/report-02.csv"
printf 'keep me\n' >"$outbox/notes.txt"
if ! "$ombrix" run -f "$src/examples/tidy_outbox.js" -p '[{"name":"outbox","value":"'"$outbox"'"}]' \
  >"$work/tidy.out" 2>&1; then
  cat "$work/tidy.out"
  echo "FAIL: tidy_outbox.js did not end normally"
  failed=1
fi
archives=("$outbox"/archive/reports-*.zip)
entries=$(unzip -Z1 "${archives[0]}" 2>&1 || true)
if [ -e "$outbox/report-01.csv" ] || [ ! -e "$outbox/notes.txt" ] || ! grep -q '/report-02.csv$' <<<"$entries"; then
  cat "$work/tidy.out"
  ls -R "$outbox"
  echo "$entries"
  echo "FAIL: tidy_outbox.js did not archive the reports"
  failed=1
fi

echo "== the library's own names against the declarations"
"$ombrix" run -f "$src/tests/types/list_globals.js" -p '[{"name":"out","value":"'"$work/names.json"'"}]' \
  >"$work/run.out" 2>&1 || { cat "$work/run.out"; echo "FAIL: list_globals.js did not run"; exit 1; }
NODE_PATH="$tools/node_modules" node "$src/tests/types/compare_names.js" "$work/names.json" \
  "$src/types/ombrix.d.ts" || failed=1

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "type checks passed"
