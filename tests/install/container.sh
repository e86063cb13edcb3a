# shellcheck shell=bash
# A booted Debian 12 for the install tests, sourced by them after checks.sh.
#   container_create ROOT   an overlay over the cached ROOT (roots.sh); its tree is $container_dir
#   container_boot          boots it: systemd-nspawn with a private network, no machine registration,
#                           in a cgroup of its own
#   inside CMD...           runs CMD inside the booted system (all its namespaces), as root
#   container_stop          shuts it down cleanly (the overlay and its changes stay)
#   container_kill          cuts the power: its processes die at once, nothing is flushed
#   container_destroy       stops it if needed and removes the overlay
# The cached root is never written: every change lands in the overlay's upper layer, which keeps
# it across a shutdown and a new boot, as a disk would.

# systemd-nspawn --keep-unit, on a host without systemd, runs the container in "payload" below
# its own cgroup: containers side by side would share one tree, and a unit's cgroup would hold the
# same unit's processes of the other containers, which its systemd can neither see nor kill (its
# next start fails with 219/CGROUP). So each gets a cgroup of its own below the caller's, in the
# hierarchies that track units.
own_cgroup_dirs() {
  local controllers path dir
  while IFS=: read -r _ controllers path; do
    case $controllers in
      "") dir=/sys/fs/cgroup; [ -e "$dir/cgroup.controllers" ] || dir=/sys/fs/cgroup/unified ;;
      name=systemd) dir=/sys/fs/cgroup/systemd ;;
      *) continue ;;
    esac
    [ -d "$dir" ] && echo "$dir${path%/}/$1"
  done </proc/self/cgroup
}
# Replaces this subshell with systemd-nspawn ARGS (no machine registration) in the cgroup NAME of
# its own: call it in the background or in ( ).
nspawn_alone() {
  local dir
  for dir in $(own_cgroup_dirs "$1"); do
    { mkdir -p "$dir" && echo "$BASHPID" >"$dir/cgroup.procs"; } 2>/dev/null ||
      echo "container: no cgroup of its own at $dir" >&2
  done
  shift
  exec systemd-nspawn --quiet --register=no --keep-unit "$@"
}
# Removes the cgroups NAME once their processes are gone.
own_cgroup_remove() {
  local dir
  for dir in $(own_cgroup_dirs "$1"); do
    [ ! -d "$dir" ] || find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

container_create() {
  container_work=$(mktemp -d /var/tmp/pexa-install.XXXXXX)
  container_dir=$container_work/root
  mkdir -p "$container_work/upper" "$container_work/overlay-work" "$container_dir"
  mount -t overlay overlay \
    -o "lowerdir=$1,upperdir=$container_work/upper,workdir=$container_work/overlay-work" "$container_dir"
  container_nspawn=
  container_init=
}

container_boot() {
  nspawn_alone "${container_work##*/}" -D "$container_dir" --boot --private-network \
    >>"$container_work/console.log" 2>&1 </dev/null &
  container_nspawn=$!
  # The child of systemd-nspawn is the container's init once it runs systemd; before that it is
  # still setting up its namespaces. The boot is over at "running", or "degraded" when some
  # unrelated unit failed.
  local deadline=$((SECONDS + 120)) state=
  container_init=
  while :; do
    kill -0 "$container_nspawn" 2>/dev/null || { echo "container: systemd-nspawn ended" >&2; tail -20 "$container_work/console.log" >&2; return 1; }
    [ $SECONDS -lt $deadline ] || { echo "container: boot ended as [$state]" >&2; tail -20 "$container_work/console.log" >&2; return 1; }
    container_init=$(pgrep -P "$container_nspawn" | head -1 || true)
    if [ -n "$container_init" ] && [ "$(cat "/proc/$container_init/comm" 2>/dev/null)" = systemd ]; then
      state=$(timeout 10 nsenter -t "$container_init" -a -- systemctl is-system-running --wait 2>/dev/null || true)
      case $state in running | degraded) return 0 ;; esac
    fi
    sleep 0.2
  done
}

inside() {
  nsenter -t "$container_init" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root "$@"
}

container_stop() {
  [ -n "$container_nspawn" ] || return 0
  kill -TERM "$container_nspawn" 2>/dev/null || true
  local deadline=$((SECONDS + 60))
  while kill -0 "$container_nspawn" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$container_nspawn" 2>/dev/null || true
      wait "$container_nspawn" 2>/dev/null || true
      container_nspawn=
      return 1
    fi
    sleep 0.2
  done
  wait "$container_nspawn" 2>/dev/null || true
  container_nspawn=
}

container_kill() {
  [ -n "$container_nspawn" ] || return 0
  kill -KILL "$container_nspawn" 2>/dev/null || true
  # systemd-nspawn's child is the container's init; without its parent it would linger.
  [ -z "$container_init" ] || kill -KILL "$container_init" 2>/dev/null || true
  wait "$container_nspawn" 2>/dev/null || true
  local deadline=$((SECONDS + 30))
  while [ -n "$container_init" ] && kill -0 "$container_init" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  container_nspawn=
}

container_destroy() {
  container_stop || true
  if [ -n "${container_dir:-}" ] && mountpoint -q "$container_dir"; then
    umount "$container_dir" || umount -l "$container_dir"
  fi
  [ -z "${container_work:-}" ] || own_cgroup_remove "${container_work##*/}"
  if [ -n "${PEXA_INSTALL_KEEP:-}" ]; then
    echo "container: kept $container_work" >&2
  else
    [ -z "${container_work:-}" ] || rm -rf "$container_work"
  fi
}
