// System programs the kiosk runs, faked as small scripts first on its PATH: the display (xrandr,
// xinput), NetworkManager (nmcli), netstat, the photo printer's spooler (lpstat, lp), and the
// package manager and service manager of updates.
// Each records its arguments in calls.log; state lives in files beside them.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface Fakes {
  dir: string;
  path: string;
  calls: () => string[];
  /** An update is listed by apt until the fake update unit "installs" it. */
  offerUpdate: (version: string) => void;
  /** Deletes the fakes and their state. */
  remove: () => void;
}

function script(dir: string, name: string, body: string) {
  const file = join(dir, name);
  writeFileSync(file, `#!/bin/sh\nstate=${dir}\necho "${name} $*" >> "$state/calls.log"\n${body}\n`);
  chmodSync(file, 0o755);
}

export function makeFakes(): Fakes {
  const dir = mkdtempSync(join(tmpdir(), 'pexa-web-fakes-'));
  writeFileSync(join(dir, 'rotation'), 'normal');
  script(dir, 'xrandr', `
if [ "$1" = "--query" ]; then
  rot=$(cat "$state/rotation"); word=""; [ "$rot" = normal ] || word="$rot "
  echo "Screen 0: minimum 8 x 8, current 1080 x 1920, maximum 32767 x 32767"
  echo "HDMI-1 connected primary 1080x1920+0+0 \${word}(normal left inverted right x axis y axis) 527mm x 296mm"
  echo "   1080x1920     60.00*+"
  exit 0
fi
if [ "$1" = "--output" ] && [ "$3" = "--rotate" ]; then echo "$4" > "$state/rotation"; exit 0; fi
exit 1`);
  script(dir, 'xinput', 'exit 0');
  script(dir, 'netstat', `
echo "Kernel IP routing table"
echo "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface"
echo "0.0.0.0         192.0.2.254     0.0.0.0         UG        0 0          0 wlan0"`);
  // Joining a network brings "the internet": 8.8.8.8 on loopback, where the test listens on port 53.
  script(dir, 'nmcli', `
case "$*" in
  "-t -f SSID,SIGNAL,SECURITY,IN-USE dev wifi")
    if [ -f "$state/joined" ]; then echo "CafeNet:82:WPA2:*"; else echo "CafeNet:82:WPA2: "; fi
    echo "GuestNet:40:: "; exit 0 ;;
  "-t -f NAME,TYPE,AUTOCONNECT connection show")
    echo "Office:802-11-wireless:yes"; [ -f "$state/joined" ] && echo "CafeNet:802-11-wireless:yes"; exit 0 ;;
  "device wifi connect "*)
    touch "$state/joined"; ip addr add 8.8.8.8/32 dev lo 2>/dev/null; echo "Device 'wlan0' successfully activated."; exit 0 ;;
  "connection delete "*) echo "Connection '$3' successfully deleted."; exit 0 ;;
esac
exit 1`);
  // The photo printer's spooler. This machine's CUPS queue belongs to the tests that hold its lock
  // (tests/support/cups_queue.h): a journey's orders printing there would overwrite their output.
  script(dir, 'lpstat', `
case "$1" in
  -a) echo "$2 accepting requests since Thu 01 Jan 2026 00:00:00 UTC" ;;
  -o | -W) ;;
  *) echo "printer CitizenCX02 is idle.  enabled since Thu 01 Jan 2026 00:00:00 UTC" ;;
esac
exit 0`);
  script(dir, 'lp', 'echo "request id is CitizenCX02-1 (1 file(s))"');
  script(dir, 'apt-get', 'exit 0');
  script(dir, 'apt', `
echo "Listing..."
if [ -f "$state/offered" ] && [ ! -f "$state/installed" ]; then
  echo "pexa-client/stable $(cat "$state/offered") amd64 [upgradable from: 0.3.20]"
fi
exit 0`);
  // The program reaches root only by starting its units through systemd (no sudo). The update unit
  // installs the package, which takes a few seconds while the old program still answers, and then
  // restarts the program (the test's supervisor starts it again).
  script(dir, 'systemctl', `
case "$*" in
  "--no-ask-password start pexa-client-apt-refresh.service") exit 0 ;;
  "--no-ask-password start pexa-client-update.service") ;;
  *) exit 1 ;;
esac
touch "$state/installed"
parent=$PPID
(sleep 3; kill "$parent") >/dev/null 2>&1 &
exit 0`);
  return {
    dir,
    path: `${dir}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    calls: () => (existsSync(join(dir, 'calls.log')) ? readFileSync(join(dir, 'calls.log'), 'utf8').trim().split('\n') : []),
    offerUpdate: (version) => writeFileSync(join(dir, 'offered'), version),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
