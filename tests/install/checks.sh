# shellcheck shell=bash
# The install tests' own checks, sourced by them first:
#   fail MESSAGE                  reports a failed check, counted in $failures
#   check_eq WHAT GOT WANTED      fails unless GOT is WANTED
#   phase NAME                    prints NAME with the seconds since the start
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }
phase_start=$SECONDS
phase() { echo "== $* ($((SECONDS - phase_start)) s)"; }
