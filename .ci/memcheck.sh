#!/usr/bin/env bash
# Runs the end-to-end tests and the stdin fuzzer's kept cases with every recorder they start
# under valgrind's memcheck (build-memcheck/): any memory error or leak fails the run. Thread checks are ThreadSanitizer's
# job (.ci/sanitizers.sh): helgrind misreads std::atomic.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

bash scripts/setup.sh  # what the ordinary build needs
need_packages valgrind

dir=build-memcheck
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

# Exit code 99 and a line on stderr for each error, so the tests see both.
export RECORDER_LAUNCHER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
--track-fds=no --num-callers=30"

# The recorder mostly waits under valgrind, so the shards run wider than the cores.
shards=$(($(nproc) < 4 ? 4 : $(nproc)))
failed=0
pids=()
for ((i = 0; i < shards; ++i)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$dir/tests/recorder_e2e_tests" \
    --gtest_brief=1 >"$dir/memcheck-shard-$i.log" 2>&1 &
  pids+=($!)
done
shopt -s nullglob
cases=(tests/fuzz/seeds/* tests/fuzz/failures/*)
"$dir/tests/fuzz/stdin_fuzz" replay "${cases[@]}" >"$dir/memcheck-fuzz.log" 2>&1 &
pids+=($!)
for ((i = 0; i < ${#pids[@]}; ++i)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    if ((i < shards)); then cat "$dir/memcheck-shard-$i.log"; else cat "$dir/memcheck-fuzz.log"; fi
  fi
done
if ((failed)); then
  echo "== memcheck found errors, or end-to-end tests or fuzz cases failed" >&2
  exit 1
fi
echo "== end-to-end tests and fuzz cases clean under memcheck ($(elapsed))"
