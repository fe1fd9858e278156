#!/usr/bin/env bash
# Builds gatewaysim alone from SOURCE_DIR with -DGATEWAYSIM_REPLY_PAUSE_MS=300 in a scratch
# folder, and checks with GATEWAYPEER that the second reply waits out that pause and no more;
# then that a pause that is not a whole number of milliseconds is refused at configure time.
set -euo pipefail
source_dir=$1
gatewaypeer=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source_dir" -B "$scratch/build" -DGATEWAYSIM_TESTS=OFF -DGATEWAYSIM_REPLY_PAUSE_MS=300 \
  >/dev/null
cmake --build "$scratch/build" --target gatewaysim -j 2 >/dev/null
out=$("$gatewaypeer" --spawn --simulator "$scratch/build/gatewaysim" --queries 2 --json 2>/dev/null)
echo "$out"
# The second query goes out as soon as the first reply is in, so its reply waits for the rest of
# the pause: well over 100 ms (the peer takes its time to send), far from 15 s.
ms=$(sed -n '2s/.*"latency_ms":\([0-9.]*\).*/\1/p' <<<"$out")
[[ -n $ms ]] || { echo "no time for the second reply"; exit 1; }
awk -v ms="$ms" 'BEGIN { exit !(ms >= 100 && ms < 5000) }' ||
  { echo "second reply after $ms ms, not after a 300 ms pause"; exit 1; }
echo "second reply after $ms ms"
if cmake -S "$source_dir" -B "$scratch/bad" -DGATEWAYSIM_TESTS=OFF \
     -DGATEWAYSIM_REPLY_PAUSE_MS=0.5s >"$scratch/bad.log" 2>&1; then
  echo "a pause of '0.5s' was accepted"; exit 1
fi
grep -q "GATEWAYSIM_REPLY_PAUSE_MS is a whole number of milliseconds" "$scratch/bad.log" ||
  { cat "$scratch/bad.log"; exit 1; }
echo "a pause of '0.5s' is refused"
