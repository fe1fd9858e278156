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
    ;;
esac
