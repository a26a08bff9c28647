#!/usr/bin/env bash
# Sets up, builds and runs the recorder in the current directory: type q and Enter to stop.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The build's progress goes to stderr: stdout is the recorder's own lines.
bash "$here/scripts/build.sh" >&2
# A Linux microphone is read through its own buffer (ALSA's, the sound server's): the stand-in's
# model of a phone's short platform buffer would only lose audio here. Set SLHOST_RING_MS=200
# to record as a phone would.
export SLHOST_RING_MS=${SLHOST_RING_MS:-input}
exec "$here/build/recorder"
