# shellcheck shell=bash
# The kiosk's packages and the apt repository it takes them from, sourced by the install tests
# after container.sh.
#   release_package        builds the release program and its package as `make package` does (one
#                          test at a time; the first builds and checks the package, the others find
#                          it unchanged); sets $release_version and $release_deb
#   kiosk_repo_init        a local apt repository at /srv/repo in the container ($kiosk_repo), the
#                          kiosk's only apt source (the private network reaches no other), and a
#                          host name the kiosk can resolve
#   kiosk_repo_add BINARY VERSION   packages BINARY as VERSION into the repository and publishes it
#   kiosk_repo_publish     publishes what the repository holds
install_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

release_package() {
  local log
  log=$(mktemp /var/tmp/pexa-package.XXXXXX)
  # The install tests run side by side and share the release build: one builds it at a time.
  mkdir -p "$install_src/build"
  if ! flock "$install_src/build/.package.lock" make -C "$install_src" --no-print-directory package >"$log" 2>&1; then
    tail -30 "$log" >&2
    rm -f "$log"
    echo "FAIL: make package" >&2
    return 1
  fi
  rm -f "$log"
  release_version=$(sed -n 's/^PEXA_VERSION:[A-Z]*=//p' "$install_src/build/CMakeCache.txt")
  release_deb=$install_src/build/pexa-client_${release_version}_$(dpkg --print-architecture).deb
  [ -f "$release_deb" ] || { echo "FAIL: make package wrote no $release_deb" >&2; return 1; }
}

# shellcheck disable=SC2154  # $container_dir is set by container_create
kiosk_repo_init() {
  kiosk_repo=$container_dir/srv/repo
  mkdir -p "$kiosk_repo"
  rm -f "$container_dir/etc/apt/sources.list" "$container_dir"/etc/apt/sources.list.d/*
  echo 'deb [trusted=yes] file:/srv/repo ./' > "$container_dir/etc/apt/sources.list.d/pexa.list"
  printf '127.0.0.1 localhost\n127.0.1.1 pexa-kiosk\n::1 localhost\n' > "$container_dir/etc/hosts"
  kiosk_repo_publish
}

# build-deb takes the operator PIN command from beside BINARY.
kiosk_repo_add() { "$install_src/packaging/build-deb" "$1" "$2" "$kiosk_repo" >/dev/null && kiosk_repo_publish; }

kiosk_repo_publish() { (cd "$kiosk_repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null > Packages); }
