#!/usr/bin/env bash
# Sets up, builds and runs the recorder in the current directory: type q and Enter to stop.
# Arguments go to the recorder, which takes none (it shows its usage and touches no file).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$here/build-record
# Only what recording needs, in a tree of its own: no test framework.
bash "$here/scripts/setup.sh" --record
mkdir -p "$tree"
before=$(stat -c %.9Y "$tree/recorder" 2>/dev/null || echo none)
# The build's progress goes to stderr, and only the first time: stdout is the recorder's own.
if [ "$before" = none ]; then
  echo "record: building the recorder into build-record/ (the first time takes about a minute)" >&2
fi
log=$tree/record-build.log
if ! { cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
  cmake --build "$tree" -j "$(nproc)" --target recorder; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "record: the build failed (above, and in $log)" >&2
  exit 1
fi
after=$(stat -c %.9Y "$tree/recorder")
if [ "$before" != none ] && [ "$before" != "$after" ]; then
  echo "record: rebuilt the recorder (the sources had changed)" >&2
fi
# A Linux microphone is read through its own buffer (ALSA's, the sound server's): the stand-in's
# model of a phone's short platform buffer would only lose audio here. Set SLHOST_RING_MS=200
# to record as a phone would.
export SLHOST_RING_MS=${SLHOST_RING_MS:-input}
exec "$tree/recorder" "$@"
