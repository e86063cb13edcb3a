# shellcheck shell=bash
# What the install tests ask the kiosk booted in the container, sourced after container.sh.
#   health_instance               the program's run id (GET /api/health), empty while it does not answer
#   wait_new_instance SECS [RUN]  waits up to SECS for the program to answer as a run other than RUN
#                                 (any run when empty) and prints that run
#   wait_unit_done SECS UNIT      waits up to SECS for UNIT to be neither starting, running nor stopping
#   installed_field FIELD...      the installed pexa-client's dpkg-query FIELDs (Version, Status), space-separated

health_instance() {
  inside curl -s -o /dev/null -D - --max-time 3 http://127.0.0.1:8080/api/health 2>/dev/null \
    | tr -d '\r' | sed -n 's/^X-Kiosk-Instance: *//Ip'
}

wait_new_instance() {
  local deadline=$((SECONDS + $1)) now
  while [ $SECONDS -lt $deadline ]; do
    now=$(health_instance)
    if [ -n "$now" ] && [ "$now" != "${2:-}" ]; then echo "$now"; return 0; fi
    sleep 0.3
  done
  return 1
}

wait_unit_done() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    case $(inside systemctl is-active "$2") in active | activating | deactivating | reloading) sleep 0.5 ;; *) return 0 ;; esac
  done
  return 1
}

installed_field() {
  local format='' field
  for field in "$@"; do format+="${format:+ }\${$field}"; done
  inside dpkg-query -W -f="$format" pexa-client
}
