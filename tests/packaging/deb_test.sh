#!/usr/bin/env bash
# Builds the Debian package from a built program and checks it: control fields, file list, unit
# files (systemd-analyze verify, and the service's exposure), lintian, and an install and removal
# with dpkg in a scratch root; and that `make package` rebuilds its package only when an input
# changed. Nothing is installed on this machine and nothing is started.
#   tests/packaging/deb_test.sh BINARY [VERSION]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
binary=$1 version=${2:-0.3.20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }

deb=$("$src/packaging/build-deb" "$binary" "$version" "$work/out")
arch=$(dpkg --print-architecture)
check_eq "package file" "$(basename "$deb")" "pexa-client_${version}_${arch}.deb"

# A development build has no package version.
if "$src/packaging/build-deb" "$binary" dev "$work/dev" >/dev/null 2>&1; then fail "a dev build was packaged"; fi

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
check_eq Package "$(field Package)" pexa-client
check_eq Version "$(field Version)" "$version"
check_eq Architecture "$(field Architecture)" "$arch"
for dep in libc6 libcurl4 libsqlite3-0 libsystemd0 systemd polkitd apt curl dpkg-repack fonts-dejavu-core fonts-liberation \
  fonts-noto-color-emoji; do
  field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" || fail "Depends lacks $dep: $(field Depends)"
done
if field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx sudo; then fail "the package still needs sudo"; fi
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Installed-Size)" -gt 0 ] || fail "no Installed-Size"

# ---- file list, owners and modes ----
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's#\./#/#' | LC_ALL=C sort -k3)
expected="-rw-r--r-- root/root /etc/xdg/autostart/pexa-kiosk-screen.desktop
-rw-r--r-- root/root /etc/xdg/autostart/pexa-kiosk-x-access.desktop
-rwxr-xr-x root/root /usr/lib/pexa-client/kiosk-screen
-rwxr-xr-x root/root /usr/lib/pexa-client/kiosk-x-access
-rwxr-xr-x root/root /usr/lib/pexa-client/update
-rw-r--r-- root/root /usr/share/polkit-1/rules.d/pexa-client.rules
-rw-r--r-- root/root /lib/systemd/system/pexa-client-apt-refresh.service
-rw-r--r-- root/root /lib/systemd/system/pexa-client-update-resume.service
-rw-r--r-- root/root /lib/systemd/system/pexa-client-update-retry.service
-rw-r--r-- root/root /lib/systemd/system/pexa-client-update.service
-rw-r--r-- root/root /lib/systemd/system/pexa-client.service
-rwxr-xr-x root/root /usr/bin/pexa-client
-rwxr-xr-x root/root /usr/bin/pexa-client-operator-pin
-rw-r--r-- root/root /usr/lib/sysusers.d/pexa-client.conf
-rw-r--r-- root/root /usr/share/doc/pexa-client/changelog.gz
-rw-r--r-- root/root /usr/share/doc/pexa-client/copyright
-rw-r--r-- root/root /usr/share/man/man1/pexa-client.1.gz"
check_eq "files" "$(echo "$listing" | grep -v '^d' | LC_ALL=C sort -k3)" "$(echo "$expected" | LC_ALL=C sort -k3)"
check_eq "conffiles" "$(dpkg-deb -I "$deb" conffiles)" "/etc/xdg/autostart/pexa-kiosk-screen.desktop
/etc/xdg/autostart/pexa-kiosk-x-access.desktop"

extract=$work/extract
dpkg-deb -x "$deb" "$extract"

# ---- the units ----
unit=$extract/lib/systemd/system/pexa-client.service
grep -qx 'ExecStart=/usr/bin/pexa-client' "$unit" || fail "service does not run the program"
grep -qx 'WorkingDirectory=/var/lib/pexa-client' "$unit" || fail "service working directory"
grep -qx 'User=pexa-client' "$unit" || fail "service user"
grep -qx 'Restart=always' "$unit" || fail "service is not restarted whenever it exits"
grep -qx 'After=network-online.target' "$unit" || fail "service does not start after the network"
grep -qx 'SupplementaryGroups=lp dialout' "$unit" || fail "service cannot open USB and serial receipt printers"
grep -qx 'StateDirectoryMode=0750' "$unit" || fail "state directory readable by every account"
grep -qx 'UMask=0027' "$unit" || fail "service creates world-readable files"
grep -q '^MemoryMax=' "$unit" && grep -q '^TasksMax=' "$unit" || fail "service has no memory or task limit"
grep -q '^LogRateLimitIntervalSec=' "$unit" && grep -q '^LogRateLimitBurst=' "$unit" ||
  fail "service has no bound on its log rate"
# No privilege to gain: the service starts its root units through polkit, not sudo.
for option in NoNewPrivileges=yes CapabilityBoundingSet= ProtectSystem=strict SystemCallFilter=@system-service \
  SystemCallArchitectures=native RestrictNamespaces=yes ProtectKernelTunables=yes ProtectKernelModules=yes \
  ProtectKernelLogs=yes ProtectClock=yes ProtectHostname=yes LockPersonality=yes RestrictSUIDSGID=yes \
  Type=notify WatchdogSec=30s TimeoutStopSec=25s; do
  grep -qx "$option" "$unit" || fail "service lacks $option"
done
# The exposure systemd rates the unit at (the booted install test reports the installed one).
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security (offline): $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.5) }' || fail "service exposure [$exposure] above 3.5"
update_unit=$extract/lib/systemd/system/pexa-client-update.service
# "systemctl start" of a oneshot unit returns only when it has finished: the program asking for the
# update would be restarted before it could answer.
grep -qx 'Type=exec' "$update_unit" || fail "update unit is not Type=exec"
if grep -q '^ExecStartPost=' "$update_unit"; then fail "update unit restarts the service a second time"; fi
grep -qx 'ExecStart=/usr/lib/pexa-client/update' "$update_unit" || fail "update unit does not run the update script"
grep -q '^RuntimeMaxSec=' "$update_unit" || fail "update unit has no time-out"
refresh_unit=$extract/lib/systemd/system/pexa-client-apt-refresh.service
grep -qx 'Type=oneshot' "$refresh_unit" && grep -qx 'ExecStart=/usr/bin/apt-get update -qq' "$refresh_unit" \
  || fail "apt refresh unit"
grep -q 'apt-get install .*"pexa-client=$candidate"' "$extract/usr/lib/pexa-client/update" \
  || fail "update script does not upgrade the package"
bash -n "$extract/usr/lib/pexa-client/update" || fail "update script does not parse"
resume_unit=$extract/lib/systemd/system/pexa-client-update-resume.service
grep -q '^ExecStart=.*/var/lib/pexa-client-update/update-script --resume' "$resume_unit" \
  || fail "resume unit does not run the copy of the script that started the update"
grep -qx 'ExecStart=/usr/lib/pexa-client/update --retry' "$extract/lib/systemd/system/pexa-client-update-retry.service" \
  || fail "retry unit does not retry"
grep -qx 'ConditionPathExists=/var/lib/pexa-client-update/in-progress' "$resume_unit" \
  || fail "resume unit runs at every boot"
sh -n "$extract/usr/lib/pexa-client/kiosk-screen" || fail "screen launcher does not parse"

# ---- the session entries ----
autostart=$extract/etc/xdg/autostart
grep -qx 'Exec=/usr/lib/pexa-client/kiosk-screen' "$autostart/pexa-kiosk-screen.desktop" || fail "screen entry"
grep -qx 'Exec=/usr/lib/pexa-client/kiosk-x-access' "$autostart/pexa-kiosk-x-access.desktop" || fail "display access entry"
grep -qx 'exec xhost +SI:localuser:pexa-client' "$extract/usr/lib/pexa-client/kiosk-x-access" || fail "display access grant"
# Every Chromium switch the launcher passes is one the installed Chromium knows: an unknown one is
# silently ignored.
if [ -x /usr/lib/chromium/chromium ]; then
  known=$work/chromium-strings
  strings -n 5 /usr/lib/chromium/chromium > "$known"
  switches=$(sed -n '/^ *\(setsid \)\{0,1\}chromium /,/"\$url"/p' "$extract/usr/lib/pexa-client/kiosk-screen" \
    | grep -o -- '--[a-z][a-z-]*' | sed 's/^--//' | sort -u)
  [ -n "$switches" ] || fail "screen launcher passes no switches"
  for switch in $switches; do
    grep -qxF -- "$switch" "$known" || fail "Chromium does not know --$switch"
  done
  for switch in kiosk no-first-run password-store hide-crash-restore-bubble disable-pinch overscroll-history-navigation; do
    echo "$switches" | grep -qx "$switch" || fail "screen launcher lacks --$switch"
  done
  if grep -qxF disable-session-crashed-bubble "$known"; then fail "the switch check cannot tell a removed switch"; fi
else
  fail "chromium is not installed (scripts/install-deps)"
fi
# Verified in a root of their own that has the targets and, as stand-ins, the programs they run;
# the manual page they name is looked up in the package.
vroot=$work/verify
cp -a "$extract" "$vroot"
mkdir -p "$vroot/usr/lib/systemd/system" "$vroot/bin"
cp -a /lib/systemd/system/*.target "$vroot/usr/lib/systemd/system/"
install -D -m 0755 /dev/null "$vroot/bin/sh"
install -D -m 0755 /dev/null "$vroot/usr/bin/apt-get"
verify=$(MANPATH="$vroot/usr/share/man" systemd-analyze verify --root="$vroot" /lib/systemd/system/pexa-client.service \
  /lib/systemd/system/pexa-client-update.service /lib/systemd/system/pexa-client-update-resume.service \
  /lib/systemd/system/pexa-client-update-retry.service /lib/systemd/system/pexa-client-apt-refresh.service 2>&1) \
  || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify reports: $verify"
# A broken unit must not pass the same check.
printf '[Service]\nExecStart=/usr/bin/missing-program\nRestart=sometimes\n' > "$vroot/lib/systemd/system/broken.service"
if [ -z "$(MANPATH="$vroot/usr/share/man" systemd-analyze verify --root="$vroot" /lib/systemd/system/broken.service 2>&1)" ]; then
  fail "systemd-analyze verify accepts a broken unit"
fi

# ---- the polkit rule: the rows themselves are checked on the booted Debian (tests/install) ----
rules=$extract/usr/share/polkit-1/rules.d/pexa-client.rules
[ ! -e "$extract/etc/sudoers.d/pexa-client" ] || fail "the package still ships a sudoers rule"
if grep -q 'org.freedesktop.NetworkManager."' "$rules"; then fail "polkit rule grants NetworkManager actions by prefix"; fi

# ---- lintian: no errors ----
if command -v lintian >/dev/null; then
  lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian: $lint"
  echo "$lint" | grep '^E:' && fail "lintian errors"
else
  fail "lintian is not installed (scripts/install-deps)"
fi

# ---- install and remove in a scratch root ----
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
host_passwd=$(md5sum < /etc/passwd)
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root "$@"; }
out=$(dpkg_root -i "$deb" 2>&1) || fail "install: $out"
check_eq "installed" "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' pexa-client)" \
  "install ok installed $version"
[ -x "$root/usr/bin/pexa-client" ] || fail "program not installed"
echo "$out" | grep -q 'no operator PIN is set' || fail "install does not say that no operator PIN is set: $out"
echo "$out" | grep -q 'sudo pexa-client-operator-pin set' || fail "install does not say how to set the PIN: $out"
# The PIN command, on the scratch root's file: only the hash is stored, and purge removes it.
pin_file=$root/etc/pexa-client/operator-pin
echo 2468 | PEXA_OPERATOR_PIN_FILE=$pin_file "$root/usr/bin/pexa-client-operator-pin" set >/dev/null \
  || fail "pexa-client-operator-pin set failed"
grep -q '^\$argon2id\$' "$pin_file" && ! grep -q 2468 "$pin_file" || fail "PIN file holds no hash: $(cat "$pin_file")"
PEXA_OPERATOR_PIN_FILE=$pin_file "$root/usr/bin/pexa-client-operator-pin" status | grep -q 'PIN is set' \
  || fail "pexa-client-operator-pin status does not see the PIN"
cmp -s "$root/lib/systemd/system/pexa-client.service" "$src/packaging/pexa-client.service" || fail "unit not installed"
grep -q '^pexa-client:x:[0-9]*:[0-9]*:Pexa kiosk controller:/var/lib/pexa-client:' "$root/etc/passwd" \
  || fail "system user not created in the scratch root: $(cat "$root/etc/passwd" 2>/dev/null)"
check_eq "host passwd untouched" "$(md5sum < /etc/passwd)" "$host_passwd"
mkdir -p "$root/var/lib/pexa-client/resources" && echo '{}' > "$root/var/lib/pexa-client/resources/config.json"

out=$(dpkg_root -r pexa-client 2>&1) || fail "remove: $out"
[ ! -e "$root/usr/bin/pexa-client" ] || fail "program left after removal"
[ ! -e "$root/lib/systemd/system/pexa-client.service" ] || fail "unit left after removal"
[ -e "$root/etc/xdg/autostart/pexa-kiosk-screen.desktop" ] || fail "conffile gone before purge"
[ -e "$root/etc/default/pexa-client" ] || fail "the kiosk account setting gone before purge"
[ -e "$root/var/lib/pexa-client/resources/config.json" ] || fail "state gone before purge"
out=$(dpkg_root -P pexa-client 2>&1) || fail "purge: $out"
[ ! -e "$root/etc/xdg/autostart/pexa-kiosk-screen.desktop" ] || fail "conffile left after purge"
[ ! -e "$root/etc/default/pexa-client" ] || fail "the kiosk account setting left after purge"
[ ! -e "$root/var/lib/pexa-client" ] || fail "state left after purge"
[ ! -e "$root/etc/pexa-client" ] || fail "operator PIN left after purge"
check_eq "purged" "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' pexa-client 2>/dev/null || true)" ""

# ---- `make package` keeps a package only while what went into it is unchanged ----
# lintian is a stand-in here that records its runs and fails when told to.
build=$work/build
mkdir -p "$build/bin" "$work/fake"
cp "$binary" "$build/bin/pexa-client"
cp "$(dirname "$binary")/pexa-client-operator-pin" "$build/bin/"
echo "PEXA_VERSION:STRING=$version" > "$build/CMakeCache.txt"
printf '#!/bin/sh
echo "$*" >> "%s/lint-runs"
[ ! -e "%s/lint-fails" ]
' "$work" "$work" > "$work/fake/lintian"
chmod +x "$work/fake/lintian"
release() { PATH=$work/fake:$PATH "$src/packaging/release-package" "$build" 2>&1 | tail -1; }
lint_runs() { wc -l < "$work/lint-runs" 2>/dev/null || echo 0; }
kept=$build/pexa-client_${version}_${arch}.deb
check_eq "package: first" "$(release)" "package: $kept"
check_eq "package: again" "$(release)" "package: $kept (built and checked before from the same files)"
check_eq "package: lintian runs" "$(lint_runs)" 1
echo >> "$build/bin/pexa-client-operator-pin"
touch "$work/lint-fails"
release >/dev/null || true
[ ! -e "$kept" ] || fail "a package lintian failed is kept"
rm "$work/lint-fails"
check_eq "package: after a failed check" "$(release)" "package: $kept"
check_eq "package: lintian runs after the changes" "$(lint_runs)" 3

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $deb"
