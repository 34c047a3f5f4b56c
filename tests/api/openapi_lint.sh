#!/usr/bin/env bash
# Lints src/api/openapi.json with Redocly's strict recommended rules (src/api/redocly.yaml,
# exceptions in src/api/.redocly.lint-ignore.yaml), and makes sure the linter does catch
# faults: a copy with a response-less operation and an example that breaks its schema
# must fail. (That every route is documented is checked by route_guards_test.)
# Usage: openapi_lint.sh SOURCE_DIR NPM_TOOLS_DIR
set -euo pipefail
src=$1 tools=$2
redocly="$tools/node_modules/.bin/redocly"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== redocly lint src/api/openapi.json"
"$redocly" lint --config "$src/src/api/redocly.yaml" --format stylish "$src/src/api/openapi.json"

echo "== a broken copy must fail"
cp "$src/src/api/redocly.yaml" "$src/src/api/.redocly.lint-ignore.yaml" "$work/"
node -e '
  const fs = require("fs");
  const doc = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
  doc.paths["/init"].get.responses = {};
  doc.paths["/v1/jobs"].post.requestBody.content["application/json"].example.jobType = "ZIP";
  fs.writeFileSync(process.argv[2], JSON.stringify(doc, null, 2));
' "$src/src/api/openapi.json" "$work/openapi.json"
if "$redocly" lint --config "$work/redocly.yaml" --format stylish "$work/openapi.json" >"$work/lint.out" 2>&1; then
  cat "$work/lint.out"
  echo "FAIL: the linter accepted a document with an empty responses object and an invalid example"
  exit 1
fi
for rule in operation-2xx-response no-invalid-media-type-examples; do
  grep -q "$rule" "$work/lint.out" || { cat "$work/lint.out"; echo "FAIL: no $rule problem reported"; exit 1; }
done
echo "openapi lint passed"
