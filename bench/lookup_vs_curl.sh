#!/usr/bin/env bash
# Order lookup latency on a print kiosk (the order kiosk reachable, so the lookup asks it directly)
# against curl of the order kiosk's own GET /api/orders/:id, side by side in one run: the lookup
# adds a manifest read, a product view and its own request to the order kiosk. Both kiosks run on
# loopback in a private network namespace.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/bin/pexa-client"
rounds=${ROUNDS:-500}
for tool in curl wrk unshare python3; do
  command -v "$tool" >/dev/null || { echo "lookup_vs_curl: $tool not found, skipped"; exit 0; }
done
work=$(mktemp -d /tmp/pexa-lookup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/order/resources" "$work/print/resources" "$work/bin"
# No photo printer on either kiosk.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/lpstat"
chmod 755 "$work/bin/lpstat"

python3 - "$work" <<'PY'
import json, sys, uuid
work = sys.argv[1]
cats = [{"id": str(uuid.UUID(int=1)), "name": "Mugs", "price": 12.5},
        {"id": str(uuid.UUID(int=2)), "parentId": str(uuid.UUID(int=1)), "name": "Classic Mugs"}]
prods = [{"id": str(uuid.UUID(int=100 + i)), "categoryId": cats[i % 2]["id"], "productImage": f"images/products/p{i}.png",
          "configureRegion": {"x": 10, "y": 20, "width": 300, "height": 60}, "sku": f"SKU{i:03}", "ean": "4006381333931"}
         for i in range(100)]
m = {"version": "bench", "categories": cats, "products": prods,
     "orderKiosks": [{"kioskNumber": 1, "address": "http://127.0.0.1:8080"}]}
for kiosk in ("order", "print"):
    open(f"{work}/{kiosk}/resources/manifest.json", "w").write(json.dumps(m, indent=2))
PY

unshare -n bash -s "$bin" "$work" "$rounds" <<'INNER'
set -euo pipefail
bin=$1; work=$2; rounds=$3
export PATH="$work/bin:$PATH"
ip link set lo up
(cd "$work/order" && PEXA_LISTEN_ADDR=127.0.0.1:8080 exec "$bin" > "$work/order.log" 2>&1) &
order=$!
(cd "$work/print" && PEXA_LISTEN_ADDR=127.0.0.1:8081 exec "$bin" > "$work/print.log" 2>&1) &
print=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:8080/api/health && curl -sf -o /dev/null http://127.0.0.1:8081/api/health && break
  sleep 0.1
done
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d '{"product_id":"00000000-0000-0000-0000-000000000065","customized_text":["Happy Birthday"],"customer_name":"Anna"}' \
  http://127.0.0.1:8080/api/process-order
# The print kiosk's first probe marks the order kiosk reachable.
for _ in $(seq 100); do
  curl -s http://127.0.0.1:8081/api/kiosks | grep -q '"online":true' && break
  sleep 0.1
done
direct=http://127.0.0.1:8080/api/orders/1
lookup='http://127.0.0.1:8081/api/lookup-order?kiosk=1&order=1'
curl -sf "$lookup" | grep -q '"order"' || { echo "lookup failed"; cat "$work/print.log"; exit 1; }
grep -q 'admin fallback' "$work/print.log" && { echo "lookup went to the admin service"; exit 1; }

# Alternating single requests, timed by curl itself (no process start-up in the figures).
: > "$work/direct.txt"; : > "$work/lookup.txt"
for _ in $(seq "$rounds"); do
  curl -s -o /dev/null -w '%{time_total}\n' "$direct" >> "$work/direct.txt"
  curl -s -o /dev/null -w '%{time_total}\n' "$lookup" >> "$work/lookup.txt"
done
python3 - "$work" "$rounds" <<'PY'
import statistics, sys
work, rounds = sys.argv[1], sys.argv[2]
def q(name):
    v = sorted(float(x) * 1000 for x in open(f"{work}/{name}.txt"))
    return statistics.median(v), v[int(len(v) * 0.9)]
d, l = q("direct"), q("lookup")
print(f"curl, {rounds} alternating requests (ms): GET /api/orders/:id median {d[0]:.3f} p90 {d[1]:.3f}; "
      f"GET /api/lookup-order median {l[0]:.3f} p90 {l[1]:.3f}; median ratio {l[0] / d[0]:.2f}")
PY
# One connection each, back to back: wrk's mean latency.
lat() { wrk -t1 -c1 -d5s "$1" | awk '/Latency/ {print $2}'; }
ld=$(lat "$direct"); ll=$(lat "$lookup")
echo "wrk -c1 mean latency: GET /api/orders/:id $ld, GET /api/lookup-order $ll"
kill $order $print
wait 2>/dev/null || true
INNER
