#!/usr/bin/env bash
# arm64-v8a, for the phones that run 64-bit code only: the program, the stand-in and the tests
# cross-built with Debian's aarch64-linux-gnu compiler (PIE) into build-arm64/, the recorder's
# ELF header checked, and the whole suite run under qemu-aarch64, the recorder of the end-to-end
# tests included; then the device build for arm64-v8a, run in its device-like tree
# (.ci/android.sh arm64-v8a).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages cmake make g++-aarch64-linux-gnu qemu-user googletest binutils

dir=build-arm64
lock_build "$dir"
# The stand-in's ALSA and libpulse headers for arm64, unpacked into a root of their own.
root=$PWD/$dir/arm64-root
unpack_packages arm64 "$root" libasound2 libasound2-dev libpulse-dev
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DARM64_PACKAGE_ROOT="$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"
release_build
end_if_build_only

check_arm64_v8a "$dir/recorder" /lib/ld-linux-aarch64.so.1 open64 ftruncate64

# As for armel: the host's ALSA plugins are not for this architecture.
mkdir -p "$dir/alsa"
grep -v '/conf\.d"$' /usr/share/alsa/alsa.conf >"$dir/alsa/alsa.conf"
export ALSA_CONFIG_PATH=$PWD/$dir/alsa/alsa.conf

emulator=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
export RECORDER_LAUNCHER=${emulator//;/ }
# The large-file tests run in the armeabi-v7a check alone: past 2 GiB matters where off_t
# could be 32-bit.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(($(nproc) < 4 ? 4 : $(nproc)))"
echo "== arm64-v8a suite under qemu-aarch64 passed ($(elapsed))"

bash .ci/android.sh arm64-v8a
