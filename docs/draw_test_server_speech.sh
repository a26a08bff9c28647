#!/usr/bin/env bash
# Makes docs/test-server-speech.png, the README's picture: a real recording by the built recorder of
# speech played into a private PulseAudio server (tests/real_input/pulse_server.sh).
#   bash docs/draw_test_server_speech.sh [BUILD_DIR]       default build/, built first
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh sox espeak-ng pulseaudio pulseaudio-utils libasound2-plugins
if [ -z "${1:-}" ]; then bash scripts/build.sh >/dev/null; fi  # the default build/ made first
recorder=$(cd "${1:-build}" && pwd)/recorder
work=$(mktemp -d "${TMPDIR:-/tmp}/spectrogram.XXXXXX")
trap 'bash tests/real_input/pulse_server.sh stop "$work/pulse"; rm -rf "$work"' EXIT

eval "$(bash tests/real_input/pulse_server.sh start "$work/pulse")"
espeak-ng -w "$work/speech.wav" "This is the recorder, writing what it hears into a raw file, \
five seconds at a time, until someone types q."
sox "$work/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/speech.raw"
# Two blocks (10 s) with the speech half a second in, then q.
(sleep 0.5 && pacat --playback --raw --format=s16le --rate=16000 --channels=1 \
  --device=slhost_sink "$work/speech.raw") &
(sleep 11 && echo q) | (cd "$work" && "$recorder")
wait
sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/rawFile.pcm" -n trim 0 7 \
  spectrogram -x 560 -y 160 -z 80 -q 8 -t "rawFile.pcm: speech from the test server" \
  -o docs/test-server-speech.png
echo "docs/test-server-speech.png from $(($(stat -c %s "$work/rawFile.pcm") / 160000)) blocks"
