#!/usr/bin/env bash
# Start: makes the Wine prefix the Windows end-to-end tests run in (once per build tree) and
# keeps one wineserver running for all of them, so that Wine's start-up is paid once.
# Stop: ends that wineserver.
set -euo pipefail
action=$1 prefix=$2 loader=$3 server=$4
export WINEPREFIX=$prefix WINEDEBUG=-all
case $action in
  start)
    mkdir -p "$prefix"
    # Detached from the caller's pipes, or CTest would wait on the server for ever.
    "$server" -p </dev/null >/dev/null 2>&1
    [[ -f "$prefix/system.reg" ]] || "$loader" wineboot -i </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$server" -k || true
    # A process of the prefix may outlive its server (plugplay.exe was seen left running): every
    # process started with this prefix ends with the tests. This script's own environment is
    # not scanned (its WINEPREFIX is not in /proc/$$/environ), nor, unexported, its children's.
    export -n WINEPREFIX
    for environ in /proc/[0-9]*/environ; do
      pid=${environ#/proc/} pid=${pid%/environ}
      [[ $pid != "$$" ]] || continue
      if tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
    ;;
esac
