#!/usr/bin/env bash
# A bounded random run of tests/fuzz/stdin_fuzz against the recorder's standard input, under
# ASan+UBSan (build-asan/) and then ThreadSanitizer (build-tsan/), one worker per core with
# seeds of its own. A failing case is saved in tests/fuzz/failures/ (commit it: from then on
# every ctest replays it) and printed as base64, since CI's clone is thrown away.
#   bash .ci/fuzz.sh [ASAN_SECONDS [TSAN_SECONDS]]     default 45 and 20 per worker
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

bash scripts/setup.sh  # what the ordinary build needs
sanitizer_prefix

keep=tests/fuzz/failures
workers=$(nproc)
failed=0
seed_base=${FUZZ_SEED:-$(date +%s)}

fuzz() {
  local name=$1 seconds=$2 pids=() i
  build_sanitized "$name"
  echo "== fuzzing stdin under $name: $workers workers x ${seconds}s, seeds from $seed_base"
  for ((i = 0; i < workers; ++i)); do
    "${no_aslr[@]}" "build-$name/tests/fuzz/stdin_fuzz" random $((seed_base + i)) "$seconds" \
      "$keep" tests/fuzz/seeds &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
}

fuzz asan "${1:-45}"
fuzz tsan "${2:-20}"

if ((failed)); then
  for file in "$keep"/*; do
    [ -n "$(git status --porcelain -- "$file")" ] || continue
    echo "new failing case $file, base64:"
    base64 -w0 "$file"
    echo
  done
  echo "== the stdin fuzzer found failing cases (kept in $keep/)" >&2
  exit 1
fi
echo "== stdin fuzzing found nothing ($(elapsed))"
