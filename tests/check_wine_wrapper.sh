#!/usr/bin/env bash
# The guide's wrapper for the Windows build under gatewaysim-run, run as the guide runs it:
# gatewaypeer gets the run's first reply from gatewaysim.exe under Wine, through the line.
#   check_wine_wrapper.sh GATEWAYSIM_RUN GATEWAYPEER WRAPPER GATEWAYSIM_EXE WINE_PREFIX
set -euo pipefail
run=$1 peer=$2 wrapper=$3 exe=$4 prefix=$5
expected="  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00"
status=0
output=$(WINEPREFIX=$prefix WINEDEBUG=-all GATEWAYSIM_EXE=$exe \
  "$run" --simulator "$wrapper" -- "$peer" --timeout 10 {} 2>&1) || status=$?
if [[ $status -ne 0 ]] || ! grep -qxF -- "$expected" <<<"$output"; then
  echo "exit status $status, not 0 with the first reply's bytes; the run said:"
  echo "$output"
  exit 1
fi
echo "the first reply came through the wrapper"
