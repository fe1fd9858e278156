#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --test, testing) needs, when missing.
set -euo pipefail

packages=(cmake make g++ libc6-dev)
if [[ "${1:-}" == "--test" || "${1:-}" == "--bench" ]]; then
  packages+=(libgtest-dev)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev strace)
fi
if [[ "${1:-}" == "--test" ]]; then
  # GoogleTest; MinGW-w64 and Wine for the Windows build and its end-to-end tests; Valgrind;
  # clang with its sanitizer and libFuzzer runtimes for the fuzz targets.
  packages+=(g++-mingw-w64-x86-64 wine64 valgrind clang libclang-rt-14-dev libbenchmark-dev strace)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
