#!/usr/bin/env bash
# Messages per second consumed from a queue pre-filled with 100,000 small messages: a
# script job that takes them with AmqpClient091 (and AmqpClient10) and GetMessages,
# against Debian's `amqp-consume` (amqp-tools) on a queue filled the same way, in one
# run. amqp-consume hands each message to a command it starts (here `cat`), which is its
# only way to deliver messages. Needs the RabbitMQ peer (bash tests/peers/rabbitmq.sh start).
# Usage: bench/amqp_vs_amqp_consume.sh [path-to-ombrix] [path-to-amqp_fill]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
fill=$(realpath -m "${2:-$root/build/bench/amqp_fill}")
port=${RMQ_PORT:-5673}
count=${BENCH_MESSAGES:-100000}
for exe in "$ombrix" "$fill" /usr/bin/amqp-consume; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_DIRS=$work

now_ms() { date +%s%3N; }
rate() { echo "scale=0; $count * 1000 / $1" | bc; }

run_client() {  # $1 constructor, $2 URL, $3 queue
  cat >"$work/job.js" <<JS
var c = new $1(); c.URL = '$2'; c.User = 'mft'; c.Pass = 'Passw0rd';
if (!c.Connect()) throw new Error(LastError);
c.MonitorQueue('$3');
var n = 0, until = Date.now() + 600000;
while (n < $count && Date.now() < until) { n += c.GetMessages().length; if (n < $count) Sleep(1); }
c.Close();
if (n !== $count) throw new Error('received ' + n);
JS
  "$fill" "$port" "$3" "$count"
  local t0=$(now_ms)
  (cd "$work" && "$ombrix" run -f job.js >/dev/null)
  echo $(( $(now_ms) - t0 ))
}

q=bench-$$
ms091=$(run_client AmqpClient091 "amqp://127.0.0.1:$port/" "$q-091")
ms10=$(run_client AmqpClient10 "amqp://127.0.0.1:$port" "$q-10")
"$fill" "$port" "$q-tool" "$count"
t0=$(now_ms)
amqp-consume --url="amqp://mft:Passw0rd@127.0.0.1:$port" -q "$q-tool" -c "$count" -p 64 cat >/dev/null
ms_tool=$(( $(now_ms) - t0 ))

printf '%-28s %10s %12s\n' "consumer" "wall ms" "messages/s"
printf '%-28s %10d %12d\n' "ombrix AmqpClient091" "$ms091" "$(rate "$ms091")"
printf '%-28s %10d %12d\n' "ombrix AmqpClient10" "$ms10" "$(rate "$ms10")"
printf '%-28s %10d %12d\n' "amqp-consume (amqp-tools)" "$ms_tool" "$(rate "$ms_tool")"
