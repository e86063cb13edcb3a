#!/usr/bin/env bash
# Power cuts under the installed kiosk: boots a Debian 12 machine with the release build's package
# under qemu (TCG), cuts its power (SIGKILL of qemu) at a random moment of an order burst, between
# orders placed now and then, during a catalogue sync or a settings write, in turn, boots it again
# and checks what the kiosk promised:
# every acknowledged order is in orders.db, the database passes its integrity check, every state
# file parses, the catalogue is the old or the new one with every file matching its hash, and the
# kiosk answers and takes an order. Prints the figures; fails when any of them is not zero.
#   tests/install/powercut_test.sh SOURCE_DIR [CUTS]    (CUTS defaults to 4, one per phase)
# PEXA_POWERCUT_DEB=FILE tests that package instead of building one; PEXA_POWERCUT_PHASES picks
# the phases taken in turn (default "orders trickle sync settings").
set -euo pipefail
src=$(cd "$1" && pwd)
cuts=${2:-4}
read -r -a phases <<<"${PEXA_POWERCUT_PHASES:-orders trickle sync settings}"
here=$src/tests/install

source "$here/checks.sh"
source "$here/container.sh"
source "$here/roots.sh"
source "$here/packages.sh"
source "$here/vm.sh"

# The package and the machine image are made first, on this machine's network (the image's root
# comes from the apt sources). Then everything, qemu's user network included, runs in a network
# namespace of its own: the guest can reach only the admin stand-in on this namespace's loopback,
# and nothing leaves the machine.
if [ -z "${PEXA_POWERCUT_NETNS:-}" ]; then
  deb=${PEXA_POWERCUT_DEB:-}
  build_log=$(mktemp /var/tmp/pexa-powercut-build.XXXXXX)
  trap 'rm -f "$build_log"' EXIT
  phase "release build and package"
  if [ -z "$deb" ]; then
    release_package || exit 1
    deb=$release_deb
  fi
  flock "$src/build/.package.lock" nice cmake --build "$src/build" --target pexa-admin-sim >>"$build_log" 2>&1 \
    || { tail -30 "$build_log" >&2; echo "FAIL: the admin simulator does not build" >&2; exit 1; }
  phase "machine image"
  image_dir=$(vm_image "$deb")
  rm -f "$build_log"
  trap - EXIT
  PEXA_POWERCUT_NETNS=1 PEXA_POWERCUT_DEB=$deb PEXA_POWERCUT_IMAGE=$image_dir exec unshare --net -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /var/tmp/pexa-powercut.XXXXXX)
vm_logs=$work
sim_pid=
cleanup() {
  vm_cut
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  if [ -n "${PEXA_INSTALL_KEEP:-}" ]; then echo "powercut: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

image_dir=$PEXA_POWERCUT_IMAGE
# Copies: another run may replace the cached image meanwhile.
cp "$image_dir/vmlinuz" "$image_dir/initrd.img" "$work/"
vm_kernel=$work/vmlinuz
vm_initrd=$work/initrd.img
disk=$work/disk.img
cp --sparse=always "$image_dir/disk.img" "$disk"

"$src/build/bin/pexa-admin-sim" --listen "127.0.0.1:$vm_admin_port" --data "$work/sim" \
  --public-url http://10.0.2.100:9090 --order-kiosk 1=http://10.0.2.15:8080 >"$work/sim.log" 2>&1 &
sim_pid=$!
sim() { curl -sf --max-time 10 -H 'Content-Type: application/json' -d "${2:-{\}}" "http://127.0.0.1:$vm_admin_port$1"; }
sim_get() { curl -sf --max-time 10 "http://127.0.0.1:$vm_admin_port$1"; }
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$vm_admin_port/control/health" && break; sleep 0.2; done

api() { curl -s --max-time "${3:-30}" -H 'Content-Type: application/json' ${2:+-d "$2"} "http://127.0.0.1:$vm_port$1"; }
acked=$work/acked
: >"$acked"
product=
order() { # places one order; records and prints its ID when acknowledged
  local reply
  reply=$(curl -s --max-time 60 -w '\n%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"product_id\":\"$product\",\"customer_name\":\"Cut $1\"}" "http://127.0.0.1:$vm_port/api/process-order") || return 1
  [ "${reply##*$'\n'}" = 201 ] || return 1
  local id
  id=$(echo "${reply%$'\n'*}" | jq -r .order_id)
  echo "$id" >>"$acked"
  echo "$id"
}

boots=0 down=0 lost=0 integrity=0 bad_state=0 bad_catalogue=0 reused=0
catalogue_versions=
# Boots the machine and judges what its report says; the figures count the failures.
boot_and_check() {
  boots=$((boots + 1))
  vm_boot "$disk" "$boots"
  local report
  if ! report=$(vm_report "$boots" 1200); then
    down=$((down + 1)); fail "boot $boots: no report (console: $(tail -c 600 "$work/console-$boots.log" | tr -d '\r'))"
    vm_cut; return 1
  fi
  echo "$report" >"$work/report-$boots.txt"
  if ! grep -qx 'HEALTH ok' <<<"$report"; then
    down=$((down + 1)); fail "boot $boots: the kiosk does not answer"; return 1
  fi
  local line
  line=$(sed -n 's/^INTEGRITY //p' <<<"$report")
  [ "$line" = "ok " ] || [ "$line" = ok ] || { integrity=$((integrity + 1)); fail "boot $boots: integrity check: $line"; }
  local stored id missing=0
  stored=" $(sed -n 's/^ORDERS //p' <<<"$report") "
  while read -r id; do
    [[ $stored == *" $id "* ]] || { missing=$((missing + 1)); fail "boot $boots: acknowledged order $id is missing"; }
  done <"$acked"
  lost=$((lost + missing))
  if grep -q '^STATE .* bad$' <<<"$report"; then
    bad_state=$((bad_state + 1)); fail "boot $boots: $(grep '^STATE .* bad$' <<<"$report" | tr '\n' ' ')"
  fi
  line=$(sed -n 's/^CATALOGUE //p' <<<"$report")
  if [ -n "$catalogue_versions" ]; then
    local version=${line% *} broken=${line#* }
    if [[ " $catalogue_versions " != *" $version "* ]] || [ "$broken" != 0 ]; then
      bad_catalogue=$((bad_catalogue + 1))
      fail "boot $boots: catalogue version [$version] (expected one of: $catalogue_versions), $broken files not matching their hash"
    fi
  fi
  # The kiosk takes an order again, under a number no acknowledged order had.
  [ -n "$product" ] || return 0
  local highest next
  highest=$(sort -n "$acked" | tail -1)
  if ! next=$(order "after-boot-$boots"); then
    down=$((down + 1)); fail "boot $boots: the kiosk takes no order"; return 1
  fi
  if [ -n "$highest" ] && [ "$next" -le "$highest" ]; then
    reused=$((reused + 1)); fail "boot $boots: the new order got number $next, already given to an acknowledged order (highest $highest)"
  fi
}

# A random moment within $1 seconds (fractions of a second included).
random_delay() { awk -v max="$1" -v seed="$RANDOM$RANDOM" 'BEGIN { srand(seed); printf "%.2f", rand() * max }'; }

figures() {
  echo "powercut: cuts ${cut:-0}, boots $boots, acknowledged orders $(grep -c . "$acked" || true), lost orders $lost," \
    "reused order numbers $reused, integrity failures $integrity, boots with a bad state file $bad_state," \
    "boots with a bad catalogue $bad_catalogue, boots that did not come back $down"
}

phase "first boot"
boot_and_check || { echo "FAIL: the machine does not come up" >&2; exit 1; }
started=$SECONDS
synced=$(api /api/sync '{}' 900)
sync_seconds=$((SECONDS - started + 1))
[ "$(jq -r .success <<<"$synced")" = true ] || { echo "FAIL: first sync: $synced" >&2; exit 1; }
product=$(api /api/manifest | jq -r '.products[0].id')
[[ -n $product && $product != null ]] || { echo "FAIL: no product in the synced catalogue" >&2; exit 1; }
order first >/dev/null || { echo "FAIL: the first order was not taken" >&2; exit 1; }
catalogue_versions=$(sim_get /control/manifest | jq -r .version)

cut=0
for cut in $(seq "$cuts"); do
  case ${phases[$(((cut - 1) % ${#phases[@]}))]} in
    orders)
      phase "cut $cut: during an order burst"
      # Three customers at once, for a random time; the cut may come a little after the burst:
      # the last orders are the ones a lazy flush loses.
      burst=$(random_delay 30)
      burst_pids=()
      for client in 1 2 3; do
        ( end=$(awk -v b="$burst" -v s="$SECONDS" 'BEGIN { printf "%d", s + b + 1 }')
          n=0
          while [ "$SECONDS" -lt "$end" ]; do n=$((n + 1)); order "$cut-$client-$n" >/dev/null || true; done ) &
        burst_pids+=($!)
      done
      sleep "$(awk -v b="$burst" -v r="$(random_delay 1)" 'BEGIN { printf "%.2f", 2 + r * (b + 6) }')"
      vm_cut
      wait "${burst_pids[@]}" 2>/dev/null || true
      ;;
    trickle)
      phase "cut $cut: between orders placed now and then"
      # One customer every second or two while the admin service is out of reach (an upload would
      # flush the disk right after each order): the cut nearly always lands after an acknowledged
      # order and before anything else flushes, where a commit that is not yet durable is lost.
      for route in orders order; do sim /control/faults "{\"route\":\"$route\",\"status\":503}" >/dev/null; done
      ( while :; do order "$cut-trickle-$RANDOM" >/dev/null || true; sleep "$(random_delay 2)"; done ) &
      trickle_pid=$!
      sleep "$(awk -v r="$(random_delay 10)" 'BEGIN { printf "%.2f", 3 + r }')"
      vm_cut
      kill "$trickle_pid" 2>/dev/null || true
      wait "$trickle_pid" 2>/dev/null || true
      sim /control/faults/reset >/dev/null
      ;;
    sync)
      phase "cut $cut: during a catalogue sync"
      old=$(sim_get /control/manifest | jq -r .version)
      for f in 1 2 3 4; do
        sim /control/assets "{\"path\":\"images/powercut/file-$f.bin\",\"size\":$((400000 * f)),\"seed\":$((cut * 10 + f)),\"bump\":false}" >/dev/null
      done
      new=$(sim /control/version | jq -r .version)
      catalogue_versions="$old $new"
      api /api/sync '{}' 900 >/dev/null &
      sync_pid=$!
      sleep "$(random_delay "$sync_seconds")"
      vm_cut
      wait "$sync_pid" 2>/dev/null || true
      ;;
    settings)
      phase "cut $cut: during settings writes"
      ( for _ in $(seq 200); do
          for r in left inverted right normal; do api /api/display/rotate "{\"rotation\":\"$r\"}" 10 >/dev/null || true; done
        done ) &
      rotate_pid=$!
      sleep "$(random_delay 10)"
      vm_cut
      kill "$rotate_pid" 2>/dev/null || true
      wait "$rotate_pid" 2>/dev/null || true
      ;;
  esac
  phase "boot after cut $cut"
  if ! boot_and_check; then
    # The next cut needs a running kiosk: one more boot, counted like any other.
    vm_cut
    boot_and_check || { vm_cut; echo "FAIL: the machine does not come back; stopping" >&2; break; }
  fi
  figures
done
vm_cut
figures
[ "$failures" -eq 0 ] || { echo "powercut: $failures failures" >&2; exit 1; }
