#!/usr/bin/env bash
# Cross-builds the program, the stand-in and the tests for 32-bit ARMv7-A with the ABI of
# Android's armeabi-v7a (Thumb-2, VFPv3-D16, softfp, PIE) into build-arm/, checks the recorder's
# ELF header, build attributes, Thumb code and large-file imports, and runs the whole suite under
# qemu-arm on a Cortex-A9 model without NEON, the recorder of the end-to-end tests and the
# large-file tests (gigabytes past 2 and 4 GiB) included.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages cmake make g++-arm-linux-gnueabi qemu-user googletest binutils

dir=build-arm
lock_build "$dir"
# The stand-in links ALSA; its armel packages are unpacked into a root of their own.
root=$PWD/$dir/armel-root
# libpulse: its headers only, since the library is loaded at run time and is not there.
unpack_packages armel "$root" libasound2 libasound2-dev libpulse-dev
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabi.cmake \
  -DARMEL_PACKAGE_ROOT="$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"
release_build
end_if_build_only

recorder=$dir/recorder
check_armeabi_v7a "$recorder" "$dir"/CMakeFiles/recorder.dir/src/*.o "$dir/slhost/libOpenSLES.a"
# qemu-user runs on a 64-bit kernel, which never stops a write at 2 GiB: only the imports show
# that the file is opened, written and cut back with the large-file calls.
check_large_file_imports "$recorder" open64 ftruncate64

# The host's ALSA plugin settings (/etc/alsa/conf.d) name plugins built for the host, which the
# emulated armel library fails to load, and then it opens no device at all: leave them out.
mkdir -p "$dir/alsa"
grep -v '/conf\.d"$' /usr/share/alsa/alsa.conf >"$dir/alsa/alsa.conf"
export ALSA_CONFIG_PATH=$PWD/$dir/alsa/alsa.conf

# The end-to-end tests start the recorder through the same emulator as every test.
emulator=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$dir/CMakeCache.txt")
export RECORDER_LAUNCHER=${emulator//;/ }
export RECORDER_LARGE_FILE_TESTS=1
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(($(nproc) < 4 ? 4 : $(nproc)))"
echo "== ARMv7 armeabi-v7a suite under qemu passed ($(elapsed))"
