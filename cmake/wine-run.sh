#!/bin/bash
# Runs a Windows program under Wine (the Windows builds' emulator, through
# which CTest and gtest_discover_tests start their programs):
#   wine-run.sh [--wine LOADER] PREFIX PROGRAM [ARGS...]
# The exit status is the program's own. LOADER is Wine's loader, by default
# the 64-bit one (/usr/lib/wine/wine64); the 32-bit build passes the 32-bit
# one (/usr/lib/wine/wine). Either starts a program of the other word size
# too, in a 64-bit prefix with the 32-bit half installed.
#
# The prefix is brought up by wine-prefix.sh ensure: created on first use,
# served by a persistent wineserver, its services started with their output
# sent to /dev/null, its device links pointed at scratch files. Only then
# does the program run, with the caller's stdin, stdout and stderr.
#
# Environment: WINEDEBUG defaults to -all and WINEDLLOVERRIDES to
# "mscoree,mshtml="; a value set by the caller is kept. SETPERM_WINE (when
# no --wine is given) and SETPERM_WINESERVER override the loader and server
# paths.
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
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac

here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
"$here/wine-prefix.sh" ensure "$prefix" "$wine" || exit 2

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}
exec "$wine" "$@"
