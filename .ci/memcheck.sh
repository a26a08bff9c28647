#!/usr/bin/env bash
# Runs the end-to-end tests and the stdin fuzzer's kept cases with every recorder they start
# under valgrind's memcheck, on the ordinary build (build/, the same configuration): any memory
# error or leak fails the run. Thread checks are ThreadSanitizer's job (.ci/sanitizers.sh):
# helgrind misreads std::atomic.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

need_packages valgrind
bash scripts/build.sh >/dev/null  # up to date already after scripts/test.sh
dir=build

# Exit code 99 and a line on stderr for each error, so the tests see both.
export RECORDER_LAUNCHER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
--track-fds=no --num-callers=30"

# Two shards per core in all (a recorder under valgrind mostly waits), at least one per suite:
# more would starve the time-sensitive tests of a loaded machine.
suites=(recorder_e2e recorder_console recorder_stop recorder_phone)
shards=$(( (2 * $(nproc) + ${#suites[@]} - 1) / ${#suites[@]} ))
failed=0
pids=()
logs=()
# A second stop signal ends the process at once, on purpose without releasing what the platform
# holds; memcheck would report that as leaks, so that test runs everywhere but here.
at_once='-SecondSignal/*'
for suite in "${suites[@]}"; do
  for ((i = 0; i < shards; ++i)); do
    log=$dir/memcheck-$suite-$i.log
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$dir/tests/${suite}_tests" \
      --gtest_brief=1 --gtest_filter="$at_once" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
done
shopt -s nullglob
cases=(tests/fuzz/seeds/* tests/fuzz/failures/*)
"$dir/tests/fuzz/stdin_fuzz" replay "${cases[@]}" >"$dir/memcheck-fuzz.log" 2>&1 &
pids+=($!)
logs+=("$dir/memcheck-fuzz.log")
for ((i = 0; i < ${#pids[@]}; ++i)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    cat "${logs[$i]}"
  fi
done
if ((failed)); then
  echo "== memcheck found errors, or end-to-end tests or fuzz cases failed" >&2
  exit 1
fi
echo "== end-to-end tests and fuzz cases clean under memcheck ($(elapsed))"
