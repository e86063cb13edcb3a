#!/usr/bin/env bash
# The installed kiosk: boots a minimal Debian 12 under systemd-nspawn (private network, so nothing
# inside reaches beyond this machine), installs the release build's package from a local apt
# repository with apt, and checks what a kiosk needs from its installation: the service and its
# sandbox, polkit's answers (no sudo on the system), an update through the program's own routes,
# the program's watchdog, the screen session with the real Chromium and its watchdog, WiFi
# permissions, restarts, removal and purge. The host is left as it was.
#   tests/install/install_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
here=$src/tests/install
source "$here/checks.sh"
source "$here/container.sh"
source "$here/roots.sh"
source "$here/packages.sh"
source "$here/kiosk.sh"

# ---- the release build and its package (what `make package` ships), and a higher version ----
phase "release build and package"
release_package || exit 1
version=$release_version
deb=$release_deb
next=${version}+1

host_state() {
  md5sum /etc/passwd /etc/group /var/lib/dpkg/status 2>&1
  ls -la /etc/systemd/system /etc/xdg/autostart /usr/lib/pexa-client /var/lib/pexa-client 2>&1 || true
}
host_before=$(host_state)

# ---- the root: the package's dependencies and the tools the checks use ----
phase "Debian 12 root"
root=$(kiosk_root "$deb")
container_create "$root"
trap 'container_destroy' EXIT
kiosk_repo_init
cp "$deb" "$kiosk_repo/"
kiosk_repo_publish
# The installer names the kiosk's session account; another account logs in for maintenance.
mkdir -p "$container_dir/etc/default"
echo 'PEXA_KIOSK_USER=kiosk' > "$container_dir/etc/default/pexa-client"
# A short probation (a kiosk's is 30 minutes); update_test.sh checks what it catches.
mkdir -p "$container_dir/etc/systemd/system/pexa-client-update.service.d"
printf '[Service]\nEnvironment=PEXA_UPDATE_PROBATION=10\n' \
  > "$container_dir/etc/systemd/system/pexa-client-update.service.d/probation.conf"

phase "boot"
container_boot

# ---- install ----
phase "install"
inside apt-get update -qq >/dev/null || fail "apt-get update inside the kiosk"
if inside sh -c 'command -v sudo' >/dev/null; then fail "the kiosk's system has sudo"; fi
out=$(inside apt-get install -y -qq pexa-client 2>&1) || fail "apt-get install: $out"
check_eq "installed version" "$(installed_field Version)" "$version"

main_pid() { inside systemctl show -p MainPID --value pexa-client.service; }
starts_since() { inside journalctl -q -u pexa-client.service --since "@$1" -o cat | grep -c '^Pexa Kiosk ' || true; }

instance=$(wait_new_instance 30 "") || fail "the program does not answer after the install"
check_eq "enabled" "$(inside systemctl is-enabled pexa-client.service)" enabled
check_eq "active" "$(inside systemctl is-active pexa-client.service)" active
pid=$(main_pid)
check_eq "service user" "$(inside stat -c %U "/proc/$pid")" pexa-client
check_eq "working directory" "$(inside readlink "/proc/$pid/cwd")" /var/lib/pexa-client
check_eq "health" "$(inside curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/api/health)" 200
inside curl -s http://127.0.0.1:8080/ | grep -qi '<html' || fail "the interface page is not served"
inside curl -s http://127.0.0.1:8080/api/status | grep -q '"needsRegistration":true' \
  || fail "status does not report needsRegistration: $(inside curl -s http://127.0.0.1:8080/api/status)"

# The state is the service user's alone.
check_eq "state directory mode" "$(inside stat -c '%a %U' /var/lib/pexa-client)" "750 pexa-client"
readable=$(inside find /var/lib/pexa-client -perm /o=rwx)
[ -z "$readable" ] || fail "world-accessible state: $readable"

as_service() { inside runuser -u pexa-client -- "$@"; }

# ---- the operator PIN: set by root, checked by the hardened service ----
phase "operator PIN"
operator_verify() {
  inside curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d "{\"pin\":\"$1\"}" \
    http://127.0.0.1:8080/api/operator/verify
}
check_eq "no PIN yet: the word alone opens setup" "$(operator_verify 0000)" 200
printf '2468\n' | inside pexa-client-operator-pin set >/dev/null || fail "pexa-client-operator-pin set"
check_eq "PIN file" "$(inside stat -c '%a %U %G' /etc/pexa-client/operator-pin)" "640 root pexa-client"
inside grep -q 2468 /etc/pexa-client/operator-pin && fail "the PIN is stored in the clear"
check_eq "a wrong PIN" "$(operator_verify 1357)" 401
check_eq "the right PIN" "$(operator_verify 2468)" 200
inside pexa-client-operator-pin remove >/dev/null || fail "pexa-client-operator-pin remove"
check_eq "no PIN after its removal" "$(operator_verify 0000)" 200

# ---- polkit: what the service's user may do, and nothing more ----
phase "polkit"
inside systemctl start NetworkManager.service
# pkcheck asks polkit as systemd and NetworkManager do, for a process of the service's user.
inside runuser -u pexa-client -- sleep 600 &
subject=
for _ in $(seq 50); do
  subject=$(inside pgrep -u pexa-client -x sleep | head -1) && [ -n "$subject" ] && break
  sleep 0.1
done
may() { # ACTION [UNIT VERB]: yes or no
  local details=()
  [ $# -lt 2 ] || details=(--detail unit "$2" --detail verb "$3")
  if inside pkcheck --action-id "$1" --process "$subject" "${details[@]}" >/dev/null 2>&1; then echo yes; else echo no; fi
}
nm=org.freedesktop.NetworkManager
units=org.freedesktop.systemd1.manage-units
while read -r want action unit verb; do
  check_eq "polkit: $action $unit $verb" "$(may "$action" ${unit:+"$unit" "$verb"})" "$want"
done <<EOF_ROWS
yes $nm.network-control
yes $nm.settings.modify.system
yes $nm.wifi.scan
yes $nm.enable-disable-wifi
no $nm.wifi.share.open
no $nm.wifi.share.protected
no $nm.enable-disable-network
no $nm.settings.modify.hostname
no $nm.settings.modify.global-dns
no $nm.reload
yes $units pexa-client-update.service start
yes $units pexa-client-update-retry.service start
yes $units pexa-client-apt-refresh.service start
no $units pexa-client-update.service stop
no $units pexa-client-update.service restart
no $units pexa-client.service start
no $units pexa-client.service stop
no $units pexa-client-update-resume.service start
no $units NetworkManager.service start
no $units ssh.service start
EOF_ROWS
inside pkill -u pexa-client -x sleep || true
# The real path: systemctl as the service's user, through D-Bus, no password prompt.
as_service systemctl --no-ask-password start pexa-client-apt-refresh.service || fail "the service's user cannot refresh apt's index"
if as_service systemctl --no-ask-password restart pexa-client.service 2>/dev/null; then fail "the service's user may restart the service"; fi
# Another account gets none of it.
inside useradd -m admin
if inside runuser -u admin -- systemctl --no-ask-password start pexa-client-update.service 2>/dev/null; then
  fail "another user may start the update"
fi

inside systemd-analyze security pexa-client.service > "$container_work/security.txt" 2>&1 || true
echo "systemd-analyze security: $(tail -1 "$container_work/security.txt")"
exposure=$(sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$container_work/security.txt")
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.5) }' || fail "installed service's exposure [$exposure] above 3.5"

# ---- an update through the program's routes ----
phase "update"
kiosk_repo_add "$src/build/bin/pexa-client" "$next"
check=$(inside curl -s --max-time 120 http://127.0.0.1:8080/api/update/check)
echo "$check" | grep -q "\"latestVersion\":\"$next\"" || fail "update check does not list $next: $check"
echo "$check" | grep -q '"updateAvailable":true' || fail "update check: $check"
if inside journalctl -q -u pexa-client.service -o cat | grep -q 'apt-get update returned non-zero'; then
  fail "the service cannot refresh apt's index: $(inside journalctl -q -u pexa-client.service -o cat | grep 'apt-get update')"
fi
since=$(date +%s)
apply_start=$(date +%s%N)
apply=$(inside curl -s -w ' %{http_code}' -X POST --max-time 30 http://127.0.0.1:8080/api/update/apply) \
  || fail "the apply request got no answer"
echo "update/apply answered in $((($(date +%s%N) - apply_start) / 1000000)) ms: $apply"
check_eq "apply reply" "$apply" "{\"newVersion\":\"$next\",\"success\":true} 200"
new_instance=$(wait_new_instance 120 "$instance") || fail "the program does not come back after the update"
wait_unit_done 300 pexa-client-update.service || fail "the update unit does not finish"
check_eq "update unit result" "$(inside systemctl show -p Result --value pexa-client-update.service)" success
check_eq "updated version" "$(installed_field Version)" "$next"
sleep 3
check_eq "program starts during the update" "$(starts_since "$since")" 1
check_eq "still the same run" "$(health_instance)" "$new_instance"
ls "$container_dir/var/lib/pexa-client-update/kept/pexa-client_${next}_"*.deb >/dev/null 2>&1 \
  || fail "the good version's package is not kept for the next update"
instance=$new_instance
check=$(inside curl -s --max-time 120 http://127.0.0.1:8080/api/update/check)
echo "$check" | grep -q "\"lastUpdate\":{[^}]*\"result\":\"installed\"" || fail "update check: no installed update recorded: $check"
echo "$check" | grep -q "\"version\":\"$next\"" || fail "update check: the recorded update is not $next: $check"

# ---- the program's watchdog: a stopped program, and one whose requests get no thread ----
phase "program watchdog"
watchdog_row() { # NAME: the program is stopped by the caller; prints the seconds until a new run answers
  local before=$1 start=$2 now
  now=$(wait_new_instance 90 "$before") || { fail "$3: no new run answers"; return; }
  echo "$3: a new run answered $((SECONDS - start)) s later"
  [ $((SECONDS - start)) -le 40 ] || fail "$3: restarted after $((SECONDS - start)) s (watchdog 30 s + 10 s)"
  instance=$now
}
since=$(date +%s)
start=$SECONDS
inside sh -c "kill -STOP $(main_pid)"
watchdog_row "$instance" "$start" "SIGSTOP"
inside journalctl -q -u pexa-client.service --since "@$since" -o cat | grep -qi 'watchdog timeout' \
  || fail "the journal does not name the watchdog"
inside journalctl -q -u pexa-client.service --since "@$since" -o cat \
  | grep -q "Warning: the previous run stopped answering and the service manager's watchdog restarted it" \
  || fail "the new run does not log the watchdog's restart"
inside curl -s http://127.0.0.1:8080/api/diagnostics | grep -q '"watchdogRestartAt":"20' \
  || fail "the status screen does not show the watchdog's restart: $(inside curl -s http://127.0.0.1:8080/api/diagnostics)"
# No thread for a new request: as stuck as a pool whose threads all hang.
# (The container has no pids controller for TasksMax: the run's own process limit does it, and the
# next run starts with the unit's.)
stuck_pid=$(main_pid)
threads=$(inside ps -L -u pexa-client -o lwp= | wc -l)
start=$SECONDS
# As its own user: root in the container may not set another user's limits.
as_service prlimit --pid "$stuck_pid" --nproc="$threads:$threads"
watchdog_row "$instance" "$start" "no thread for requests"

# ---- the screen session: the real Chromium, in the kiosk's account's session only ----
phase "screen session"
# A display manager's X server: only holders of its cookie may connect.
# The cookie is made inside the kiosk, by its shell.
# shellcheck disable=SC2016
inside sh -c 'umask 077 && xauth -q -f /root/display-cookie add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d " \n")" 2>/dev/null'
inside systemd-run -q --unit=test-xserver Xvfb :0 -auth /root/display-cookie -noreset -nolisten tcp -screen 0 1080x1920x24
inside useradd -m kiosk
for user in kiosk admin; do inside install -o "$user" -m 0600 /root/display-cookie "/home/$user/.Xauthority"; done
wait_for() { local deadline=$((SECONDS + $1)); shift; until "$@" >/dev/null 2>&1; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.3; done; }
as_user_x() { local user=$1; shift; inside runuser -u "$user" -- env DISPLAY=:0 XAUTHORITY="/home/$user/.Xauthority" "$@"; }
wait_for 20 as_user_x kiosk xrandr --query || fail "the X server does not start"
rotation=$(inside curl -s http://127.0.0.1:8080/api/display/rotation)
echo "$rotation" | grep -q '"name":"unknown"' || fail "the service reached the display before the session allowed it: $rotation"

# Runs the package's session entries as a session of USER would.
session_entries() {
  local user=$1 entry command n=0
  for entry in "$container_dir"/etc/xdg/autostart/pexa-*.desktop; do
    n=$((n + 1))
    command=$(sed -n 's/^Exec=//p' "$entry")
    # shellcheck disable=SC2086
    inside systemd-run -q --unit="session-$user-$n" --uid="$user" --setenv=DISPLAY=:0 \
      --setenv=XAUTHORITY="/home/$user/.Xauthority" --setenv=HOME="/home/$user" $command
  done
}
# The browser the screen launcher started leads a session of its own; what is left of a killed
# browser (its renderers, its zygote) does not, and is not taken for a new one.
browser_pid() { inside ps -u kiosk -o pid=,sid=,comm= | awk '$1 == $2 && $3 == "chromium" { print $1; exit }'; }
renderers() { inside ps -u kiosk -o pid=,args= | awk '$3 == "--type=renderer" { printf "%s ", $1 }'; }
has_renderer() { [ -n "$(renderers)" ]; }
# An administrator's maintenance session: no grant for the service's user, no kiosk browser.
session_entries admin
sleep 3
if as_user_x admin xhost | grep -q 'SI:localuser:pexa-client'; then fail "another user's session let the service's user in"; fi
if inside pgrep -u admin chromium >/dev/null; then fail "the kiosk browser started in another user's session"; fi

# The program is down when the kiosk's session starts: the browser must wait for it.
inside systemctl stop pexa-client.service
session_entries kiosk
sleep 4
[ -z "$(browser_pid)" ] || fail "the browser opened before the program answered"
inside systemctl start pexa-client.service
has_browser() { [ -n "$(browser_pid)" ]; }
wait_for 60 has_browser || true
browser=$(browser_pid)
[ -n "$browser" ] || fail "the browser did not open once the program answered"
cmdline=$(inside cat "/proc/$browser/cmdline" 2>/dev/null | tr '\0' ' ')
echo "browser: $cmdline"
# (Debian's wrapper adds switches of its own, in front of the page.)
case $cmdline in *" --kiosk "*) ;; *) fail "browser call without --kiosk: $cmdline" ;; esac
case $cmdline in *" http://localhost:8080/ "*) ;; *) fail "browser call without the page: $cmdline" ;; esac
instance=$(wait_new_instance 30 "") || fail "the program does not answer after its start"
silence() { inside curl -s --max-time 3 http://127.0.0.1:8080/api/screen/alive | sed -n 's/.*"silentSeconds":\([0-9]*\).*/\1/p'; }
page_alive() { local quiet; quiet=$(silence); [ -n "$quiet" ] && [ "$quiet" -le 6 ]; }
# The page speaks every 5 s: 8 s of silence is a missed sign of life.
page_silent() { local quiet; quiet=$(silence); [ -n "$quiet" ] && [ "$quiet" -ge 8 ]; }
# Just after the program's start its silence is short whether or not a page exists: wait for one.
wait_for 90 has_renderer || fail "the browser shows no page"
wait_for 60 page_alive || fail "the page does not say it is alive: silent for $(silence) s"
if inside journalctl -q -u pexa-client.service -o cat | grep -q '/api/screen/alive'; then fail "the page's sign of life is in the access log"; fi
rotation=$(inside curl -s http://127.0.0.1:8080/api/display/rotation)
check_eq "rotation" "$rotation" '{"name":"screen","currentRotation":"normal"}'

# ---- the screen's watchdog: a crashed renderer, a frozen tab, a browser that ends ----
phase "screen watchdog"
# Waits for a browser other than $1, then for its page to say it is alive, after what the caller
# did to the old one at $2; prints both delays in seconds.
screen_back() {
  local old=$1 start=$2 deadline=$(($2 + 90)) now restarted='' quiet=''
  while [ $SECONDS -lt $deadline ]; do
    now=$(browser_pid)
    quiet=$(silence)
    if [ -n "$now" ] && [ "$now" != "$old" ]; then
      [ -n "$restarted" ] || restarted=$((SECONDS - start))
      if [ "$quiet" -le 2 ] 2>/dev/null; then
        echo "$restarted $((SECONDS - start))"
        return 0
      fi
    fi
    sleep 0.5
  done
  # What the screen was doing, for the failure's report.
  {
    echo "browser $old, now ${now:-none}, started again after ${restarted:-never} s, page silent for ${quiet:-?} s"
    inside journalctl -q -u 'session-kiosk-*' -o short-monotonic | tail -n 20
    inside ps -u kiosk -o pid=,pgid=,stat=,etimes=,args= | cut -c1-160
  } >&2
  return 1
}
for row in "renderer crash:KILL" "frozen tab:STOP" "browser killed:browser"; do
  name=${row%%:*} how=${row#*:}
  wait_for 60 has_renderer || fail "$name: the browser shows no page"
  wait_for 30 page_alive || fail "$name: the page was not alive before"
  old=$(browser_pid)
  start=$SECONDS
  if [ "$how" = browser ]; then
    inside kill -KILL "$old"
  else
    # A renderer started between the listing and the signal keeps the page alive: while the
    # browser is the same, signal its renderers again until the page falls silent.
    for attempt in 1 2 3; do
      targets=$(renderers)
      [ -n "$targets" ] || { fail "$name: no renderer found: $(inside ps -u kiosk -o pid=,args= | cut -c1-150)"; break; }
      start=$SECONDS
      # shellcheck disable=SC2086
      inside kill -"$how" $targets
      ! wait_for 15 page_silent || break
      [ "$(browser_pid)" = "$old" ] || break
      echo "$name: the page still speaks after SIG$how to its renderers ($targets, try $attempt):" \
        "$(inside ps -u kiosk -o pid=,etimes=,args= | cut -c1-100)" >&2
    done
  fi
  if took=$(screen_back "$old" "$start"); then
    read -r restarted back <<<"$took"
    echo "$name: the browser started again after $restarted s, the start screen was back after $back s"
    # 30 s of silence, a 2 s poll and up to 5 s for the old browser to go. A kiosk's Chromium then
    # shows the page within a few seconds; on a loaded test machine its cold start alone takes up to
    # 15 s, so the page's bound here is wider than the kiosk's 45 s.
    [ "$restarted" -le 40 ] || fail "$name: the browser started again after $restarted s (40 s allowed)"
    [ "$back" -le 60 ] || fail "$name: the start screen came back after $back s"
  else
    fail "$name: the screen did not come back within 90 s"
  fi
done

# ---- WiFi: NetworkManager lets the service user change the system's connections ----
phase "network permissions"
wait_for 30 inside nmcli -t general status || fail "NetworkManager does not start"
permissions=$(as_service nmcli -t general permissions)
# NetworkManager's answer for one permission (yes, no, auth), compared whole.
permission_value() { awk -F: -v p="org.freedesktop.NetworkManager.$1" '$1 == p { gsub(/[^a-z]/, "", $2); print $2 }' <<<"$permissions"; }
for permission in network-control settings.modify.system enable-disable-wifi wifi.scan; do
  [ "$(permission_value "$permission")" = yes ] \
    || fail "$permission is not granted to the service user: $(grep -F "$permission" <<<"$permissions" | cat -A)"
done
for permission in enable-disable-network settings.modify.hostname settings.modify.global-dns wifi.share.open; do
  [ "$(permission_value "$permission")" != yes ] || fail "$permission is granted to the service user"
done
# ... and to nobody else without a session.
others=$(inside runuser -u kiosk -- nmcli -t general permissions)
if echo "$others" | grep -qx 'org.freedesktop.NetworkManager.settings.modify.system:yes'; then
  fail "another user without a session may change the system's connections"
fi
# The program's own calls, from inside its sandbox: nmcli (D-Bus), netstat, the CUPS tools.
for route in /api/network/wifi/known /api/network/interfaces /api/network/status /api/diagnostics; do
  check_eq "GET $route from the sandbox" "$(inside curl -s -o /dev/null -w '%{http_code}' --max-time 60 "http://127.0.0.1:8080$route")" 200
done
# A serial receipt printer (a FIFO in the dialout group stands in for /dev/ttyUSB0) prints from
# the sandbox.
inside mkfifo -m 0660 /dev/ttyUSB0
inside chgrp dialout /dev/ttyUSB0
inside systemd-run -q --unit=test-serial-printer sh -c 'exec cat /dev/ttyUSB0 > /root/serial-printer.out'
printout=$(inside curl -s -w ' %{http_code}' -X POST --max-time 60 \
  'http://127.0.0.1:8080/api/printers/network-info-specific?printer=/dev/ttyUSB0')
case $printout in *" 200") ;; *) fail "printing from the sandbox: $printout" ;; esac
sleep 1
tail -c 3 "$container_dir/root/serial-printer.out" 2>/dev/null | od -An -tx1 | grep -q '1d 56 01' \
  || fail "the receipt did not reach the printer whole ($(stat -c %s "$container_dir/root/serial-printer.out" 2>&1) bytes)"
inside systemctl stop test-serial-printer.service 2>/dev/null || true
if inside journalctl -q -u pexa-client.service -o cat | grep -qi 'operation not permitted\|bad system call'; then
  fail "the sandbox refused the program something: $(inside journalctl -q -u pexa-client.service -o cat | grep -i 'operation not permitted\|bad system call' | head -3)"
fi

# ---- restarts: a factory reset and a kill ----
phase "restarts"
reset=$(inside curl -s -X POST --max-time 30 http://127.0.0.1:8080/api/reset)
echo "$reset" | grep -q '"success":true' || fail "reset: $reset"
instance=$(wait_new_instance 30 "$instance") || fail "the program does not come back after a factory reset"
inside sh -c "kill -KILL $(main_pid)"
instance=$(wait_new_instance 30 "$instance") || fail "the program does not come back after kill -9"

# ---- remove keeps the state, purge deletes it ----
phase "remove and purge"
inside apt-get remove -y -qq pexa-client >/dev/null 2>&1 || fail "apt-get remove"
[ -d "$container_dir/var/lib/pexa-client" ] || fail "remove deleted the state"
[ ! -e "$container_dir/usr/bin/pexa-client" ] || fail "remove left the program"
check_eq "service after remove" "$(inside systemctl is-active pexa-client.service)" inactive
inside apt-get purge -y -qq pexa-client >/dev/null 2>&1 || fail "apt-get purge"
[ ! -e "$container_dir/var/lib/pexa-client" ] || fail "purge left the state"
[ ! -e "$container_dir/var/lib/pexa-client-update" ] || fail "purge left the kept package"
[ ! -e "$container_dir/etc/default/pexa-client" ] || fail "purge left the kiosk account setting"

phase "shutdown"
container_stop || fail "the kiosk does not shut down"
check_eq "host" "$(host_state)" "$host_before"

phase "done"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; console: $container_work/console.log" >&2
  exit 1
fi
echo "install checks passed"
