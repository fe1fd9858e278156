#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR with CPack, checks its listing and fields, unpacks it
# into a scratch root and runs the unpacked gatewaysim-run with the unpacked gatewaypeer as the
# host program, and the unpacked Python package against the unpacked simulator; then builds the
# programs again in a scratch folder, packages them, and checks that the two packages are the
# same bytes; last, lints the package: no errors allowed.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A package of its own, so that a run beside this one does not see it half written.
(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/gatewaysim_*_amd64.deb)
echo "package: $(basename "$deb")"
listing=$(dpkg-deb -c "$deb")
doc=./usr/share/doc/gatewaysim
python=./usr/lib/python3/dist-packages/gatewaysim
lua=./usr/lib/$(gcc -print-multiarch)/wireshark/plugins/gatewaysim.lua
for file in ./usr/bin/gatewaysim ./usr/bin/gatewaypeer ./usr/bin/gatewaysim-run \
            ./usr/share/man/man1/gatewaysim.1.gz ./usr/share/man/man1/gatewaypeer.1.gz \
            ./usr/share/man/man1/gatewaysim-run.1.gz $doc/copyright $doc/changelog.gz \
            $doc/README.md $doc/examples/host.py $doc/examples/test_host.py \
            $python/__init__.py $python/programs.py $python/served_line.py \
            $python/pytest_plugin.py $python/py.typed $python-1.0.0.dist-info/METADATA \
            $python-1.0.0.dist-info/entry_points.txt $python-1.0.0.dist-info/top_level.txt $lua; do
  grep -q " $file\$" <<<"$listing" || { echo "not in the package: $file"; exit 1; }
done
# The guides the README links to, beside it.
guides=0
for guide in "$source_dir"/docs/*.md; do
  file=$doc/docs/$(basename "$guide")
  grep -q " $file\$" <<<"$listing" || { echo "not in the package: $file"; exit 1; }
  guides=$((guides + 1))
done
# Nothing else: no plain manual pages, no bytecode, nothing under /usr/local.
files=$(grep -c '^-' <<<"$listing")
[[ $files -eq $((20 + guides)) ]] ||
  { echo "the package holds $files files, not $((20 + guides)):"; echo "$listing"; exit 1; }
echo "listing: the programs, manual pages, docs, examples, Python package and dissector, and nothing else"
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == "socat, python3-serial" ]] || { echo "Recommends: $recommends"; exit 1; }
suggests=$(dpkg-deb -f "$deb" Suggests)
[[ $suggests == "wireshark | tshark" ]] || { echo "Suggests: $suggests"; exit 1; }
grep -q "python3:any" <<<"$(dpkg-deb -f "$deb" Depends)" || { dpkg-deb -f "$deb"; exit 1; }
[[ $(dpkg-deb -f "$deb" Package Version) == $'Package: gatewaysim\nVersion: 1.0.0' ]] ||
  { dpkg-deb -f "$deb"; exit 1; }
echo "fields: Package gatewaysim, Version 1.0.0, Depends python3:any, Recommends $recommends, Suggests $suggests"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/bin/gatewaysim-run" -- "$root/usr/bin/gatewaypeer" '{}')
expected='  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00'
grep -qxF "$expected" <<<"$out" || { echo "unexpected reply from the unpacked programs:"; echo "$out"; exit 1; }
echo "unpacked programs: first reply as expected"
# The unpacked dissector on a capture of the unpacked programs, as Wireshark loads it from its
# global folder (here by name, in a home of its own, so that no installed copy stands in).
"$root/usr/bin/gatewaysim-run" --pcap "$scratch/line.pcapng" -- "$root/usr/bin/gatewaypeer" '{}' >/dev/null
mkdir "$scratch/home"
info=$(HOME=$scratch/home tshark -X "lua_script:$root/${lua#./}" -r "$scratch/line.pcapng" \
  -T fields -e _ws.col.Info 2>/dev/null)
[[ $info == $'Query to 0x0000\nAcknowledgement\nData from 0x0000: mote 41 [69, 0, 34, 67]' ]] ||
  { echo "the unpacked dissector read:"; echo "$info"; exit 1; }
echo "unpacked dissector: the query, acknowledgement and reply of a capture"
# The Python package as Debian's python3 would find it, with nothing on PATH or in
# GATEWAYSIM_BIN: it finds the simulator beside it, and the example passes against it, with the
# plugin enabled by its entry point (no -p), and with -p as a clone's instructions give it.
for enable in "" "-p gatewaysim.pytest_plugin"; do
  # shellcheck disable=SC2086
  out=$(cd "$scratch" && PATH=/usr/bin:/bin GATEWAYSIM_BIN="" PYTHONDONTWRITEBYTECODE=1 \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -m pytest -q \
    -p no:cacheprovider $enable --strict-markers "$root${doc#.}/examples/test_host.py" 2>&1) ||
    { echo "the unpacked example failed (${enable:-no -p}):"; echo "$out"; exit 1; }
  grep -q "^4 passed" <<<"$out" || { echo "$out"; exit 1; }
done
found=$(cd "$scratch" && PATH=/usr/bin:/bin PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  /usr/bin/python3 -B -c 'import gatewaysim; print(gatewaysim.find_program("gatewaysim"))')
[[ $found == "$root/usr/bin/gatewaysim" ]] || { echo "the unpacked package found: $found"; exit 1; }
echo "unpacked Python package: finds $found, and the example passes"

# The same commit built again elsewhere, as the first build was configured.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake -S "$source_dir" -B "$scratch/again" -DGATEWAYSIM_TESTS=OFF \
  -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_COMPILER="$(setting CMAKE_CXX_COMPILER)" \
  -DCMAKE_CXX_FLAGS="$(setting CMAKE_CXX_FLAGS)" -DGATEWAYSIM_HARDEN="$(setting GATEWAYSIM_HARDEN)" \
  -DGATEWAYSIM_REPLY_PAUSE_MS="$(setting GATEWAYSIM_REPLY_PAUSE_MS)" >/dev/null
cmake --build "$scratch/again" -j "$(nproc)" >/dev/null
(cd "$scratch/again" && cpack -G DEB -B "$scratch/again-out" >/dev/null)
first=$(sha256sum <"$deb")
second=$(sha256sum <"$scratch"/again-out/gatewaysim_*_amd64.deb)
[[ $first == "$second" ]] || { echo "two builds of one commit differ: $first, $second"; exit 1; }
echo "two builds: the same bytes (sha256 ${first%% *})"

lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "lintian found errors"; exit 1; }
echo "lintian: no errors"
