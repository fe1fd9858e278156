#!/usr/bin/env bash
# Checks the built programs' ELF headers for the hardening flags, as Debian's hardening-check
# does: a position-independent executable, read-only relocations resolved at start-up
# (RELRO, BIND_NOW), stack canaries, and fortified C library calls.
set -euo pipefail
status=0
for program in "$@"; do
  headers=$(readelf --file-header --program-headers --dynamic --wide "$program")
  symbols=$(readelf --dyn-syms --wide "$program")
  check() {
    if grep -qE "$2" <<<"$3"; then
      echo "$(basename "$program"): $1: yes"
    else
      echo "$(basename "$program"): $1: NO"
      status=1
    fi
  }
  check "position-independent executable" 'Type: +DYN' "$headers"
  check "read-only relocations" 'GNU_RELRO' "$headers"
  check "immediate binding" '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' "$headers"
  check "stack protector" '__stack_chk_fail' "$symbols"
  check "fortified functions" '__[a-z]+_chk@' "$symbols"
done
exit $status
