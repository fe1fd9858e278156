#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR with CPack, lists it, unpacks it into a scratch root and
# runs the unpacked gatewaysim-run with the unpacked gatewaypeer as the host program, then lints
# the package: no errors allowed.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A package of its own, so that a run beside this one does not see it half written.
(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/gatewaysim_*_amd64.deb)
echo "package: $(basename "$deb")"
listing=$(dpkg-deb -c "$deb")
for file in ./usr/bin/gatewaysim ./usr/bin/gatewaypeer ./usr/bin/gatewaysim-run \
            ./usr/share/man/man1/gatewaysim.1.gz ./usr/share/man/man1/gatewaypeer.1.gz \
            ./usr/share/man/man1/gatewaysim-run.1.gz ./usr/share/doc/gatewaysim/copyright; do
  grep -q " $file\$" <<<"$listing" || { echo "not in the package: $file"; exit 1; }
done
dpkg-deb -x "$deb" "$scratch/root"
out=$("$scratch/root/usr/bin/gatewaysim-run" -- "$scratch/root/usr/bin/gatewaypeer" '{}')
expected='  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00'
grep -qxF "$expected" <<<"$out" || { echo "unexpected reply from the unpacked programs:"; echo "$out"; exit 1; }
echo "unpacked programs: first reply as expected"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "lintian found errors"; exit 1; }
echo "lintian: no errors"
