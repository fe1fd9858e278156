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
    if [[ ! -f "$prefix/system.reg" ]]; then
      # wineboot returns while what it started still runs (the installers of wine.inf, a second
      # boot, the menu builder), and the registry is only saved when the server ends: made with
      # a server of its own, which -w waits out, the prefix is whole before any test starts.
      "$loader" wineboot -i </dev/null >/dev/null 2>&1
      "$server" -w
    fi
    # Detached from the caller's pipes, or CTest would wait on the server for ever. Status 2 is
    # a server of this prefix already running: a setup run again (ctest --repeat) keeps it.
    "$server" -p </dev/null >/dev/null 2>&1 || [[ $? -eq 2 ]]
    # The session's own processes (services, devices, the desktop) are started by the first
    # program of a server: here, once, and not by whichever test comes first.
    "$loader" wineboot </dev/null >/dev/null 2>&1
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
      # Errors first: a process that ends while the list is read is no error.
      if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$prefix"; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
    ;;
esac
