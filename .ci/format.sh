#!/usr/bin/env bash
# Fails when a C or C++ source is not as clang-format would write it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang-format git
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format: all $(git ls-files '*.c' '*.cpp' '*.h' | wc -l) sources formatted"
