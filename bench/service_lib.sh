# Shared by the service benchmarks (halt_latency.sh, jobs_per_second.sh): starts a fresh
# `ombrix serve` on a free loopback port with its own configuration folder, certificate
# and administrator, and logs in. Source it, then call start_service [serve flags...].
# Sets: work (a private folder, removed on exit), cert, port, token, ombrix_pid.
# Usage of the result: curl --cacert "$cert" -H "Authorization: Bearer $token" ...

service_lib_ombrix=$1
work=$(mktemp -d)
ombrix_pid=""
service_cleanup() {
  if [[ -n $ombrix_pid ]] && kill -TERM "$ombrix_pid" 2>/dev/null; then wait "$ombrix_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap service_cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

start_service() {
  local ombrix=$work/ombrix i init login pass
  # A private copy, so that a relink of the build tree cannot replace the binary mid-run.
  cp "$service_lib_ombrix" "$ombrix"
  export XDG_CONFIG_DIRS=${SERVICE_XDG:-$work/xdg}
  local config=$XDG_CONFIG_DIRS/Quendrall/OMBRIXv1
  mkdir -p "$config/certs"
  cert=$config/certs/server.crt
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$config/certs/server.key" -out "$cert" 2>/dev/null
  port=$(free_port)
  "$ombrix" serve --bindto 127.0.0.1 --port "$port" --ratelim 1000000 "$@" >"$work/ombrix.out" 2>&1 &
  ombrix_pid=$!
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  pass=bench-$RANDOM$RANDOM
  init=$(curl -sS --cacert "$cert" -X POST -d "{\"user\":\"bench\",\"pass\":\"$pass\"}" "https://127.0.0.1:$port/init")
  [[ $init == '{"initialized":true}' ]] || { echo "error: POST /init answered: $init" >&2; cat "$work/ombrix.out" >&2; exit 1; }
  login=$(curl -sS --cacert "$cert" -u "bench:$pass" "https://127.0.0.1:$port/login")
  token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
  [[ -n $token ]] || { echo "error: GET /login answered: $login" >&2; exit 1; }
}
