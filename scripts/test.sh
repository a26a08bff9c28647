#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# The suite mostly waits on real-time recording, so it runs wider than the cores.
ctest --test-dir build --output-on-failure --no-tests=error -j "$(($(nproc) < 4 ? 4 : $(nproc)))" "$@"
