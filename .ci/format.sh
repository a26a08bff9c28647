#!/usr/bin/env bash
# Fails when a C++ source is not as clang-format would write it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-format
fi
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format: all $(git ls-files '*.cpp' '*.h' | wc -l) sources formatted"
