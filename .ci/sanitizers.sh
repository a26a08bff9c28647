#!/usr/bin/env bash
# Builds the program, the stand-in and the tests under ThreadSanitizer and under
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the whole suite in each, the recorder
# of the end-to-end tests included. Any report fails the run.
#   bash .ci/sanitizers.sh            both builds (build-tsan/, build-asan/)
#   bash .ci/sanitizers.sh thread     one of them: thread or address
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

bash scripts/setup.sh  # what the ordinary build needs
sanitizer_prefix

# The suite mostly waits on real-time recording, so it runs wider than the cores.
test_jobs=$(($(nproc) < 4 ? 4 : $(nproc)))

run_build() {
  local name=$1 dir=build-$1
  echo "== $name sanitizer build in $dir"
  build_sanitized "$name"
  if build_only; then return 0; fi
  if ! "${no_aslr[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs"; then
    echo "== $name sanitizer suite failed" >&2
    return 1
  fi
  echo "== $name sanitizer suite passed ($(elapsed))"
}

for which in "${@:-thread address}"; do
  for one in $which; do
    case $one in
      thread) run_build tsan ;;
      address) run_build asan ;;
      *)
        echo "sanitizers.sh: unknown sanitizer '$one' (expected thread or address)" >&2
        exit 2
        ;;
    esac
  done
done
