#!/usr/bin/env bash
# Updates that cannot brick a kiosk, on the booted Debian 12 of the install test (which has no
# sudo). Each part starts from a kiosk installed from a package file (so its version is in neither
# apt's cache nor the repository); the two parts run side by side in containers of their own.
#  rollbacks: a version that answers for its trial and then aborts at every start is rolled back
#    during its probation to a package rebuilt with dpkg-repack; a healthy higher version is taken
#    and kept; versions that exit at once, hang before answering, or crash after answering once are
#    rolled back by themselves and never taken again automatically, while a still higher version
#    is. Prints how long each rolled-back update left the kiosk without an answer.
#  retry-and-power-cuts: an operator retries a version recorded as failed; updates killed while
#    installing and while confirming, each followed by a power cut, boot into a version that answers.
#   tests/install/update_test.sh SOURCE_DIR PART [BINARY]
# With BINARY, that program is packaged as the healthy versions instead of the release build's.
set -euo pipefail
src=$(cd "$1" && pwd)
part=${2:?usage: update_test.sh SOURCE_DIR rollbacks|retry-and-power-cuts [BINARY]}
custom=${3:-}
case $part in rollbacks | retry-and-power-cuts) ;; *) echo "update_test.sh: no part $part" >&2; exit 2 ;; esac
here=$src/tests/install
source "$here/checks.sh"
source "$here/container.sh"
source "$here/roots.sh"
source "$here/packages.sh"
source "$here/kiosk.sh"

phase "packages"
if [ -n "$custom" ]; then
  binary=$custom version=1.0
else
  release_package || exit 1
  binary=$src/build/bin/pexa-client
  version=$release_version
fi
debs=$(mktemp -d)
for failure in EXIT_AT_ONCE HANG CRASH_AFTER_ANSWER; do
  cc -O2 -Wall -D$failure -o "$debs/$failure" "$here/broken_kiosk.c"
done
# build-deb takes the operator PIN command from beside the program it packages.
cp "$(dirname "$binary")/pexa-client-operator-pin" "$debs/"
cc -O2 -Wall -DABORT_AFTER=15 -o "$debs/ABORT_AFTER_TRIAL" "$here/broken_kiosk.c" -lsystemd
good=$version
"$src/packaging/build-deb" "$binary" "$good" "$debs" >/dev/null

root=$(kiosk_root "$debs/pexa-client_${good}_$(dpkg --print-architecture).deb")
container_create "$root"
trap 'container_destroy; rm -rf "$debs"' EXIT
kiosk_repo_init
# Installed from its file, as the README says: the repository never has this version.
cp "$debs/pexa-client_${good}_"*.deb "$container_dir/root/"
# Shorter bounds than a kiosk's, so that each failure is found sooner; the steps are the same.
answer_within=20 stay_up=8 probation=20
for unit in pexa-client-update pexa-client-update-resume pexa-client-update-retry; do
  mkdir -p "$container_dir/etc/systemd/system/$unit.service.d"
  printf '[Service]\nEnvironment=PEXA_UPDATE_ANSWER_WITHIN=%s PEXA_UPDATE_STAY_UP=%s PEXA_UPDATE_PROBATION=%s\n' \
    "$answer_within" "$stay_up" "$probation" > "$container_dir/etc/systemd/system/$unit.service.d/bounds.conf"
done

phase "boot and install $good from its file"
container_boot
inside apt-get update -qq >/dev/null
inside sh -c 'cd /root && apt-get install -y -qq ./pexa-client_*.deb' >/dev/null 2>&1 || fail "apt-get install ./file"
instance=$(wait_new_instance 30 "") || fail "the program does not answer after the install"

installed() { installed_field Version; }
update_log() {
  inside journalctl -q -u pexa-client-update.service -u pexa-client-update-resume.service \
    -u pexa-client-update-retry.service -o cat --since "@$1"
}
pins=$container_dir/etc/apt/preferences.d/pexa-client-failed

# Records, every 0.3 s, which run of the program answers (or "-"), with the time in ms.
monitor_start() {
  monitor_log=$(mktemp)
  ( while :; do echo "$(date +%s%3N) $(health_instance || true)"; sleep 0.3; done ) >"$monitor_log" 2>/dev/null &
  monitor=$!
}
# Prints how long, in seconds, the kiosk had no working program: from the last answer of run $1 to
# the first answer of run $2, whatever answered in between (a broken version's single answer does
# not make a working screen).
monitor_outage() {
  awk -v old="$1" -v new="$2" '$2 == old { last = $1 } $2 == new && !back { back = $1 }
       END { printf "%.1f", (back - last) / 1000 }' "$monitor_log"
}
monitor_stop() { kill "$monitor" 2>/dev/null || true; wait "$monitor" 2>/dev/null || true; rm -f "$monitor_log"; }

# Starts the update unit as the program does and waits for it to end.
run_update() {
  # An "exec" unit's start fails when its program cannot be started: say how it ended, and go on.
  if ! inside systemctl start pexa-client-update.service; then
    fail "the update unit did not start: $(inside systemctl show -p Result,ExecMainCode,ExecMainStatus \
      pexa-client-update.service | tr '\n' ' ')$(inside journalctl -q -b -n 15 -o cat -u pexa-client-update.service)"
  fi
  wait_unit_done 600 pexa-client-update.service || fail "the update unit does not end"
}

# ---- installed from a file: a version that fails its probation is rolled back ----
rollbacks() {
  bad=$version+1
  phase "$bad answers for its trial, then aborts at every start"
  kiosk_repo_add "$debs/ABORT_AFTER_TRIAL" "$bad"
  since=$(date +%s)
  run_update
  check_eq "probation: unit result" "$(inside systemctl show -p Result --value pexa-client-update.service)" exit-code
  check_eq "probation: installed after the rollback" "$(installed)" "$good"
  log=$(update_log "$since")
  echo "$log" | grep -q "Rebuilt the package file of pexa-client $good from its installed files (dpkg-repack)" \
    || fail "probation: the running version was not rebuilt: $log"
  echo "$log" | grep -q "pexa-client $bad is answering; on probation" || fail "probation: $bad did not pass its trial: $log"
  echo "$log" | grep -q "pexa-client $bad was restarted during its probation" || fail "probation: no failed probation: $log"
  echo "$log" | grep -q "pexa-client $good is back and answering" || fail "probation: $good not back: $log"
  instance=$(wait_new_instance 60 "") || fail "probation: the kiosk does not answer after the rollback"
  if [ -z "$custom" ]; then
    check=$(inside curl -s --max-time 120 http://127.0.0.1:8080/api/update/check)
    echo "$check" | grep -q "\"lastUpdate\":{[^}]*\"result\":\"rolled-back\"" || fail "probation: the check does not say rolled back: $check"
    echo "$check" | grep -q "restarted during its probation" || fail "probation: the check does not say why: $check"
    echo "last update: $(echo "$check" | sed -n 's/.*"lastUpdate":\({[^}]*}\).*/\1/p')"
  fi

  # ---- a healthy higher version ----
  next=$version+2
  phase "healthy $next"
  kiosk_repo_add "$binary" "$next"
  since=$(date +%s)
  run_update
  check_eq "unit result" "$(inside systemctl show -p Result --value pexa-client-update.service)" success
  check_eq "installed" "$(installed)" "$next"
  update_log "$since" | grep -q "pexa-client $next is up and answering; the update counts as good" \
    || fail "the healthy update was not marked good: $(update_log "$since")"
  ls "$container_dir/var/lib/pexa-client-update/kept/pexa-client_${next}_"*.deb >/dev/null 2>&1 \
    || fail "the good version's package does not replace the rebuilt one"
  if update_log "$since" | grep -q 'Returning to'; then fail "a healthy update was rolled back"; fi
  [ ! -e "$pins" ] || fail "a healthy version was recorded as failed"
  good=$next

  # ---- versions that do not come up healthy ----
  n=2
  for failure in EXIT_AT_ONCE HANG CRASH_AFTER_ANSWER; do
    n=$((n + 1))
    bad=$version+$n
    phase "$failure as $bad"
    kiosk_repo_add "$debs/$failure" "$bad"
    since=$(date +%s)
    before=$(health_instance)
    monitor_start
    run_update
    instance=$(wait_new_instance 60 "$before") || fail "$failure: the kiosk does not answer after the rollback"
    sleep 2
    echo "$failure: no working program for $(monitor_outage "$before" "$instance") s (bounds: answer within ${answer_within} s, stay up ${stay_up} s)"
    monitor_stop
    check_eq "$failure: unit result" "$(inside systemctl show -p Result --value pexa-client-update.service)" exit-code
    check_eq "$failure: installed after the rollback" "$(installed)" "$good"
    check_eq "$failure: package state" "$(installed_field Status)" "install ok installed"
    log=$(update_log "$since")
    echo "$log" | grep -q "Returning to pexa-client $good; $bad will not be installed automatically again" \
      || fail "$failure: no rollback in the log: $log"
    echo "$log" | grep -q "pexa-client $good is back and answering" || fail "$failure: $good not back: $log"
    if inside apt list --upgradable 2>/dev/null | grep -q "^pexa-client/.* $bad "; then fail "$failure: apt still offers $bad"; fi
    if [ -z "$custom" ]; then
      pending=$(inside curl -s http://127.0.0.1:8080/api/update/pending)
      check_eq "$failure: pending after the rollback" "$pending" '{"latestVersion":"","updateAvailable":false}'
    fi
    # No second attempt by itself.
    since=$(date +%s)
    run_update
    check_eq "$failure: installed after another run" "$(installed)" "$good"
    check_eq "$failure: the same run answers" "$(health_instance)" "$instance"
    update_log "$since" | grep -q "pexa-client $good is up to date" || fail "$failure: second run: $(update_log "$since")"
  done
  echo "failed versions recorded:"; grep '^Pin: version' "$pins" || true

  # ---- a still higher healthy version is taken ----
  n=$((n + 1))
  next=$version+$n
  phase "healthy $next after the failures"
  kiosk_repo_add "$binary" "$next"
  run_update
  check_eq "unit result" "$(inside systemctl show -p Result --value pexa-client-update.service)" success
  check_eq "installed" "$(installed)" "$next"
  good=$next
  # Failures below the version that counts as good are history.
  [ ! -e "$pins" ] || fail "failed versions below $good still pinned: $(cat "$pins")"
}

# ---- an operator retries a version that was rolled back ----
retry_and_power_cuts() {
  # As if a fault of the moment (a full disk, say) had failed this healthy version on this kiosk.
  n=1
  next=$version+$n
  phase "operator's retry of $next"
  kiosk_repo_add "$binary" "$next"
  printf 'Package: pexa-client\nPin: version %s\nPin-Priority: -1\n' "$next" > "$pins"
  since=$(date +%s)
  run_update
  check_eq "not taken by itself" "$(installed)" "$good"
  if [ -z "$custom" ]; then
    check=$(inside curl -s http://127.0.0.1:8080/api/update/check)
    echo "$check" | grep -q "\"retryVersion\":\"$next\"" || fail "the setup screen's check does not offer $next: $check"
    check_eq "apply with retry" "$(inside curl -s -X POST -d '{"retry":true}' http://127.0.0.1:8080/api/update/apply)" \
      "{\"newVersion\":\"$next\",\"success\":true}"
  else
    inside systemctl start pexa-client-update-retry.service
  fi
  sleep 1
  wait_unit_done 600 pexa-client-update-retry.service || fail "the retry unit does not end"
  check_eq "retry unit result" "$(inside systemctl show -p Result --value pexa-client-update-retry.service)" success
  check_eq "installed after the retry" "$(installed)" "$next"
  update_log "$since" | grep -q "Retrying pexa-client $next at the operator's request" || fail "retry: $(update_log "$since")"
  [ ! -e "$pins" ] || fail "the retried version is still pinned: $(cat "$pins")"
  good=$next

  # ---- killed at its main steps, then the power cut ----
  for step in installing confirming; do
    n=$((n + 1))
    next=$version+$n
    phase "killed while $step $next, power cut"
    kiosk_repo_add "$binary" "$next"
    inside systemctl start pexa-client-update.service
    deadline=$((SECONDS + 120))
    while [ $SECONDS -lt $deadline ]; do
      case $step in
        # apt's dpkg unpacking or configuring the new version, after the unit wrote down the trial.
        installing) [ -e "$container_dir/var/lib/pexa-client-update/in-progress" ] &&
          pgrep --ns "$container_init" --nslist pid -f "dpkg .*--(unpack|configure)" >/dev/null && break ;;
        confirming) [ "$(installed_field Status Version)" = "install ok installed $next" ] && break ;;
      esac
      sleep 0.05
    done
    [ $SECONDS -lt $deadline ] || fail "never saw the update $step"
    inside systemctl kill -s KILL pexa-client-update.service || true
    container_kill
    container_boot
    wait_unit_done 300 pexa-client-update-resume.service || fail "$step: the resume unit does not end"
    wait_new_instance 60 "" >/dev/null || fail "$step: the kiosk does not answer after the power cut"
    now=$(installed)
    echo "$step: $now installed after the power cut: $(inside journalctl -q -b -u pexa-client-update-resume.service -o cat | grep -E "^(pexa-client [^ ]+ |Returning|Rolling)" | tail -1)"
    case $now in "$good" | "$next") ;; *) fail "$step: installed [$now]" ;; esac
    check_eq "$step: package state" "$(installed_field Status)" "install ok installed"
    check_eq "$step: dpkg audit" "$(inside dpkg --audit)" ""
    [ ! -e "$container_dir/var/lib/pexa-client-update/in-progress" ] || fail "$step: the update is still unsettled"
    good=$now
  done
}

if [ "$part" = rollbacks ]; then rollbacks; else retry_and_power_cuts; fi

phase "done"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; console: $container_work/console.log" >&2
  exit 1
fi
echo "update checks passed"
