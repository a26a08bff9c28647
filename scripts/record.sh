#!/usr/bin/env bash
# Sets up, builds and runs the recorder in the current directory: type q and Enter to stop.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" >/dev/null
exec "$here/build/recorder"
