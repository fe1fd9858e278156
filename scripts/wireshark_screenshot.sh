#!/usr/bin/env bash
# Takes the guide's picture of Wireshark on a capture of gatewaysim-run --pcap: a run with a
# short-pause simulator, four queries from gatewaypeer, a few bytes of noise before them and a
# stall on the host's bytes, opened with the repository's dissector in a Wireshark of a fixed
# window size on a virtual display (Xvfb), grabbed (xwd) and converted to PNG (ImageMagick).
# Run by hand, not by CI: scripts/wireshark_screenshot.sh [BUILD_DIR] [OUTPUT.png]
# (defaults: build, docs/wireshark-capture.png).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(cd "${1:-build}" && pwd)
output=${2:-docs/wireshark-capture.png}
width=1280
height=800
scripts/setup.sh --screenshot
cmake --build "$build" -j "$(nproc)" --target gatewaysim-run gatewaypeer gatewaysim_short_pause \
  >/dev/null

scratch=$(mktemp -d)
pids=()
# shellcheck disable=SC2317  # run by the trap below
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap finish EXIT

capture=$scratch/gatewaysim.pcapng
# shellcheck disable=SC2016  # the command's own shell expands them
"$build/gatewaysim-run" --pcap "$capture" --simulator "$build/quick-pause/gatewaysim" \
  --fault '>stall=8:30' -- sh -c \
  'printf "\023\024\025" > "$GATEWAYSIM_DEVICE" && exec "$0" --queries 4 "$GATEWAYSIM_DEVICE"' \
  "$build/gatewaypeer" >/dev/null

# A home of its own: the window's size and place, the columns (the direction and the comment
# beside Info), and no welcome or update prompts.
home=$scratch/home
mkdir -p "$home/.config/wireshark"
cat >"$home/.config/wireshark/recent" <<RECENT
gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: $width
gui.geometry_main_height: $height
gui.geometry_main_maximized: FALSE
gui.geometry_main_upper_pane: 330
gui.geometry_main_lower_pane: 300
column.width: %m, 50, %Rt, 90, %Cus:frame.p2p_dir:0:R, 80, %p, 90, %L, 60, %i, 560, %Cus:frame.comment:0:R, 300
RECENT
cat >"$home/.config/wireshark/preferences" <<'PREFERENCES'
gui.column.format: "No.", "%m", "Time", "%Rt", "Direction", "%Cus:frame.p2p_dir:0:R", "Protocol", "%p", "Length", "%L", "Info", "%i", "Comment", "%Cus:frame.comment:0:R"
gui.layout_type: 1
gui.update.enabled: FALSE
gui.ask_unsaved: FALSE
PREFERENCES

# Xvfb picks a free display and says which.
exec {displays}<> <(:)
Xvfb -displayfd "$displays" -screen 0 "${width}x${height}x24" -nolisten tcp 2>/dev/null &
pids+=($!)
read -r -t 30 -u "$displays" number
export DISPLAY=:$number

HOME=$home XDG_CONFIG_HOME=$home/.config wireshark -X "lua_script:$source_dir/tools/wireshark/gatewaysim.lua" \
  -r "$capture" -g 4 >/dev/null 2>&1 &
pids+=($!)

# The picture once the window has the file, the selected frame's gatewaysim details are open
# and it has stopped changing: two grabs alike, a quarter of a second apart, within 60 s.
previous=
expanded=false
for _ in $(seq 240); do
  if xwininfo -root -tree 2>/dev/null | grep -q 'gatewaysim.pcapng'; then
    if [[ $expanded == false ]]; then
      # The details pane's third row, where the fixed layout puts it, opened with its subtrees.
      window=$(xdotool search --name 'gatewaysim.pcapng' | head -n 1)
      xdotool windowfocus --sync "$window" mousemove 120 467 click 1 key shift+Right
      expanded=true
    fi
    xwd -root -silent >"$scratch/now.xwd"
    if [[ -n $previous ]] && cmp -s "$scratch/now.xwd" "$previous"; then
      convert "xwd:$scratch/now.xwd" -strip "png:$output"
      echo "wrote $output (${width}x${height})"
      exit 0
    fi
    previous=$scratch/before.xwd
    mv "$scratch/now.xwd" "$previous"
  fi
  sleep 0.25
done
echo "Wireshark did not show the capture within 60 s" >&2
exit 1
