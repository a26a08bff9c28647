#!/usr/bin/env bash
# The program against Android's own C library: src/ compiled with Bionic's headers
# (../shared/bionic, an NDK-like sysroot) at API 24 for armeabi-v7a and arm64-v8a, with the
# project's warning flags and fortified as the NDK builds (-O2 -D_FORTIFY_SOURCE=2), then every
# symbol the objects leave undefined looked up in Bionic's table of symbols and the API levels
# that introduced them: one that Bionic does not export to apps at level 24 fails (the C++
# runtime, linked in statically, and libOpenSLES aside). On arm the file is cut back with
# ftruncate64, the only large-file name Bionic gives a call used here. A probe with a function
# introduced after 24 and a glibc-only one shows that the lookup fails when it should.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

bionic=${BIONIC_DIR:-$(cd .. && pwd)/shared/bionic}
# Away from the project's machines there may be no ../shared/bionic: the check is then skipped
# with one line, unless it is required (BIONIC_REQUIRED=1, as .ci/run asks in the project's CI).
# An NDK's sysroot holds Bionic's headers and per-API stub libraries that could stand in for
# the table, but nothing here has an NDK to try that on, so it is not used.
if [ ! -f "$bionic/symbols.tsv" ]; then
  if [ "${BIONIC_REQUIRED:-0}" = 1 ]; then
    echo "bionic.sh: no Bionic headers and symbol table in $bionic" >&2
    exit 1
  fi
  echo "bionic.sh: skipped: no Bionic headers and symbol table in $bionic; with them it proves" \
    "that src/ compiles against Bionic at API 24 and uses no symbol newer than that" >&2
  exit 0
fi
need_packages clang binutils
need_packages "libc++-$(clang -dumpversion | cut -d. -f1)-dev"
llvm=$(clang -dumpversion | cut -d. -f1)
level=24
dir=build-bionic
rm -rf "$dir"
mkdir -p "$dir"
opensles='^(slCreateEngine|SL_IID_.*)$'

# As in the Bionic folder's README, with the NDK's flags for each ABI (armeabi-v7a: NEON on).
flags=(--sysroot="$bionic" -nostdinc++ -isystem "/usr/lib/llvm-$llvm/include/c++/v1"
  -D_FILE_OFFSET_BITS=64 -std=c++17 -Wall -Wextra -Werror -O2 -D_FORTIFY_SOURCE=2
  -fstack-protector-strong -fPIE -DANDROID -isystem slhost/include)
declare -A abi_flags=(
  [armeabi-v7a]="--target=armv7a-linux-androideabi$level -march=armv7-a -mthumb -mfpu=neon -mfloat-abi=softfp"
  [arm64-v8a]="--target=aarch64-linux-android$level"
)

for abi in armeabi-v7a arm64-v8a; do
  read -ra target <<<"${abi_flags[$abi]}"
  objects=()
  for source in src/*.cpp; do
    object=$dir/$abi-$(basename "$source" .cpp).o
    clang++ "${target[@]}" "${flags[@]}" -c "$source" -o "$object"
    objects+=("$object")
  done
  report=$dir/$abi.imports
  if ! sh "$bionic/check-example.sh" -x "$opensles" "$level" "${objects[@]}" >"$report"; then
    grep FAIL "$report" >&2
    echo "bionic.sh: the $abi objects use what Bionic does not give apps at API $level" >&2
    exit 1
  fi
  echo "== $abi at API $level: every import of src/ is Bionic's (library, level introduced):"
  awk -F'\t' '$3 ~ /^lib/ { printf "%s %s(%s)", sep, $2, $4; sep = "," } END { print "" }' \
    "$report" | fold -s -w 100
  # Bionic adds O_LARGEFILE itself and keeps open's name; of the calls used here only ftruncate
  # has a large-file name on 32-bit arm, and a plain ftruncate there would cut at 2 GiB.
  if [ "$abi" = armeabi-v7a ]; then
    if ! grep -q $'\tftruncate64\t' "$report" || grep -q $'\tftruncate\t' "$report"; then
      echo "bionic.sh: on arm the file must be cut back with ftruncate64, not ftruncate" >&2
      exit 1
    fi
    echo "   arm cuts the file back with ftruncate64"
  fi
done

# The lookup itself: a probe that calls getrandom (introduced at 28) and secure_getenv (glibc
# only), declared as code that brings its own prototypes would, must fail on exactly those two.
probe=$dir/probe.cpp
cat >"$probe" <<'EOF'
#include <stddef.h>
#include <sys/types.h>
extern "C" ssize_t getrandom(void*, size_t, unsigned);
extern "C" char* secure_getenv(const char*);
int main() {
  char byte;
  return int(getrandom(&byte, 1, 0)) + (secure_getenv("HOME") != nullptr);
}
EOF
read -ra target <<<"${abi_flags[armeabi-v7a]}"
clang++ "${target[@]}" "${flags[@]}" -c "$probe" -o "$dir/probe.o"
if sh "$bionic/check-example.sh" "$level" "$dir/probe.o" >"$dir/probe.imports"; then
  echo "bionic.sh: the lookup passed a probe that calls getrandom and secure_getenv" >&2
  exit 1
fi
failed=$(grep FAIL "$dir/probe.imports" | cut -f2 | sort | paste -sd ' ')
if [ "$failed" != "getrandom secure_getenv" ]; then
  echo "bionic.sh: the probe failed on '$failed', not on getrandom and secure_getenv" >&2
  exit 1
fi
grep FAIL "$dir/probe.imports" | sed 's/^/   probe: /'
echo "== Bionic check for armeabi-v7a and arm64-v8a passed ($(elapsed))"
