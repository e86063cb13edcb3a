#!/usr/bin/env bash
# POST /api/process-order under wrk on loopback: latency on one connection, throughput on eight,
# and the program's resident memory before, during and after 10,000 orders. The receipt printer is
# a capture file (PEXA_DEVICE_ROOT), there is no photo queue (lpstat reaches no scheduler), and each
# order's immediate upload goes to the admin simulator, which also supplies the demo catalogue.
# Everything runs in a private network namespace.
#
#   LATENCY_ORDERS (default 2000) on 1 connection, then THROUGHPUT_ORDERS (default 8000) on 8.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/bin/pexa-client"
sim="$root/$build_dir/bin/pexa-admin-sim"
for tool in wrk unshare curl python3 ip; do
  command -v "$tool" >/dev/null || { echo "process_order_load: $tool not found, skipped"; exit 0; }
done
[ -x "$sim" ] || { echo "process_order_load: $sim not built, skipped"; exit 0; }
work=$(mktemp -d /tmp/pexa-order-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/kiosk" "$work/devroot/dev/usb" "$work/sim"
: >"$work/devroot/dev/usb/lp0"

# Each wrk thread stops after its share of orders and leaves a mark; the script then interrupts wrk,
# which otherwise sleeps out its whole duration before it reports.
cat >"$work/order.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"product_id":"' .. os.getenv("PRODUCT_ID") .. '","customized_text":["Happy Birthday"],"customer_name":"Anna"}'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local limit = tonumber(os.getenv("ORDERS_PER_THREAD"))
local done = 0
function response(status, headers, body)
  done = done + 1
  if done == limit then
    io.open(os.getenv("MARKS") .. "/" .. id, "w"):close()
    wrk.thread:stop()
  end
end
LUA

unshare -n bash -s "$bin" "$sim" "$work" "${LATENCY_ORDERS:-2000}" "${THROUGHPUT_ORDERS:-8000}" <<'INNER'
set -euo pipefail
bin=$1; sim=$2; work=$3; latency_orders=$4; throughput_orders=$5
ip link set lo up
"$sim" --listen 127.0.0.1:9090 --data "$work/sim" --api-key bench-key --product-size 240x360 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:9090/control/health && break; sleep 0.1; done
(cd "$work/kiosk" && PEXA_ADMIN_URL=http://127.0.0.1:9090 PEXA_API_KEY=bench-key PEXA_SITE_ID=demo-site \
  PEXA_SYNC_ON_STARTUP=true PEXA_DEVICE_ROOT="$work/devroot" CUPS_SERVER="$work/no-scheduler.sock" \
  exec "$bin" >"$work/kiosk.log" 2>&1) &
kiosk=$!
for _ in $(seq 300); do curl -sf -o /dev/null http://127.0.0.1:8080/api/health && break; sleep 0.1; done
product=$(curl -sf http://127.0.0.1:8080/api/manifest | python3 -c 'import json,sys; print(json.load(sys.stdin)["products"][0]["id"])')
export PRODUCT_ID=$product
rss() { awk '/^VmRSS/ {print $2}' "/proc/$kiosk/status"; }
orders() { curl -sf http://127.0.0.1:8080/api/orders/status | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["orders"]))'; }
held() { curl -sf http://127.0.0.1:9090/control/orders | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["orders"]))'; }
# wrk with `threads` threads and `per_thread` orders each, interrupted once every thread is done.
load() {
  local threads=$1 connections=$2 per_thread=$3 marks
  marks=$(mktemp -d "$work/marks-XXXXXX")
  MARKS=$marks ORDERS_PER_THREAD=$per_thread wrk -t"$threads" -c"$connections" -d3600s --latency -s "$work/order.lua" \
    http://127.0.0.1:8080/api/process-order >"$marks.out" 2>&1 &
  local pid=$!
  while [ "$(ls "$marks" | wc -l)" -lt "$threads" ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done
  kill -INT $pid 2>/dev/null || true
  wait $pid || true
  grep -E 'Latency|50%|90%|99%|requests in|Requests/sec|Non-2xx|rror' "$marks.out"
}
settle() {  # until every immediate upload has landed (or a minute has passed)
  local want; want=$(orders)
  for _ in $(seq 600); do [ "$(held)" -ge "$want" ] && break; sleep 0.1; done
}

for _ in $(seq 20); do  # warm-up: the database exists, the first receipt has been laid out
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"product_id\":\"$product\",\"customer_name\":\"Warm\"}" http://127.0.0.1:8080/api/process-order
done
settle
rss0=$(rss)

echo "-- latency: 1 connection, $latency_orders orders"
load 1 1 "$latency_orders"
settle
rss1=$(rss)

per_thread=$((throughput_orders / 2))
echo "-- throughput: 8 connections, $throughput_orders orders"
load 2 8 "$per_thread"
settle
rss2=$(rss)

stored=$(orders); uploaded=$(held)
skipped=$(grep -c '^Info: Skipping' "$work/kiosk.log" || true)
photo=$(grep -c 'Photo print job' "$work/kiosk.log" || true)
receipt=$(stat -c %s "$work/devroot/dev/usb/lp0")
echo "orders stored $stored, at the admin simulator $uploaded; skipped-printing lines $skipped, photo jobs $photo; last receipt $receipt bytes"
echo "VmRSS kB: after warm-up $rss0, after $latency_orders orders $rss1, after $((latency_orders + throughput_orders)) orders $rss2 (growth $((rss2 - rss0)) kB)"
awk '/^VmHWM/ {print "VmHWM kB: " $2}' "/proc/$kiosk/status"
kill $kiosk $sim_pid
wait 2>/dev/null || true
INNER
