#!/bin/sh
# Installs the Debian packages the builds and tests need, only when something is missing.
set -e
need=""
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for c in makefs:makefs fls:sleuthkit clang++:clang ld.lld:lld cmake:cmake ninja:ninja-build qemu-system-i386:qemu-system-x86 qemu-i386:qemu-user python3:python3 readelf:binutils llvm-readelf:llvm tshark:tshark xorriso:xorriso isoinfo:genisoimage genisoimage:genisoimage mkfs.fat:dosfstools mdir:mtools gdb:gdb llvm-cxxfilt:llvm; do
    have_cmd "${c%%:*}" || need="$need ${c#*:}"
done
for p in libgtest-dev:i386 libbenchmark-dev:i386 libmd-dev:i386 zlib1g-dev:i386 g++-multilib libclang-rt-14-dev makefs sleuthkit fdisk python3-scapy; do
    have_pkg "$p" || need="$need $p"
done
[ -z "$need" ] && exit 0

echo "deps: installing$need"
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $need
