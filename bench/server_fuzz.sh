#!/usr/bin/env bash
# A black-box mutation run of the kiosk's server under the sanitizers: the real API requests in
# bench/fuzz-corpus, mutated by zzuf (Debian's zzuf), sent from loopback and from another host of
# a private network namespace. Prints requests sent, replies, crashes, sanitizer reports and
# whether the kiosk answered its health check throughout.
#
#   bench/server_fuzz.sh [build dir, default build/asan] [requests, default 20000]
set -euo pipefail
build_dir=${1:-build/asan}
count=${2:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/bin/pexa-client"
[ -x "$bin" ] || { echo "server_fuzz: $bin not built"; exit 1; }
command -v zzuf >/dev/null || { echo "server_fuzz: zzuf not found (scripts/install-deps installs it)"; exit 1; }
exec unshare -n bash -c '
  set -e
  ip link set lo up
  for a in 192.0.2.1 192.0.2.2; do ip addr add $a/32 dev lo; done
  exec python3 "$0" "$@"' "$root/bench/server_fuzz.py" "$bin" "$root/bench/fuzz-corpus" "$count"
