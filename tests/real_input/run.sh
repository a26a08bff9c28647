#!/usr/bin/env bash
# Records with the real recorder binary from a private PulseAudio server and a private PipeWire
# server (both at once), through its default input (the server's own) and through ALSA's
# "default" device, and checks the samples bit for bit; checks the refusals and the fallback to
# ALSA when no server is there, that a stop keeps the blocks complete by then, a stop through
# ALSA with the server stopped, the end of the recording when its source or the server goes
# away, and what a recorder stopped for a while lost against what it said, and how often it
# wakes after that. Leaves no server running.
#
#   bash tests/real_input/run.sh [BUILD_DIR]
#
# BUILD_DIR holds a built recorder and its tests; without it, scripts/build.sh builds build/.
# Installs the Debian packages it needs when they are missing. Takes about four minutes.
# Under ThreadSanitizer, add suppressions=$PWD/tests/real_input/tsan-libpulse.supp to
# TSAN_OPTIONS: libpulse is not instrumented.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD/tests/real_input

bash scripts/setup.sh libasound2-plugins pulseaudio pulseaudio-utils pipewire pipewire-pulse \
  wireplumber dbus sox espeak-ng python3

build=${1:-}
if [ -z "$build" ]; then
  bash scripts/build.sh >/dev/null
  build=build
fi
build=$(cd "$build" && pwd)
recorder=$build/recorder
alsa_tests=$build/slhost/tests/alsa/alsa_input_tests
server_tests=$build/slhost/tests/server_input_tests
check=(/usr/bin/python3 "$here/record_check.py")

work=$(mktemp -d "${TMPDIR:-/tmp}/real-input.XXXXXX")
trap 'bash "$here/pulse_server.sh" stop "$work/pulse"; bash "$here/pipewire_server.sh" stop "$work/pipewire"' EXIT
echo "real input: working in $work"

# Speech with noise from its first sample: no stretch of it repeats, so it lines up only once.
espeak-ng -w "$work/speech.wav" "The quick brown fox jumps over the lazy dog. A recorder on \
a small board writes what it hears into a raw file, five seconds at a time, until someone \
types q. Sixteen thousand samples every second, one channel, sixteen bits each, no header."
sox -D "$work/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/speech16.wav"
sox -D -n -r 16000 -c 1 -b 16 -e signed-integer "$work/noise.wav" synth 20 whitenoise vol 0.1
sox -D -m "$work/speech16.wav" "$work/noise.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer \
  "$work/played.raw" trim 0 20

status=0
echo "== no server: the PulseAudio device"
PULSE_SERVER=unix:$work/absent/native "${check[@]}" no-server "$recorder" "$work/no-server-pulse" \
  pulse || status=1
echo "== no server: the server input"
PULSE_SERVER=unix:$work/absent/native "${check[@]}" no-server "$recorder" \
  "$work/no-server-server" server || status=1
if compgen -G "/dev/snd/pcmC*c" >/dev/null; then
  echo "== no server, default input: not checked, this machine has a capture device"
else
  echo "== no server, no sound card: the default input falls back to ALSA's default device"
  PULSE_SERVER=unix:$work/absent/native "${check[@]}" no-server "$recorder" \
    "$work/no-server-default" default || status=1
fi

# A recording from a source of its own that is removed under it stays on that source and ends
# with one line, as when the server goes away; it is never moved to another source. $1 names
# the server.
source_gone() {
  local module keepalive result=0
  module=$(pactl load-module module-null-sink sink_name=slhost_spare format=s16le rate=16000 \
    channels=1) || return 1
  # An idle sink may be suspended, and its monitor then gives nothing.
  pacat --playback --raw --format=s16le --rate=16000 --channels=1 --latency-msec=200 \
    --device=slhost_spare --client-name=spare-keepalive /dev/zero </dev/null >/dev/null 2>&1 &
  keepalive=$!
  SLHOST_INPUT=server:slhost_spare.monitor "${check[@]}" server-gone "$recorder" \
    "$work/$1-source-gone" pactl unload-module "$module" || result=1
  kill "$keepalive" 2>/dev/null || true
  wait "$keepalive" 2>/dev/null || true
  return "$result"
}

# Plays silence into sink $1 at $busy ms latency until the caller kills what it adds to
# keepalives.
keep_busy() {
  pacat --playback --raw --format=s16le --rate=16000 --channels=1 --latency-msec="$busy" \
    --device="$1" --client-name=busy-keepalive /dev/zero </dev/null >/dev/null 2>&1 &
  keepalives+=($!)
}

# Every check on the server that $1 (pulse_server.sh or pipewire_server.sh) starts in directory
# $2; $3 is how long the recorder of the long stop stays stopped. That one plays into a sink of
# its own and runs beside the checks that leave the server as it is. With $4, a stream plays
# silence into that sink at $4 ms latency beside the signal, so that it is as busy as the
# default sink: a busy PulseAudio renders in 5 ms pieces, and what it sends a recorder that
# lost audio is then a trickle in real time. Beside it then, each on a busy sink of its own as
# well, a recorder stopped as long is told to quit as it goes on (before it has taken what the
# server kept), and one half a second after.
against() {
  local script=$here/$1 dir=$2 long_stop=$3 busy=${4:-} name result=0
  name=$(basename "$1" _server.sh)
  echo "== $name: start a private server"
  local environment
  unset PULSE_SERVER PULSE_COOKIE
  environment=$(bash "$script" start "$dir") || return 1
  eval "$environment"
  local module long
  module=$(pactl load-module module-null-sink sink_name=slhost_long format=s16le rate=16000 \
    channels=1) || return 1
  local keepalives=() quits=() quit_modules=() quit_afters=() after sink
  if [ -n "$busy" ]; then
    quit_afters=(0 0.5)
    keep_busy slhost_long
  fi
  for after in "${quit_afters[@]}"; do
    sink=slhost_quit_${after/./_}
    quit_modules+=("$(pactl load-module module-null-sink sink_name="$sink" format=s16le \
      rate=16000 channels=1)") || return 1
    keep_busy "$sink"
    "${check[@]}" stopped-then-quit "$recorder" "$work/$name-stopped-quit-$after" "$long_stop" \
      "$sink" "$after" >"$work/$name-quit-$after.log" 2>&1 &
    quits+=($!)
  done
  # After a loss, a busy sink's trickle costs the recorder more wake-ups than a block a time.
  local most_wake_ups=1.2
  [ -n "$busy" ] && most_wake_ups=1.6
  "${check[@]}" stopped "$recorder" "$work/$name-stopped-long" "$long_stop" slhost_long \
    "$most_wake_ups" >"$work/$name-long.log" 2>&1 &
  long=$!
  "$alsa_tests" --gtest_filter='LiveServerTest.*' || result=1
  "$server_tests" --gtest_filter='LiveServerTest.*' || result=1
  echo "== $name: record what is played, through the server input"
  "${check[@]}" play "$recorder" "$work/$name-play" "$work/played.raw" || result=1
  echo "== $name: record what is played, through ALSA's default device"
  SLHOST_INPUT=device "${check[@]}" play "$recorder" "$work/$name-play-alsa" "$work/played.raw" ||
    result=1
  echo "== $name: q 50 ms after the third block's end keeps all three"
  "${check[@]}" stop-at "$recorder" "$work/$name-stop-at" 15.05 || result=1
  # Before the last of the block has come from a busy server (about 30 ms after its end), when
  # what is stored may already reach past that end.
  echo "== $name: q 20 ms after the third block's end keeps all three"
  "${check[@]}" stop-at "$recorder" "$work/$name-stop-at-20" 15.02 || result=1
  echo "== $name: a recorder stopped for 20 s"
  "${check[@]}" stopped "$recorder" "$work/$name-stopped" 20 || result=1
  echo "== $name: the recorded source goes away while recording"
  source_gone "$name" || result=1
  wait "$long" || result=1
  local pid
  for pid in "${quits[@]}"; do wait "$pid" || result=1; done
  for pid in "${keepalives[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "== $name: a recorder stopped for $long_stop s${busy:+ on a busy sink}, beside the checks above"
  cat "$work/$name-long.log"
  for after in "${quit_afters[@]}"; do
    echo "== $name: q $after s after a stop of $long_stop s on a busy sink, beside them"
    cat "$work/$name-quit-$after.log"
  done
  local quit_module
  for quit_module in "${quit_modules[@]}"; do pactl unload-module "$quit_module" || true; done
  pactl unload-module "$module" || true
  echo "== $name: ALSA's device closes at once with the server stopped"
  local server_pid=$dir/server.pid
  [ -f "$dir/pipewire-pulse.pid" ] && server_pid=$dir/pipewire-pulse.pid
  SLHOST_INPUT=device "${check[@]}" stalled-server "$recorder" "$work/$name-stalled" \
    "$(cat "$server_pid")" || result=1
  echo "== $name: a server that takes the connection and never answers, through ALSA and itself"
  SLHOST_INPUT=device "${check[@]}" silent-server "$recorder" "$work/$name-silent-alsa" \
    "$(cat "$server_pid")" || result=1
  SLHOST_INPUT=server "${check[@]}" silent-server "$recorder" "$work/$name-silent-server" \
    "$(cat "$server_pid")" || result=1
  echo "== $name: the server goes away while recording"
  "${check[@]}" server-gone "$recorder" "$work/$name-server-gone" bash "$script" stop "$dir" ||
    result=1
  bash "$script" stop "$dir"
  return "$result"
}

# Both servers at once, each in a subshell of its own. A recorder stopped 20 s loses nothing on
# either; one stopped 150 s on a busy PulseAudio loses what its 131 s buffer cannot hold, one
# stopped 140 s on pipewire-pulse most of it, and each says so.
against pulse_server.sh "$work/pulse" 150 20 >"$work/pulse.out" 2>&1 &
pulse=$!
against pipewire_server.sh "$work/pipewire" 140 >"$work/pipewire.out" 2>&1 &
pipewire=$!
wait "$pulse" || status=1
cat "$work/pulse.out"
wait "$pipewire" || status=1
cat "$work/pipewire.out"

for pid_file in "$work"/pulse/*.pid "$work"/pipewire/*.pid; do
  [ -e "$pid_file" ] && { echo "real input: a server process is left: $pid_file" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "real input: all checks passed" || echo "real input: FAILED" >&2
exit "$status"
