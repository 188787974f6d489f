#!/bin/bash
# Runs a Windows program under Wine:
#   wine-run.sh [--wine LOADER] PREFIX PROGRAM [ARGS...]
# The exit status is the program's own. LOADER is Wine's loader, by default
# the 64-bit one (/usr/lib/wine/wine64); the 32-bit build passes the 32-bit
# one (/usr/lib/wine/wine). Either starts a program of the other word size
# too, in a 64-bit prefix with the 32-bit half installed.
#
# PREFIX is created on first use. A persistent wineserver is kept for it, so
# later programs start in a fraction of a second. The prefix's background
# services (services.exe, winedevice.exe, ...) are started by whichever
# program runs first and inherit its stdout and stderr; a test whose output
# CTest reads through a pipe would then never see end-of-file. So the server
# and the services are always brought up here, by a helper program whose
# output goes to /dev/null, before the real program runs.
#
# CTest may run several tests at once: the start-up is serialised by a lock
# file beside the prefix, and the lock is released before the program runs.
#
# Environment: WINEDEBUG defaults to -all and WINEDLLOVERRIDES to
# "mscoree,mshtml=" (no Mono or Gecko install prompts); a value set by the
# caller is kept. SETPERM_WINE (when no --wine is given) and
# SETPERM_WINESERVER override the loader and server paths.
set -u

wine=${SETPERM_WINE:-/usr/lib/wine/wine64}
if [ $# -ge 2 ] && [ "$1" = --wine ]; then
  wine=$2
  shift 2
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--wine LOADER] PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1
shift

wineserver=${SETPERM_WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}

# Runs a command detached from every file descriptor of this script: stdio
# goes to /dev/null and the lock descriptor is closed, so neither a
# long-lived server nor a service keeps CTest's pipes or the lock open.
quietly() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      case $fd in 0 | 1 | 2) ;; *) eval "exec $fd>&-" 2>/dev/null ;; esac
    done
    exec "$@" </dev/null >/dev/null 2>&1
  )
}

mkdir -p "$(dirname "$prefix")" || exit 2
exec {lock}>"$prefix.lock" || exit 2
flock "$lock" || exit 2

# Status 0: a new server was started; 2: one already serves this prefix.
# wineserver needs the prefix directory to exist.
mkdir -p "$prefix" || exit 2
quietly "$wineserver" -p
server_status=$?
if [ ! -e "$prefix/.initialised" ]; then
  # First use: build the prefix (registry, system directories) once.
  if ! quietly "$wine" wineboot -i; then
    echo "$0: wineboot -i failed for $prefix" >&2
    exit 2
  fi
  touch "$prefix/.initialised"
elif [ "$server_status" -eq 0 ]; then
  # A fresh server for an existing prefix: start its services now.
  quietly "$wine" cmd /c exit
fi

exec {lock}>&-
exec "$wine" "$@"
