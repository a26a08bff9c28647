#!/usr/bin/env bash
# Runs the end-to-end tests with every recorder they start under valgrind's memcheck
# (build-memcheck/): any memory error or leak fails the run. Thread checks are ThreadSanitizer's
# job (.ci/sanitizers.sh): helgrind misreads std::atomic.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages cmake make g++ libgtest-dev valgrind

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
for ((i = 0; i < shards; ++i)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    cat "$dir/memcheck-shard-$i.log"
  fi
done
if ((failed)); then
  echo "== memcheck found errors or failing end-to-end tests" >&2
  exit 1
fi
echo "== end-to-end tests clean under memcheck ($(elapsed))"
