#!/usr/bin/env bash
# Cross-builds the program, the stand-in and the tests for 32-bit ARMv7-A (build-arm/), checks
# that the recorder is an ARM EABI5 position-independent executable, and runs the whole suite
# under qemu-arm on a Cortex-A9 model, the recorder of the end-to-end tests included.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

# The stand-in links ALSA, so its armhf development package comes from Debian's multiarch.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
need_packages cmake make g++-arm-linux-gnueabihf qemu-user googletest binutils libasound2-dev:armhf

dir=build-arm
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabihf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

# The device runs a 32-bit ARM EABI5 PIE: ELF32, ARM, type DYN with a program interpreter.
recorder=$dir/recorder
header=$(readelf -h "$recorder")
check() {
  if ! grep -Eq "$2" <<<"$3"; then
    echo "armv7.sh: $recorder is not $1" >&2
    exit 1
  fi
}
check "ELF32" '^ *Class: +ELF32$' "$header"
check "an ARM binary" '^ *Machine: +ARM$' "$header"
check "EABI version 5" '^ *Flags: .*Version5 EABI' "$header"
check "a DYN (position-independent) executable" '^ *Type: +DYN ' "$header"
check "linked with a program interpreter" 'Requesting program interpreter' \
  "$(readelf -l "$recorder")"
attributes=$(readelf -A "$recorder")
check "built for ARMv7-A" 'Tag_CPU_arch: v7$' "$attributes"
# The Cortex-A9 model runs NEON, so only the build attributes can show that none slipped in.
check "limited to VFPv3-D16" 'Tag_FP_arch: VFPv3-D16$' "$attributes"
if grep -q 'Tag_Advanced_SIMD_arch' <<<"$attributes"; then
  echo "armv7.sh: $recorder uses Advanced SIMD (NEON)" >&2
  exit 1
fi
echo "$recorder: ELF32 ARM EABI5 PIE with an interpreter, ARMv7-A, VFPv3-D16, no NEON"

# The host's ALSA plugin settings (/etc/alsa/conf.d) name plugins built for the host, which the
# emulated armhf library fails to load, and then it opens no device at all: leave them out.
mkdir -p "$dir/alsa"
grep -v '/conf\.d"$' /usr/share/alsa/alsa.conf >"$dir/alsa/alsa.conf"
export ALSA_CONFIG_PATH=$PWD/$dir/alsa/alsa.conf

# The end-to-end tests start the recorder through the same emulator as every test.
emulator=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
export RECORDER_LAUNCHER=${emulator//;/ }
ctest --test-dir "$dir" --output-on-failure -j "$(($(nproc) < 4 ? 4 : $(nproc)))"
echo "== ARMv7 suite under qemu passed ($(elapsed))"
