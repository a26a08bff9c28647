#!/usr/bin/env bash
# Builds the program, the stand-in and the tests with clang and libc++ at the project's
# -Wall -Wextra -Werror (build-clang/), GoogleTest included from source since Debian's libgtest is
# built for libstdc++, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages clang libc++-dev libc++abi-dev googletest

dir=build-clang
lock_build "$dir"
libcxx=-stdlib=libc++
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$libcxx" -DCMAKE_EXE_LINKER_FLAGS="$libcxx" \
  -DCMAKE_SHARED_LINKER_FLAGS="$libcxx" -DCMAKE_MODULE_LINKER_FLAGS="$libcxx" \
  -DGTEST_FROM_SOURCE=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
release_build
end_if_build_only
# Nothing of GCC's C++ library may slip in.
for program in "$dir/recorder" "$dir/tests/recorder_e2e_tests"; do
  if readelf -d "$program" | grep -q 'libstdc++'; then
    echo "clang.sh: $program links libstdc++" >&2
    exit 1
  fi
done

# The large-file tests run in the armeabi-v7a check alone: past 2 GiB matters where off_t
# could be 32-bit.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(($(nproc) < 4 ? 4 : $(nproc)))"
echo "== clang and libc++ suite passed ($(elapsed))"
