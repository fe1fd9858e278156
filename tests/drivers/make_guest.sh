#!/usr/bin/env bash
# Builds the guest that the drivers test boots under QEMU: Debian's own kernel (the version that
# linux-image-amd64 depends on, fetched from the distribution's archive once and kept in
# CACHE_DIR, never installed on this machine) and an initramfs holding busybox, the given
# gatewaysim with its C library, the USB serial modules and guest_init.sh as /init.
#   make_guest.sh CACHE_DIR GATEWAYSIM OUT_DIR   ->   OUT_DIR/vmlinuz, OUT_DIR/initramfs.cpio
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: make_guest.sh CACHE_DIR GATEWAYSIM OUT_DIR" >&2; exit 2; }
cache=$(mkdir -p "$1" && cd "$1" && pwd)
simulator=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
# The xHCI controller and the FTDI driver behind QEMU's usb-serial, in the order given; the
# modules they need come before them.
wanted=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

fail() {
  echo "make_guest.sh: $*" >&2
  exit 1
}
for tool in apt-get apt-cache dpkg-deb cpio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh --test installs it)"
done
# grep reads the whole list: with -q it could stop early and fail the pipe.
if [[ ! -x /bin/busybox ]] || ! /bin/busybox --list | grep -x insmod >/dev/null; then
  fail "/bin/busybox is missing (scripts/setup.sh --test installs busybox-static)"
fi
if ldd /bin/busybox >/dev/null 2>&1; then
  fail "/bin/busybox is linked dynamically: the guest needs busybox-static's"
fi

# The kernel package the metapackage points at now, named by its file, so that a new upload
# behind the same name is fetched anew.
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p')
package=${package%%$'\n'*}
[[ -n $package ]] || fail "no linux-image-amd64 in the package lists (apt-get update first)"
debfile=$(apt-get download --print-uris "$package" 2>/dev/null | awk 'NR == 1 {print $2}')
[[ $debfile == *.deb ]] || fail "apt-get download --print-uris $package gave nothing"
kernel=$cache/${debfile%.deb}

if [[ ! -f $kernel/done ]]; then
  echo "fetching $debfile"
  mkdir -p "$cache"
  scratch=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # apt's download user cannot write into a private folder: let it.
  chmod 0777 "$scratch"
  (cd "$scratch" && apt-get -q download "$package") || fail "apt-get download $package failed"
  dpkg-deb -x "$scratch/$debfile" "$scratch/root"
  mkdir -p "$scratch/keep/modules"
  cp "$scratch"/root/boot/vmlinuz-* "$scratch/keep/vmlinuz"
  tree=$(echo "$scratch"/root/lib/modules/*)
  [[ -d $tree ]] || tree=$(echo "$scratch"/root/usr/lib/modules/*)
  [[ -d $tree ]] || fail "no modules in $debfile"
  # No modules.dep comes with the package (depmod makes it on installation): the order comes
  # from each module's own list of the modules it needs.
  declare -A fileOf=()
  while IFS= read -r file; do
    name=$(basename "$file")
    name=${name%%.ko*}
    fileOf[${name//-/_}]=$file
  done < <(find "$tree" -name '*.ko*')
  order=()
  Add() {
    local name=${1//-/_} file dep
    [[ " ${order[*]} " == *" $name "* ]] && return 0
    file=${fileOf[$name]:-}
    [[ -n $file ]] || fail "module $1 is not in $debfile"
    local text
    case $file in
      *.ko.xz) text=$(xz -dc "$file" | tr '\0' '\n') ;;
      *.ko.zst) text=$(zstd -dcq "$file" | tr '\0' '\n') ;;
      *.ko.gz) text=$(gzip -dc "$file" | tr '\0' '\n') ;;
      *) text=$(tr '\0' '\n' <"$file") ;;
    esac
    local deps
    deps=$(grep -a -m 1 '^depends=' <<<"$text" | cut -d= -f2 | tr ',' ' ')
    for dep in $deps; do Add "$dep"; done
    # busybox's insmod reads plain modules only.
    case $file in
      *.ko.xz) xz -dc "$file" >"$scratch/keep/modules/$name.ko" ;;
      *.ko.zst) zstd -dcq "$file" >"$scratch/keep/modules/$name.ko" ;;
      *.ko.gz) gzip -dc "$file" >"$scratch/keep/modules/$name.ko" ;;
      *) cp "$file" "$scratch/keep/modules/$name.ko" ;;
    esac
    order+=("$name")
  }
  for module in "${wanted[@]}"; do Add "$module"; done
  printf '%s.ko\n' "${order[@]}" >"$scratch/keep/modules/order"
  touch "$scratch/keep/done"
  rm -rf "$kernel"
  mv "$scratch/keep" "$kernel"
  rm -rf "$scratch"
  trap - EXIT
  # Kernels fetched before this one are no longer wanted.
  for old in "$cache"/linux-image-*; do
    [[ $old == "$kernel" ]] || rm -rf "$old"
  done
fi

# The initramfs, made anew each time: the simulator may have been rebuilt.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp}
cp /bin/busybox "$root/bin/busybox"
cp "$simulator" "$root/bin/gatewaysim"
# The libraries and the loader it runs with, where it looks for them.
libraries=$(ldd "$simulator" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p')
for library in $libraries; do
  case $library in
    *asan* | *ubsan* | *tsan*) fail "$simulator needs a sanitizer runtime: build it without" ;;
  esac
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
cp -r "$kernel/modules" "$root/modules"
cp "$here/guest_init.sh" "$root/init"
chmod 0755 "$root/init" "$root/bin/busybox" "$root/bin/gatewaysim"
mkdir -p "$out"
(cd "$root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$out/initramfs.cpio.new"
mv "$out/initramfs.cpio.new" "$out/initramfs.cpio"
ln -sf "$kernel/vmlinuz" "$out/vmlinuz"
echo "guest: $(basename "$kernel"), modules: $(tr '\n' ' ' <"$kernel/modules/order")"
