#!/usr/bin/env bash
# The device build as faithfully as a machine without an NDK or a device allows, for one ABI:
#   bash .ci/android.sh [armeabi-v7a|arm64-v8a]      (armeabi-v7a when none is named)
# The README's NDK configure command with only the toolchain file swapped for
# cmake/android-standin.toolchain.cmake builds the project's if(ANDROID) branch (build-standin-armeabi-v7a/,
# build-standin-arm64-v8a/) with clang, lld, a static libc++ and the ABI's flags (NEON allowed on
# armeabi-v7a, as the NDK builds), linked against the stand-in built as a shared libOpenSLES.so
# in a sysroot of ours (build-standin-sysroot/ABI/). The recorder's binary is checked, then run
# under qemu in a device-like tree (BUILD/device/: the libraries under system/lib or system/lib64,
# the program under data/local/tmp, an sdcard folder), so that the compiled-in
# /sdcard/rawFile.pcm is the path really written: a ramp recording stopped by "q" leaves whole
# blocks of the ramp there and nothing on the host's own /sdcard, and a recorder that cannot
# open it fails as it should.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

abi=${1:-armeabi-v7a}
case $abi in
  armeabi-v7a)
    arch=armel triple=arm-linux-gnueabi cross_toolchain=cmake/armv7a-linux-gnueabi.cmake
    root_setting=ARMEL_PACKAGE_ROOT build=build-standin-armeabi-v7a lib=lib linker=linker
    loader=ld-linux.so.3 emulator=(qemu-arm -cpu cortex-a9)
    ;;
  arm64-v8a)
    arch=arm64 triple=aarch64-linux-gnu cross_toolchain=cmake/aarch64-linux-gnu.cmake
    root_setting=ARM64_PACKAGE_ROOT build=build-standin-arm64-v8a lib=lib64 linker=linker64
    loader=ld-linux-aarch64.so.1 emulator=(qemu-aarch64)
    ;;
  *)
    echo "android.sh: ABI armeabi-v7a or arm64-v8a, not $abi" >&2
    exit 2
    ;;
esac
need_packages cmake make clang lld "g++-$triple" qemu-user binutils
llvm=$(clang -dumpversion | cut -d. -f1)

# The sysroot: Debian's libc++ for the ABI (static, as the NDK's c++_static) and, for building
# the stand-in, ALSA, unpacked outside dpkg; the stand-in's SLES headers and its shared library.
sysroot=$PWD/build-standin-sysroot/$abi
unpack_packages "$arch" "$sysroot" libasound2 libasound2-dev libpulse-dev "libc++-$llvm-dev" \
  "libc++abi-$llvm-dev"
opensles=build-standin-opensles-$abi
cmake -S . -B "$opensles" -DCMAKE_TOOLCHAIN_FILE="$cross_toolchain" \
  -D"$root_setting"="$sysroot" -DOPENSLES_SHARED=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$opensles" -j "$(nproc)" --target OpenSLES
mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
cp "$opensles/slhost/libOpenSLES.so" "$sysroot/usr/lib/"
rm -rf "$sysroot/usr/include/SLES"
cp -r slhost/include/SLES "$sysroot/usr/include/"

# The README's commands, the toolchain file swapped.
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/android-standin.toolchain.cmake \
  -DANDROID_ABI="$abi" -DANDROID_PLATFORM=android-24
cmake --build "$build"

recorder=$build/recorder
if [ "$abi" = armeabi-v7a ]; then
  check_armeabi_v7a --lld --neon "$recorder" "$build"/CMakeFiles/recorder.dir/src/*.o
  check_large_file_imports "$recorder" open64 ftruncate64
  check_large_file_imports "$sysroot/usr/lib/libOpenSLES.so" fopen64 open64
else
  check_arm64_v8a "$recorder" /system/bin/linker64 open64 ftruncate64
fi
needed=$(readelf -d "$recorder" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
if ! grep -qw libOpenSLES\.so <<<"$needed" || grep -Eq '(^| )lib(c|stdc)\+\+' <<<"$needed"; then
  echo "android.sh: $recorder must link libOpenSLES.so and no shared C++ library: $needed" >&2
  exit 1
fi
echo "$recorder needs $needed (libc++ linked in statically)"

# The device-like tree. glibc's loader stands in for Bionic's at the interpreter path the program
# names, /system/bin/linker or linker64; the libraries it needs, and theirs, go to system/lib or
# system/lib64.
device=$build/device
rm -rf "$device"
mkdir -p "$device/system/bin" "$device/system/$lib" "$device/data/local/tmp" "$device/sdcard"
cp -L "/usr/$triple/lib/$loader" "$device/system/bin/$linker"
library_dirs=("$sysroot/usr/lib" "/usr/$triple/lib" "$sysroot/usr/lib/$triple")
copy_needed() {
  local name dir
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # The loader is already there, as system/bin/linker.
    if [ "$name" = "$loader" ] || [ -e "$device/system/$lib/$name" ]; then continue; fi
    for dir in "${library_dirs[@]}"; do
      if [ -e "$dir/$name" ]; then
        cp -L "$dir/$name" "$device/system/$lib/$name"
        copy_needed "$device/system/$lib/$name"
        break
      fi
    done
    if [ ! -e "$device/system/$lib/$name" ]; then
      echo "android.sh: no $name (needed by $1) for the device tree" >&2
      exit 1
    fi
  done
}
cp "$recorder" "$device/data/local/tmp/recorder"
copy_needed "$recorder"
echo "device tree: system/bin/$linker, system/$lib/{$(ls "$device/system/$lib" | paste -sd,)}," \
  "data/local/tmp/recorder, sdcard/"

# qemu's -L prefix redirects a path only when it exists under the prefix, else the host's own
# path is used: the host's /sdcard must come out of every run as it went in.
host_sdcard() {
  if [ -e /sdcard ]; then find /sdcard -maxdepth 1 -printf '%p %s %T@\n' | sort; else echo absent; fi
}
host_before=$(host_sdcard)
# Sets `command` to the command that runs the recorder in the tree TREE as a device shell would
# start it, with the stand-in set by the settings SETTING=VALUE...
device_command() {
  local tree=$1
  shift
  command=(env -u SLHOST_INPUT -u SLHOST_SPEED -u SLHOST_FAIL -u SLHOST_TRACE "$@"
    timeout 120 "${emulator[@]}" -L "$tree" -E "LD_LIBRARY_PATH=/system/$lib"
    -0 /data/local/tmp/recorder "$tree/data/local/tmp/recorder")
}
fail() {
  echo "android.sh: $*" >&2
  exit 1
}
out=$build/device-run.out
err=$build/device-run.err

# A ramp at 20 times real time, stopped by "q" once three blocks are reported. The file is there
# beforehand (stale bytes, not a whole block), so that qemu redirects the open into the tree.
echo "stale bytes, not a whole block" >"$device/sdcard/rawFile.pcm"
: >"$out"
status=0
device_command "$device" SLHOST_INPUT=ramp SLHOST_SPEED=20
{
  for ((i = 0; i < 600; ++i)); do
    (($(grep -c '^Recorder callback!$' "$out") >= 3)) && break
    sleep 0.1
  done
  echo q
} | "${command[@]}" >"$out" 2>"$err" || status=$?
blocks=$(grep -c '^Recorder callback!$' "$out" || true)
((status == 0)) || fail "the recorder on the device tree exited with $status: $(cat "$err")"
[ ! -s "$err" ] || fail "the recorder wrote to stderr: $(cat "$err")"
for line in "Creating audio recorder." "Recording!" "Shutting down!"; do
  [ "$(grep -cx "$line" "$out")" -eq 1 ] || fail "not one \"$line\" line: $(cat "$out")"
done
((blocks >= 3)) || fail "only $blocks blocks were reported"
file=$device/sdcard/rawFile.pcm
size=$(stat -c %s "$file")
((size == blocks * 160000)) || fail "$file has $size bytes for $blocks blocks of 160000"
# The k-th sample is k modulo 65536, little-endian.
mismatch=$(od -An -v -tu2 -w2 --endian=little "$file" |
  awk '$1 != (NR - 1) % 65536 { print "sample " NR - 1 " is " $1; exit }')
[ -z "$mismatch" ] || fail "$file is not the ramp: $mismatch"
[ "$(host_sdcard)" = "$host_before" ] || fail "the host's /sdcard changed"
echo "device tree: \"q\" after $blocks blocks left $blocks whole blocks of the ramp in" \
  "sdcard/rawFile.pcm ($size bytes), status 0; the host's /sdcard: $host_before, unchanged"

# Failures: a recorder that cannot open /sdcard/rawFile.pcm says so in one line and exits with
# status 1 before "Recording!".
expect_open_failure() {
  local reason=$1 status=0
  shift
  "$@" </dev/null >"$out" 2>"$err" || status=$?
  ((status == 1)) || fail "exit status $status, not 1, when the file cannot be opened ($reason)"
  [ "$(cat "$out")" = "Creating audio recorder." ] || fail "stdout: $(cat "$out")"
  [ "$(cat "$err")" = "recorder: cannot open /sdcard/rawFile.pcm: $reason" ] ||
    fail "stderr: $(cat "$err")"
  echo "device tree: $(cat "$err"), status 1"
}
# Storage the shell's user may not write: the file is root's, the recorder runs as nobody (or,
# not started as root, the file and the folder are read-only).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp -a "$device" "$scratch/device"
chmod 644 "$scratch/device/sdcard/rawFile.pcm"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  chmod 444 "$scratch/device/sdcard/rawFile.pcm"
  chmod 555 "$scratch/device/sdcard"
fi
device_command "$scratch/device" SLHOST_INPUT=ramp
expect_open_failure "Permission denied" "${as_user[@]}" "${command[@]}"
# No /sdcard at all: the tree has none, and then neither may the host, where qemu would go.
if [ "$host_before" = absent ]; then
  rm -rf "$scratch/device/sdcard"
  expect_open_failure "No such file or directory" "${command[@]}"
else
  echo "device tree: the missing-/sdcard case is left out, since this host has a /sdcard"
fi
[ "$(host_sdcard)" = "$host_before" ] || fail "the host's /sdcard changed"
echo "== $abi device build (if(ANDROID) branch) built and run in a device-like tree ($(elapsed))"
