#!/usr/bin/env bash
# The device build as faithfully as a machine without an NDK or a device allows: the README's NDK
# configure command with only the toolchain file swapped for cmake/android-standin.toolchain.cmake
# builds the project's if(ANDROID) branch (build-android/) with clang, lld, a static libc++ and
# the armeabi-v7a ABI, linked against the stand-in built as a shared libOpenSLES.so in a sysroot of
# ours (build-android-sysroot/). The recorder is checked as .ci/armv7.sh checks its own, then run
# under qemu-arm in a device-like tree (build-android/device/: the libraries under system/lib, the
# program under data/local/tmp, an sdcard folder), so that the compiled-in /sdcard/rawFile.pcm is
# the path really written: a ramp recording stopped by "q" leaves whole blocks of the ramp there
# and nothing on the host's own /sdcard, and a recorder that cannot open it fails as it should.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages cmake make clang lld g++-arm-linux-gnueabi qemu-user binutils
llvm=$(clang -dumpversion | cut -d. -f1)

# The sysroot: Debian's armel libc++ (static, as the NDK's c++_static) and, for building the
# stand-in, ALSA, unpacked outside dpkg; the stand-in's SLES headers and its shared library.
sysroot=$PWD/build-android-sysroot
unpack_armel_packages "$sysroot" libasound2 libasound2-dev libpulse-dev "libc++-$llvm-dev" \
  "libc++abi-$llvm-dev"
opensles=build-android-opensles
cmake -S . -B "$opensles" -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabi.cmake \
  -DARMEL_PACKAGE_ROOT="$sysroot" -DOPENSLES_SHARED=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$opensles" -j "$(nproc)" --target OpenSLES
mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
cp "$opensles/slhost/libOpenSLES.so" "$sysroot/usr/lib/"
rm -rf "$sysroot/usr/include/SLES"
cp -r slhost/include/SLES "$sysroot/usr/include/"

# The README's commands, the toolchain file swapped.
cmake -S . -B build-android \
  -DCMAKE_TOOLCHAIN_FILE=cmake/android-standin.toolchain.cmake \
  -DANDROID_ABI=armeabi-v7a -DANDROID_PLATFORM=android-24
cmake --build build-android

recorder=build-android/recorder
check_armeabi_v7a --lld "$recorder" build-android/CMakeFiles/recorder.dir/src/*.o
check_large_file_imports "$recorder" open64 ftruncate64
check_large_file_imports "$sysroot/usr/lib/libOpenSLES.so" fopen64 open64
needed=$(readelf -d "$recorder" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
if ! grep -qw libOpenSLES\.so <<<"$needed" || grep -Eq '(^| )lib(c|stdc)\+\+' <<<"$needed"; then
  echo "android.sh: $recorder must link libOpenSLES.so and no shared C++ library: $needed" >&2
  exit 1
fi
echo "$recorder needs $needed (libc++ linked in statically)"

# The device-like tree. glibc's loader stands in for Bionic's at the interpreter path the program
# names, /system/bin/linker; the libraries it needs, and theirs, go to system/lib.
device=build-android/device
rm -rf "$device"
mkdir -p "$device/system/bin" "$device/system/lib" "$device/data/local/tmp" "$device/sdcard"
cp -L /usr/arm-linux-gnueabi/lib/ld-linux.so.3 "$device/system/bin/linker"
library_dirs=("$sysroot/usr/lib" /usr/arm-linux-gnueabi/lib "$sysroot/usr/lib/arm-linux-gnueabi")
copy_needed() {
  local name dir
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # The loader is already there, as system/bin/linker.
    if [ "$name" = ld-linux.so.3 ] || [ -e "$device/system/lib/$name" ]; then continue; fi
    for dir in "${library_dirs[@]}"; do
      if [ -e "$dir/$name" ]; then
        cp -L "$dir/$name" "$device/system/lib/$name"
        copy_needed "$device/system/lib/$name"
        break
      fi
    done
    if [ ! -e "$device/system/lib/$name" ]; then
      echo "android.sh: no $name (needed by $1) for the device tree" >&2
      exit 1
    fi
  done
}
cp "$recorder" "$device/data/local/tmp/recorder"
copy_needed "$recorder"
echo "device tree: system/bin/linker, system/lib/{$(ls "$device/system/lib" | paste -sd,)}," \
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
    timeout 120 qemu-arm -cpu cortex-a9,neon=off -L "$tree" -E LD_LIBRARY_PATH=/system/lib
    -0 /data/local/tmp/recorder "$tree/data/local/tmp/recorder")
}
fail() {
  echo "android.sh: $*" >&2
  exit 1
}
out=build-android/device-run.out
err=build-android/device-run.err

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
echo "== device build (if(ANDROID) branch) built and run in a device-like tree ($(elapsed))"
