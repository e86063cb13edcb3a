#!/usr/bin/env bash
# GET /api/manifest of a 1,000-product manifest against nginx serving the same file statically,
# with wrk on loopback, side by side in one run. Everything runs in a private network namespace.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/bin/pexa-client"
for tool in wrk nginx unshare python3; do
  command -v "$tool" >/dev/null || { echo "manifest_vs_nginx: $tool not found, skipped"; exit 0; }
done
work=$(mktemp -d /tmp/pexa-manifest-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/kiosk/resources" "$work/nginx/www"

python3 - "$work/kiosk/resources/manifest.json" <<'PY'
import json, sys, uuid
cats = [{"id": str(uuid.UUID(int=i + 1)), "name": f"Category {i}", "thumbnailImage": f"images/thumbnails/c{i}.png",
         "price": 12.5} for i in range(20)]
prods = [{"id": str(uuid.UUID(int=10_000 + i)), "categoryId": cats[i % 20]["id"],
          "thumbnailImage": f"images/thumbnails/p{i}.png", "productImage": f"images/products/p{i}.png",
          "configureRegion": {"x": 10, "y": 20, "width": 300, "height": 60, "color": "#112233"},
          "sku": f"SKU{i:05}", "ean": "4006381333931"} for i in range(1000)]
m = {"version": "bench", "id": str(uuid.UUID(int=99)), "name": "Bench", "backgroundImage": "images/bg.png",
     "categories": cats, "products": prods}
open(sys.argv[1], "w").write(json.dumps(m, indent=2))
PY
chmod 755 "$work"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:8081;
    root $work/nginx/www;
    location = /api/manifest { default_type application/json; try_files /manifest.json =404; }
  }
}
CONF

unshare -n bash -s "$bin" "$work" <<'INNER'
set -euo pipefail
bin=$1; work=$2
ip link set lo up
(cd "$work/kiosk" && exec "$bin" > "$work/kiosk.log" 2>&1) &
kiosk=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:8080/api/health && break
  sleep 0.1
done
# nginx serves exactly what the route answers (image paths made absolute).
curl -sf -o "$work/nginx/www/manifest.json" http://127.0.0.1:8080/api/manifest
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:8081/api/manifest && break
  sleep 0.1
done
size_k=$(curl -s http://127.0.0.1:8080/api/manifest | wc -c)
size_n=$(curl -s http://127.0.0.1:8081/api/manifest | wc -c)
echo "reply bytes: kiosk $size_k, nginx $size_n"
rps() { wrk -t2 -c16 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
k=$(rps http://127.0.0.1:8080/api/manifest)
n=$(rps http://127.0.0.1:8081/api/manifest)
echo "GET /api/manifest (1,000 products): kiosk ${k} req/s, nginx ${n} req/s, ratio $(python3 -c "print(f'{$k/$n:.2f}')")"
kill $kiosk $nginx_pid
wait 2>/dev/null || true
INNER
