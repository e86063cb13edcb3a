#!/usr/bin/env bash
# What one other host of the LAN can cost the kiosk: a PRI request with a gzip or chunked body,
# a flood of header lines (on one and on 64 connections), and 300 requests that each announce a
# 1 MB body and send 10 bytes. Prints, per attack, the kiosk's peak memory before and after, how
# long the attack held it, and whether a third host and the kiosk's own screen got answers meanwhile.
# Everything runs in a private network namespace; the hosts are addresses made local there.
#
#   bench/peer_cost.sh [build dir, default build] [attack ...]
set -euo pipefail
build_dir=${1:-build}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PEXA_BIN:-$root/$build_dir/bin/pexa-client}
[ -x "$bin" ] || { echo "peer_cost: $bin not built"; exit 1; }
exec unshare -n bash -c '
  set -e
  ip link set lo up
  for a in 192.0.2.1 192.0.2.2 192.0.2.3; do ip addr add $a/32 dev lo; done
  exec python3 "$0" "$@"' "$root/bench/peer_cost.py" "$bin" "$@"
