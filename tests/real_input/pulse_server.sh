#!/usr/bin/env bash
# A private PulseAudio server in a directory of its own, for tests and benchmarks.
#
#   eval "$(tests/real_input/pulse_server.sh start DIR)"
#       Starts a server whose runtime dir, state dir, HOME and cookie are all under DIR (which
#       must not hold a running server: one server per socket, so use a fresh DIR per run), and
#       prints the environment a client needs: PULSE_SERVER=unix:DIR/native and PULSE_COOKIE.
#       The server has a null sink "slhost_sink" at 16000 Hz mono s16le as its default sink and
#       the sink's monitor as its default source, so ALSA's "default" device records what is
#       played into the sink, unresampled. A keepalive stream plays silence into the sink, and
#       start returns only once a short recording from the monitor returns data: an idle null
#       sink runs ahead of the clock, and a client that connects to it gets nothing for 1-2 s.
#   tests/real_input/pulse_server.sh stop DIR
#       Stops the keepalive and the server by their pids and waits until both are gone.
#
# The server's log is DIR/pulse.log. Needs pulseaudio and pulseaudio-utils.
set -euo pipefail

source "$(dirname "$0")/server_lib.sh" "$@"

case $command in
  start)
    if [ -e "$dir/native" ]; then
      echo "$0: $dir already has a server socket; use a fresh directory" >&2
      exit 1
    fi
    # A start that fails anywhere leaves nothing running.
    trap 'status=$?; if ((status)); then stop_pid "$dir/keepalive.pid"; stop_pid "$dir/server.pid"; fi; exit $status' EXIT
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home/.config/pulse"
    chmod 700 "$dir/runtime"
    head -c 256 /dev/urandom >"$dir/cookie"
    cat >"$dir/home/.config/pulse/daemon.conf" <<CONF
default-sample-format = s16le
default-sample-rate = 16000
alternate-sample-rate = 16000
default-sample-channels = 1
avoid-resampling = yes
CONF
    cat >"$dir/default.pa" <<CONF
load-module module-native-protocol-unix auth-anonymous=0 auth-cookie=$dir/cookie socket=$dir/native
load-module module-null-sink sink_name=slhost_sink format=s16le rate=16000 channels=1
set-default-sink slhost_sink
set-default-source slhost_sink.monitor
CONF
    export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_RUNTIME_DIR=$dir/runtime
    export PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state
    export PULSE_COOKIE=$dir/cookie PULSE_SERVER=unix:$dir/native
    # setsid: the server and keepalive leave our process group, so a signal to the caller's
    # group (as timeout sends) does not reach them; they are stopped by pid.
    setsid pulseaudio --daemonize=no --exit-idle-time=-1 --system=no --use-pid-file=no \
      --disallow-module-loading=no -n -F "$dir/default.pa" \
      --log-target="file:$dir/pulse.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    if ! pactl info >/dev/null 2>&1; then
      echo "$0: the PulseAudio server in $dir did not answer; its log:" >&2
      cat "$dir/pulse.log" >&2 || true
      exit 1
    fi
    # A short latency makes the sink render, and its monitor deliver, in small steps.
    setsid pacat --playback --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 \
      --device=slhost_sink --client-name=keepalive /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/keepalive.pid"
    if ! monitor_gives_data; then
      echo "$0: the PulseAudio server in $dir gives no data to a recording" >&2
      exit 1
    fi
    echo "export PULSE_SERVER=unix:$dir/native"
    echo "export PULSE_COOKIE=$dir/cookie"
    ;;
  stop)
    stop_pid "$dir/keepalive.pid"
    stop_pid "$dir/server.pid"
    ;;
  *)
    usage
    ;;
esac
