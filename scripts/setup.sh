#!/usr/bin/env bash
# Installs the Debian packages that building needs, when missing. --test adds what the tests
# and CI's checks need, --check what scripts/check.sh needs, --bench what the benchmarks need,
# --coverage what scripts/coverage.sh needs, --screenshot what scripts/wireshark_screenshot.sh
# needs.
set -euo pipefail

mode=${1:-}
case $mode in
  "" | --test | --check | --bench | --coverage | --screenshot) ;;
  *)
    echo "usage: scripts/setup.sh [--test | --check | --bench | --coverage | --screenshot]" >&2
    exit 2
    ;;
esac
[[ $# -le 1 ]] || { echo "usage: scripts/setup.sh [--test | --check | --bench | --coverage | --screenshot]" >&2; exit 2; }

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
updated=false

# Installs each package given that is not installed yet.
install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing: ${missing[*]}"
  if [[ $updated == false ]]; then
    "${sudo[@]}" apt-get update -qq
    updated=true
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

packages=(cmake make g++ libc6-dev)
# scripts/check.sh's: clang-format and clang-tidy for the C++, shellcheck, luacheck for the
# dissector, flake8 and mypy for the Python (and pytest, pyserial, for its fixtures' list), and
# GoogleTest for the fast tests.
checks=(clang-format clang-tidy shellcheck lua-check flake8 python3-mypy python3-pytest
  python3-serial libgtest-dev)
case $mode in
  --test)
    # GoogleTest; MinGW-w64 and Wine for the Windows build and its end-to-end tests; Valgrind;
    # clang for the fuzz targets and CI's clang build; the benchmarks' libraries; pyserial and
    # pytest for the example host program and the Python package, and venv, setuptools and wheel
    # for its install with pip; dpkg-dev and lintian for the Debian package; QEMU, a static
    # busybox, cpio and xz for the drivers test's guest (its kernel is fetched by the test
    # itself); stress-ng for the load that scripts/stress.sh runs the tests under; tshark to read
    # gatewaysim-run's captures with the repository's dissector; and what CI's checks need.
    packages+=(libgtest-dev g++-mingw-w64-x86-64 wine64 valgrind clang libbenchmark-dev strace
      python3-serial python3-pytest python3-venv python3-setuptools python3-wheel dpkg-dev
      lintian qemu-system-x86 busybox-static cpio xz-utils stress-ng tshark "${checks[@]}")
    ;;
  --check)
    packages+=("${checks[@]}")
    ;;
  --bench)
    packages+=(libgtest-dev libbenchmark-dev strace)
    ;;
  --coverage)
    packages+=(libgtest-dev python3-serial python3-pytest gcovr)
    ;;
  --screenshot)
    # Wireshark's window on a virtual display, its details opened by a key press, grabbed and
    # converted to PNG.
    packages+=(libgtest-dev wireshark-qt xvfb x11-apps x11-utils xdotool imagemagick)
    ;;
esac
install_missing "${packages[@]}"

if [[ $mode == --test ]]; then
  # The sanitizer and libFuzzer runtimes of the very clang that is installed.
  major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  install_missing "libclang-rt-$major-dev"
  # The drivers test fetches Debian's kernel package itself: the package lists must know it.
  if [[ $updated == false ]] && ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    "${sudo[@]}" apt-get update -qq
  fi
fi
