#!/usr/bin/env bash
# The installed kiosk: boots a minimal Debian 12 under systemd-nspawn (private network, so nothing
# inside reaches beyond this machine), installs the release build's package from a local apt
# repository with apt, and checks what a kiosk needs from its installation: the service and its
# sandbox, sudo, an update through the program's own routes, the screen session, WiFi permissions,
# restarts, removal and purge. The host is left as it was.
#   tests/install/install_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
here=$src/tests/install
source "$here/container.sh"

# ---- the release build and its package (what `make package` ships), and a higher version ----
phase "release build and package"
package_log=$(mktemp)
make -C "$src" --no-print-directory package >"$package_log" 2>&1 \
  || { tail -30 "$package_log" >&2; echo "FAIL: make package" >&2; exit 1; }
rm -f "$package_log"
version=$(sed -n 's/^PEXA_VERSION:[A-Z]*=//p' "$src/build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$src/build/pexa-client_${version}_${arch}.deb
[ -f "$deb" ] || { echo "FAIL: make package wrote no $deb" >&2; exit 1; }
next=${version}+1

host_state() {
  md5sum /etc/passwd /etc/group /var/lib/dpkg/status 2>&1
  ls -la /etc/sudoers.d /etc/systemd/system /etc/xdg/autostart /usr/lib/pexa-client /var/lib/pexa-client 2>&1 || true
}
host_before=$(host_state)

# ---- the root: the package's dependencies and the tools the checks use ----
phase "Debian 12 root"
root=$(kiosk_root "$deb")
container_create "$root"
trap 'container_destroy' EXIT
kiosk_repo_init
repo=$kiosk_repo
cp "$deb" "$repo/"
kiosk_repo_publish
# The screen session's browser: records what it was asked to show and what that page answered.
install -m 0755 /dev/stdin "$container_dir/usr/local/bin/chromium" <<'EOF'
#!/bin/sh
for url; do :; done
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url")
echo "$code $*" >> "$HOME/chromium.log"
exec sleep infinity
EOF

phase "boot"
container_boot

# ---- install ----
phase "install"
inside apt-get update -qq >/dev/null || fail "apt-get update inside the kiosk"
out=$(inside apt-get install -y -qq pexa-client 2>&1) || fail "apt-get install: $out"
check_eq "installed version" "$(inside dpkg-query -W -f='${Version}' pexa-client)" "$version"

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

# sudo: exactly the two commands, also from inside the service's sandbox (the check route below
# refreshes the index through it).
as_service() { inside runuser -u pexa-client -- "$@"; }
as_service sudo -n /usr/bin/apt-get update -qq || fail "sudo refuses apt-get update"
as_service sudo -n -l /usr/bin/systemctl start pexa-client-update.service >/dev/null \
  || fail "sudo refuses starting the update unit"
for refused in "/usr/bin/apt-get install -y pexa-client" "/usr/bin/systemctl stop pexa-client.service" \
  "/usr/bin/systemctl start pexa-client-update.service now" /bin/sh "/usr/bin/apt-get update"; do
  # shellcheck disable=SC2086
  if as_service sudo -n -l $refused >/dev/null 2>&1; then fail "sudo allows: $refused"; fi
done

inside systemd-analyze security pexa-client.service > "$container_work/security.txt" 2>&1 || true
echo "systemd-analyze security: $(tail -1 "$container_work/security.txt")"

# ---- an update through the program's routes ----
phase "update"
"$src/packaging/build-deb" "$src/build/bin/pexa-client" "$next" "$repo" >/dev/null
kiosk_repo_publish
check=$(inside curl -s --max-time 120 http://127.0.0.1:8080/api/update/check)
echo "$check" | grep -q "\"latestVersion\":\"$next\"" || fail "update check does not list $next: $check"
echo "$check" | grep -q '"updateAvailable":true' || fail "update check: $check"
if inside journalctl -q -u pexa-client.service -o cat | grep -q 'apt-get update returned non-zero'; then
  fail "the service cannot refresh apt's index through sudo"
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
check_eq "updated version" "$(inside dpkg-query -W -f='${Version}' pexa-client)" "$next"
sleep 3
check_eq "program starts during the update" "$(starts_since "$since")" 1
check_eq "still the same run" "$(health_instance)" "$new_instance"
ls "$container_dir/var/lib/pexa-client-update/kept/pexa-client_${next}_"*.deb >/dev/null 2>&1 \
  || fail "the good version's package is not kept for the next update"
instance=$new_instance

# ---- the screen session ----
phase "screen session"
# A display manager's X server: only holders of its cookie may connect.
inside sh -c 'umask 077 && xauth -q -f /root/display-cookie add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d " \n")" 2>/dev/null'
inside systemd-run -q --unit=test-xserver Xvfb :0 -auth /root/display-cookie -noreset -nolisten tcp -screen 0 1080x1920x24
inside useradd -m kiosk
inside install -o kiosk -m 0600 /root/display-cookie /home/kiosk/.Xauthority
wait_for() { local deadline=$((SECONDS + $1)); shift; until "$@" >/dev/null 2>&1; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.3; done; }
as_kiosk_x() { inside runuser -u kiosk -- env DISPLAY=:0 XAUTHORITY=/home/kiosk/.Xauthority "$@"; }
wait_for 20 as_kiosk_x xrandr --query || fail "the X server does not start"
rotation=$(inside curl -s http://127.0.0.1:8080/api/display/rotation)
echo "$rotation" | grep -q '"name":"unknown"' || fail "the service reached the display before the session allowed it: $rotation"

# The program is down when the session starts: the browser must wait for it.
inside systemctl stop pexa-client.service
n=0
for entry in "$container_dir"/etc/xdg/autostart/pexa-*.desktop; do
  n=$((n + 1))
  command=$(sed -n 's/^Exec=//p' "$entry")
  # shellcheck disable=SC2086
  inside systemd-run -q --unit="session-entry-$n" --uid=kiosk --setenv=DISPLAY=:0 \
    --setenv=XAUTHORITY=/home/kiosk/.Xauthority --setenv=PATH=/usr/local/bin:/usr/bin:/bin $command
done
sleep 4
[ ! -e "$container_dir/home/kiosk/chromium.log" ] || fail "the browser opened before the program answered"
since=$(date +%s)
inside systemctl start pexa-client.service
wait_for 30 test -s "$container_dir/home/kiosk/chromium.log" || fail "the browser did not open once the program answered"
browser=$(cat "$container_dir/home/kiosk/chromium.log" 2>/dev/null)
echo "browser: $browser"
case $browser in "200 --kiosk "*" http://localhost:8080/") ;; *) fail "browser call: $browser" ;; esac
instance=$(wait_new_instance 30 "") || fail "the program does not answer after its start"
rotation=$(inside curl -s http://127.0.0.1:8080/api/display/rotation)
check_eq "rotation" "$rotation" '{"name":"screen","currentRotation":"normal"}'

# ---- WiFi: NetworkManager lets the service user change the system's connections ----
phase "network permissions"
inside systemctl start NetworkManager.service
wait_for 30 inside nmcli -t general status || fail "NetworkManager does not start"
permissions=$(as_service nmcli -t general permissions)
for permission in network-control settings.modify.system enable-disable-wifi; do
  echo "$permissions" | grep -qx "org.freedesktop.NetworkManager.$permission:yes" \
    || fail "$permission is not granted to the service user: $(echo "$permissions" | grep "$permission")"
done
# ... and to nobody else without a session.
others=$(inside runuser -u kiosk -- nmcli -t general permissions)
if echo "$others" | grep -qx 'org.freedesktop.NetworkManager.settings.modify.system:yes'; then
  fail "another user without a session may change the system's connections"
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

phase "shutdown"
container_stop || fail "the kiosk does not shut down"
check_eq "host" "$(host_state)" "$host_before"

phase "done"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; console: $container_work/console.log" >&2
  exit 1
fi
echo "install checks passed"
