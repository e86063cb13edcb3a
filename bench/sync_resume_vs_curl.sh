#!/usr/bin/env bash
# A catalogue of 20 files of 10 MB over an 8 Mbit/s link (tc tbf on loopback in a private network
# namespace) with three downloads cut at half their length, fetched by the kiosk's sync and by
# `curl --continue-at -` in sequence with the same cuts (each cut file fetched again at once until
# it is whole). Prints the bytes the file host sent against the catalogue's size and both wall
# times. Goal: bytes within 1.05 x, time within 1.1 x of curl. About 7 minutes.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/bin"
files=${FILES:-20}
file_size=${FILE_SIZE:-10000000}
rate=${RATE:-8mbit}
for tool in curl unshare tc python3; do
  command -v "$tool" >/dev/null || { echo "sync_resume_vs_curl: $tool not found, skipped"; exit 0; }
done
[ -x "$bin/pexa-admin-sim" ] || { echo "sync_resume_vs_curl: $bin/pexa-admin-sim not built, skipped"; exit 0; }
work=$(mktemp -d /tmp/pexa-resume-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

unshare -n bash -s "$bin" "$work" "$files" "$file_size" "$rate" <<'INNER'
set -euo pipefail
bin=$1; work=$2; files=$3; file_size=$4; rate=$5
ip link set lo up
sim=http://127.0.0.1:9090
"$bin/pexa-admin-sim" --listen 127.0.0.1:9090 --data "$work/sim" --site bench --api-key bench-key \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  curl -sf -o /dev/null $sim/control/health && break
  sleep 0.1
done

# Exactly these files in the catalogue: the demo's pictures go.
: > "$work/assets.jsonl"
for i in $(seq 1 "$files"); do
  curl -sf -d "{\"path\":\"videos/f$i.bin\",\"size\":$file_size,\"seed\":$i,\"bump\":false}" $sim/control/assets \
    | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["asset"]))' >> "$work/assets.jsonl"
done
python3 - "$work" <<'PY' | curl -sf -o /dev/null -d @- http://127.0.0.1:9090/control/manifest
import json, sys
assets = [json.loads(l) for l in open(sys.argv[1] + "/assets.jsonl")]
print(json.dumps({"version": "bench-1", "assets": assets, "orderKiosks": []}))
PY

# The kiosk starts once the catalogue is there (its first periodic sync is 5 minutes away).
mkdir -p "$work/kiosk" "$work/curl"
(cd "$work/kiosk" && PEXA_ADMIN_URL=$sim PEXA_API_KEY=bench-key PEXA_SITE_ID=bench \
  PEXA_LISTEN_ADDR=127.0.0.1:8080 exec "$bin/pexa-client" > "$work/kiosk.log" 2>&1) &
kiosk_pid=$!
trap 'kill $kiosk_pid $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  curl -sf -o /dev/null http://127.0.0.1:8080/api/health && break
  sleep 0.1
done

cut() {  # files 3, 9 and 15 (of 20) are cut at half their length, once each
  curl -sf -o /dev/null -d '{}' $sim/control/faults/reset
  for i in 3 9 15; do
    curl -sf -o /dev/null -d "{\"route\":\"files\",\"path\":\"/files/videos/f$i.bin\",\"cutAfter\":$((file_size / 2)),\"times\":1}" \
      $sim/control/faults
  done
  curl -sf -o /dev/null -d '{}' $sim/control/requests/clear
}
sent() {  # body bytes the file route sent, and its requests
  curl -sf "$sim/control/requests?route=files" | python3 -c '
import json, sys
r = json.load(sys.stdin)
r = r.get("requests", r) if isinstance(r, dict) else r
print(sum(x.get("bytesSent", 0) for x in r), len(r))'
}

# tbf drops any packet larger than its burst: a shop link's packets, not loopback's 64 KiB ones.
ip link set dev lo mtu 1500
tc qdisc add dev lo root tbf rate "$rate" burst 32kbit latency 400ms

cut
t0=$(date +%s.%N)
reply=$(curl -s --max-time 3000 -X POST -d '' http://127.0.0.1:8080/api/sync)
t1=$(date +%s.%N)
read -r kiosk_bytes kiosk_requests < <(sleep 1; sent)
echo "kiosk sync reply: $reply"

cut
t2=$(date +%s.%N)
for i in $(seq 1 "$files"); do
  until curl -sf --continue-at - -o "$work/curl/f$i.bin" "$sim/files/videos/f$i.bin"; do :; done
done
t3=$(date +%s.%N)
read -r curl_bytes curl_requests < <(sleep 1; sent)

for i in $(seq 1 "$files"); do
  cmp -s "$work/curl/f$i.bin" "$work/sim/files/videos/f$i.bin" || echo "curl: f$i.bin differs"
  cmp -s "$work/kiosk/resources/videos/f$i.bin" "$work/sim/files/videos/f$i.bin" || echo "kiosk: f$i.bin differs"
done
python3 - "$files" "$file_size" "$rate" "$kiosk_bytes" "$kiosk_requests" "$t0" "$t1" "$curl_bytes" "$curl_requests" "$t2" "$t3" <<'PY'
import sys
files, size, rate = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
kb, kr, t0, t1, cb, cr, t2, t3 = sys.argv[4:12]
total = files * size
kt, ct = float(t1) - float(t0), float(t3) - float(t2)
print(f"catalogue {total / 1e6:.0f} MB in {files} files at {rate}, 3 cuts at half a file:")
print(f"  kiosk sync: {int(kb) / 1e6:.2f} MB sent ({int(kb) / total:.3f} x) in {kr} requests, {kt:.1f} s")
print(f"  curl -C - : {int(cb) / 1e6:.2f} MB sent ({int(cb) / total:.3f} x) in {cr} requests, {ct:.1f} s")
print(f"  time ratio kiosk / curl: {kt / ct:.3f}")
PY
INNER
