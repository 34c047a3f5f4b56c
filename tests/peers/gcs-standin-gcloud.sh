#!/bin/bash
# Keeps the GCS stand-in honest: runs the Google Cloud CLI (`gcloud storage`, the machine's
# google-cloud-cli package) against it for a few operations: a small upload (multipart), a
# large one (a resumable session), a listing with a folder, downloads compared byte for
# byte, a copy (rewrite) and deletes. The token comes from the stand-in's token endpoint
# with the test user credentials. Exits 0 when every step passed, 77 (skipped) when gcloud
# is missing or the stand-in is not running without OMBRIX_PEERS=1.
# Usage: PEERS_HOME=... bash tests/peers/gcs-standin-gcloud.sh
set -euo pipefail
GCS_STANDIN_DIR=${GCS_STANDIN_DIR:-${PEERS_HOME:-/tmp/ombrix-peers}/run/gcs-standin}
GCS_STANDIN_PORT=${GCS_STANDIN_PORT:-10030}
command -v gcloud >/dev/null || { echo "gcloud is not installed"; exit 77; }
if ! curl -s -o /dev/null "http://127.0.0.1:$GCS_STANDIN_PORT/_standin/stats"; then
  echo "the GCS stand-in is not running (tests/peers/gcs-standin.sh)"
  [ "${OMBRIX_PEERS:-0}" = 1 ] && exit 1 || exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CLOUDSDK_CONFIG="$work/config" CLOUDSDK_CORE_DISABLE_PROMPTS=1
python3 - "$GCS_STANDIN_DIR/user-credentials.json" "$work/token" <<'PY'
import json, sys, urllib.parse, urllib.request
user = json.load(open(sys.argv[1]))
form = urllib.parse.urlencode({k: user[k] for k in ("client_id", "client_secret", "refresh_token")} |
                              {"grant_type": "refresh_token"}).encode()
open(sys.argv[2], "w").write(json.load(urllib.request.urlopen(user["token_uri"], form))["access_token"])
PY
gcloud config set api_endpoint_overrides/storage "http://127.0.0.1:$GCS_STANDIN_PORT/" >/dev/null 2>&1
gcloud config set core/disable_usage_reporting true >/dev/null 2>&1
# Uploads at or above 1 MiB go as resumable sessions.
gcloud config set storage/resumable_threshold 1048576 >/dev/null 2>&1
gcloud config set storage/upload_chunk_size 262144 >/dev/null 2>&1
g() { timeout 120 gcloud storage "$@" --access-token-file="$work/token"; }
prefix="gs://ombrix-test/gcloud-$$"
echo "small file" > "$work/small.txt"
head -c 3000000 /dev/urandom > "$work/large.bin"
step() { echo "== $*"; }
step "cp small (multipart)"; g cp "$work/small.txt" "$prefix/small.txt" 2>&1 | tail -1
step "cp large (resumable)"; g cp "$work/large.bin" "$prefix/sub/large.bin" 2>&1 | tail -1
step "ls"; listing=$(g ls "$prefix/" 2>&1); echo "$listing"
grep -qx "$prefix/small.txt" <<<"$listing" && grep -qx "$prefix/sub/" <<<"$listing"
step "cp down and compare"; g cp "$prefix/sub/large.bin" "$work/back.bin" 2>&1 | tail -1; cmp "$work/large.bin" "$work/back.bin"
[ "$(g cat "$prefix/small.txt")" = "small file" ]
step "cp within the bucket (rewrite)"; g cp "$prefix/sub/large.bin" "$prefix/copy.bin" 2>&1 | tail -1
g cp "$prefix/copy.bin" "$work/copy.bin" 2>&1 | tail -1; cmp "$work/large.bin" "$work/copy.bin"
step "rm"; g rm "$prefix/small.txt" "$prefix/sub/large.bin" "$prefix/copy.bin" 2>&1 | tail -1
if g ls "$prefix/" >/dev/null 2>&1; then echo "objects left behind"; exit 1; fi
echo "gcloud storage against the stand-in: all steps passed"
