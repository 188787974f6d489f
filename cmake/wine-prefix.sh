#!/bin/bash
# The one place that sets up, serves and tears down the Wine prefixes of the
# builds, the tests, the demo and the benchmarks:
#
#   wine-prefix.sh ensure PREFIX [LOADER]
#       Creates PREFIX on first use (wineboot -i, about ten seconds) and
#       leaves a persistent wineserver serving it, with the prefix's
#       background services started and its device links tamed (see
#       tame-devices), so that later programs start in a fraction of a
#       second. LOADER is Wine's loader, by default /usr/lib/wine/wine64;
#       the 32-bit build gives /usr/lib/wine/wine. Nothing of this writes to
#       the caller's stdout or stderr: the services are started by a helper
#       program whose output goes to /dev/null (they inherit the output of
#       whichever program starts them, and a caller reading that output
#       through a pipe would never see end-of-file). Several callers at once
#       are serialised by a lock file in the prefix.
#   wine-prefix.sh stop PREFIX
#       Stops the prefix's wineserver, if one runs, and waits until it has
#       exited (the trace of a traced server is then complete).
#   wine-prefix.sh wait PREFIX
#       Waits until the prefix's wineserver exits on its own, as one started
#       by a program does once the prefix's last program has ended (a
#       persistent one never does: stop it instead).
#   wine-prefix.sh server PREFIX [OPTION...]
#       Runs the prefix's wineserver in its place with the options given
#       (for example -f -p -d1: in the foreground, tracing to stderr).
#   wine-prefix.sh tame-devices PREFIX [SCRATCH]
#       Points every serial and parallel device link of the prefix
#       (dosdevices/com1 leads to the host's /dev/ttyS0; aux means com1)
#       and com1, lpt1 and aux in any case at a fresh scratch file of its
#       own in SCRATCH (default PREFIX/setperm-devices, mode 0600), prints
#       "NAME TARGET" for each, and fails when a link still leads elsewhere.
#       Wine makes these links again whenever the prefix's services start:
#       a program that opens a file named COM1 must run after that.
#
# A relative PREFIX or SCRATCH is taken from the current directory.
# Environment: WINEDEBUG defaults to -all and WINEDLLOVERRIDES to
# "mscoree,mshtml=" (no Mono or Gecko install prompts); a value set by the
# caller is kept. SETPERM_WINESERVER overrides
# the server's path. The commands act as the user who runs them: a prefix
# of another user is handled by running this script as that user (runuser).
set -u

wineserver=${SETPERM_WINESERVER:-/usr/lib/wine/wineserver}

usage() {
  echo "usage: $0 ensure PREFIX [LOADER] | stop PREFIX | wait PREFIX |" \
    "server PREFIX [OPTION...] | tame-devices PREFIX [SCRATCH]" >&2
  exit 2
}

if [ $# -lt 2 ]; then
  usage
fi
command=$1
prefix=$2
shift 2
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}

# Runs a command detached from every file descriptor of this script: stdio
# goes to /dev/null and every other descriptor (the lock among them) is
# closed, so that neither a long-lived server nor a service keeps a caller's
# pipe or the lock open.
quietly() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      case $fd in 0 | 1 | 2) ;; *) eval "exec $fd>&-" 2>/dev/null ;; esac
    done
    exec "$@" </dev/null >/dev/null 2>&1
  )
}

# The device links of a prefix: serial and parallel ports and the aliases
# that lead to them.
device_names() {
  local link name
  for link in "$prefix"/dosdevices/*; do
    name=${link##*/}
    name=${name,,}
    case $name in
      com[0-9] | com[0-9][0-9] | com[0-9][0-9][0-9] | lpt[0-9] | lpt[0-9][0-9] | aux | prn)
        echo "$name"
        ;;
    esac
  done
  printf '%s\n' com1 lpt1 aux
}

# tame_devices SCRATCH: see tame-devices above; prints nothing.
tame_devices() {
  local scratch=$1 name link base target wrong=
  if [ ! -d "$prefix/dosdevices" ]; then
    echo "$0: $prefix has no dosdevices directory" >&2
    return 1
  fi
  rm -rf "$scratch" && mkdir -p "$scratch" || return 1
  for name in $(device_names | sort -u); do
    target=$scratch/$name
    echo scratch >"$target" && chmod 600 "$target" || return 1
    # The links may be in any case: every spelling of the name goes.
    for link in "$prefix"/dosdevices/*; do
      base=${link##*/}
      if [ "$base" != "$name" ] && [ "${base,,}" = "$name" ]; then
        rm -f "$link"
      fi
    done
    ln -sfn "$target" "$prefix/dosdevices/$name" || return 1
  done
  for link in "$prefix"/dosdevices/*; do
    name=${link##*/}
    case ${name,,} in
      com[0-9]* | lpt[0-9]* | aux | prn)
        if [ "$(readlink "$link")" != "$scratch/${name,,}" ]; then
          wrong="$wrong ${name} -> $(readlink "$link")"
        fi
        ;;
    esac
  done
  if [ -n "$wrong" ]; then
    echo "$0: device links of $prefix still lead elsewhere:$wrong" >&2
    return 1
  fi
}

case $command in
  ensure)
    [ $# -le 1 ] || usage
    wine=${1:-/usr/lib/wine/wine64}
    # wineserver needs the prefix directory to exist; the lock lies in it.
    mkdir -p "$prefix" || exit 2
    exec {lock}>"$prefix/.setperm-ensure.lock" || exit 2
    flock "$lock" || exit 2
    # Status 0: a new server was started; 2: one already serves this prefix.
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
    else
      # The services run already, and the links were tamed when they
      # started (when this script started them).
      exit 0
    fi
    tame_devices "$prefix/setperm-devices" || exit 2
    ;;
  stop)
    [ $# -eq 0 ] || usage
    if [ -d "$prefix" ]; then
      "$wineserver" -k >/dev/null 2>&1
      "$wineserver" -w >/dev/null 2>&1
    fi
    exit 0
    ;;
  wait)
    [ $# -eq 0 ] || usage
    if [ -d "$prefix" ]; then
      "$wineserver" -w >/dev/null 2>&1
    fi
    exit 0
    ;;
  server)
    exec "$wineserver" "$@"
    ;;
  tame-devices)
    [ $# -le 1 ] || usage
    scratch=${1:-$prefix/setperm-devices}
    case $scratch in
      /*) ;;
      *) scratch=$PWD/$scratch ;;
    esac
    tame_devices "$scratch" || exit 1
    for name in $(device_names | sort -u); do
      echo "$name $scratch/$name"
    done
    ;;
  *)
    usage
    ;;
esac
