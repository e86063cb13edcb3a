# shellcheck shell=bash
# A Debian 12 machine with the kiosk installed, under qemu with TCG, for the power-cut test;
# sourced after container.sh and roots.sh. Killing qemu is a power cut: the guest's page cache is lost, what the
# guest flushed stays in the disk image.
#   vm_image DEB      prints the cached folder with disk.img, vmlinuz and initrd.img for package DEB
#   vm_boot IMAGE N   boots a disk image (boot number N names its logs in $vm_logs) with the kernel
#                     $vm_kernel and $vm_initrd; the kiosk's API is http://127.0.0.1:$vm_port as
#                     its own screen sees it, and the guest reaches 127.0.0.1:$vm_admin_port of
#                     this machine as http://10.0.2.100:9090 and nothing else
#   vm_cut            cuts the power
# A busy host makes the guest's timer look broken to its kernel (a panic at boot): no_timer_check.
# A kernel that panics all the same ends qemu, so the boot counts as one that did not come back.
#   vm_report N       waits for boot N's report (powercut-check) and prints it
vm_here=$(dirname "${BASH_SOURCE[0]}")/vm
vm_cache=${PEXA_INSTALL_CACHE:-/var/cache/pexa-install-test}
vm_pid=
vm_port=${vm_port:-18080}
vm_admin_port=${vm_admin_port:-19090}
vm_logs=${vm_logs:-/tmp}

vm_image() {
  local deb=$1 depends root key dir
  mapfile -t depends < <(package_depends "$deb")
  root=$(PEXA_ROOT_KIND=vm PEXA_ROOT_INITRD_MODULES="virtio_pci virtio_blk ext4" "$vm_here/../debian-root" "${depends[@]}" linux-image-amd64 udev e2fsprogs sqlite3 jq socat)
  key=$( { echo "$root"; sha256sum "$deb" "$vm_here"/* "${BASH_SOURCE[0]}" | cut -c1-64; } | sha256sum | cut -c1-16)
  dir=$vm_cache/image-vm-$key
  # shellcheck disable=SC2154  # $container_dir is set by container_create
  if [ ! -f "$dir/complete" ]; then
    (
      exec 9>"$vm_cache/.lock-image-vm"
      flock 9
      [ ! -f "$dir/complete" ] || exit 0
      find "$vm_cache" -mindepth 1 -maxdepth 1 -type d -name 'image-vm-*' -exec rm -rf {} +
      mkdir -p "$dir"
      echo "vm: building $dir" >&2
      container_create "$root"
      trap 'container_destroy' EXIT
      vm_install "$deb" "$container_dir" >&2 || { echo "vm: the package does not install" >&2; exit 1; }
      cp "$container_dir"/boot/vmlinuz-* "$dir/vmlinuz"
      cp "$container_dir"/boot/initrd.img-* "$dir/initrd.img"
      mke2fs -q -t ext4 -L root -d "$container_dir" "$dir/disk.img" 2G >&2
      touch "$dir/complete"
    ) || return 1
  fi
  echo "$dir"
}

# Installs the package into the tree $2 and makes it a machine that boots on its own: its disk,
# a fixed address on qemu's user network, the kiosk enrolled at the admin stand-in, and the check
# that reports each boot.
vm_install() {
  local deb=$1 tree=$2 uid
  cp "$deb" "$tree/var/tmp/pexa-client.deb"
  local cgroup=pexa-vm-install.$$ status=0
  (nspawn_alone "$cgroup" -D "$tree" --private-network --pipe dpkg -i /var/tmp/pexa-client.deb) </dev/null || status=$?
  own_cgroup_remove "$cgroup"
  [ "$status" -eq 0 ] || return 1
  rm "$tree/var/tmp/pexa-client.deb"
  echo '/dev/vda / ext4 rw 0 1' > "$tree/etc/fstab"
  printf '127.0.0.1 localhost\n127.0.1.1 pexa-kiosk\n::1 localhost\n' > "$tree/etc/hosts"
  printf '[Match]\nName=en* eth*\n\n[Network]\nAddress=10.0.2.15/24\nGateway=10.0.2.2\n' \
    > "$tree/etc/systemd/network/10-qemu.network"
  install -m 0755 "$vm_here/powercut-check" "$tree/usr/local/sbin/pexa-powercut-check"
  cat > "$tree/etc/systemd/system/pexa-powercut-check.service" <<'UNIT'
[Unit]
Description=Report the kiosk's state after a boot (power-cut test)
After=pexa-client.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/pexa-powercut-check

[Install]
WantedBy=multi-user.target
UNIT
  # The API answers the kiosk's own screen only: the host's requests arrive as the screen's would.
  cat > "$tree/etc/systemd/system/pexa-powercut-screen.service" <<'UNIT'
[Unit]
Description=The host's requests to the kiosk's API, as from its own screen (power-cut test)

[Service]
ExecStart=/usr/bin/socat TCP-LISTEN:8081,fork,reuseaddr TCP:127.0.0.1:8080

[Install]
WantedBy=multi-user.target
UNIT
  systemctl --root="$tree" --quiet enable systemd-networkd.service pexa-powercut-check.service \
    pexa-powercut-screen.service
  systemctl --root="$tree" --quiet mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
    fstrim.timer getty@tty1.service systemd-networkd-wait-online.service
  uid=$(awk -F: '$1 == "pexa-client" { print $3 ":" $4 }' "$tree/etc/passwd")
  mkdir -p "$tree/var/lib/pexa-client/resources"
  printf '{\n  "apiKey": "sim-demo-key",\n  "siteId": "demo-site",\n  "baseUrl": "http://10.0.2.100:9090",\n  "kioskType": "order",\n  "kioskNumber": 1\n}' \
    > "$tree/var/lib/pexa-client/resources/config.json"
  chmod 0750 "$tree/var/lib/pexa-client" "$tree/var/lib/pexa-client/resources"
  chmod 0600 "$tree/var/lib/pexa-client/resources/config.json"
  chown -R "$uid" "$tree/var/lib/pexa-client"
}

# shellcheck disable=SC2154  # $vm_kernel and $vm_initrd are the caller's (see above)
vm_boot() {
  local image=$1 n=$2
  # The emulated machine's pace is the test's, and this is the longest test of `make test`: it goes
  # before the tests beside it, which have slack (as root; otherwise at the usual priority).
  nice -n -10 qemu-system-x86_64 -accel tcg -m 1024 -display none -monitor none -no-reboot \
    -kernel "$vm_kernel" -initrd "$vm_initrd" \
    -append "root=/dev/vda rw console=ttyS0 loglevel=4 systemd.show_status=0 no_timer_check panic=5" \
    -drive "file=$image,format=raw,if=virtio" \
    -serial "file:$vm_logs/console-$n.log" -serial "file:$vm_logs/report-$n.log" \
    -nic "user,restrict=on,hostfwd=tcp:127.0.0.1:$vm_port-10.0.2.15:8081,guestfwd=tcp:10.0.2.100:9090-cmd:$vm_here/relay $vm_admin_port" \
    </dev/null >"$vm_logs/qemu-$n.log" 2>&1 &
  vm_pid=$!
}

vm_cut() {
  [ -n "$vm_pid" ] || return 0
  kill -KILL "$vm_pid" 2>/dev/null || true
  wait "$vm_pid" 2>/dev/null || true
  vm_pid=
}

# Boot N's report, once complete, within $2 seconds (empty when the boot never got that far).
vm_report() {
  local file=$vm_logs/report-$1.log deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if grep -q '^END' "$file" 2>/dev/null; then tr -d '\r' < "$file"; return 0; fi
    kill -0 "$vm_pid" 2>/dev/null || break
    sleep 1
  done
  return 1
}
