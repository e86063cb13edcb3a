# shellcheck shell=bash
# The cached Debian 12 roots the install tests boot (built by debian-root), sourced by them.
#   package_depends DEB   prints the packages DEB depends on, one a line, alternatives and versions left out
#   kiosk_root DEB        prints the root a kiosk needs for DEB: its dependencies and the tools the checks use

package_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | sed '/^$/d'
}

kiosk_root() {
  local depends
  mapfile -t depends < <(package_depends "$1")
  "$(dirname "${BASH_SOURCE[0]}")/debian-root" "${depends[@]}" network-manager polkitd xvfb x11-xserver-utils \
    xinput xauth curl chromium procps
}
