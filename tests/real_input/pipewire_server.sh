#!/usr/bin/env bash
# A private PipeWire server with its PulseAudio-protocol service, in a directory of its own.
#
#   eval "$(tests/real_input/pipewire_server.sh start DIR)"
#       Starts a D-Bus session bus, pipewire, wireplumber and pipewire-pulse with runtime dir,
#       config, state, HOME and bus all under DIR (fresh per run: one server per socket), the
#       graph clock fixed at 16000 Hz so that nothing is resampled, and the same null sink
#       "slhost_sink" (16000 Hz mono s16le, default sink, its monitor the default source) and
#       keepalive as pulse_server.sh. Prints the environment a client needs (PULSE_SERVER).
#   tests/real_input/pipewire_server.sh stop DIR
#       Stops them all by their pids and waits until they are gone.
#
# Logs are DIR/*.log. Needs pipewire, pipewire-pulse, wireplumber, dbus and pulseaudio-utils.
set -euo pipefail

source "$(dirname "$0")/server_lib.sh" "$@"
# Stopped in the reverse order of starting.
names=(keepalive pipewire-pulse wireplumber pipewire dbus)

stop_all() {
  for name in "${names[@]}"; do stop_pid "$dir/$name.pid"; done
}

# Starts a daemon out of the caller's process group (a signal to that group, as timeout sends,
# must not reach it) and records its pid.
launch() {
  local name=$1
  shift
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

case $command in
  start)
    if [ -e "$dir/runtime/pulse/native" ]; then
      echo "$0: $dir already has a server socket; use a fresh directory" >&2
      exit 1
    fi
    # A start that fails anywhere leaves nothing running.
    trap 'status=$?; if ((status)); then stop_all; fi; exit $status' EXIT
    mkdir -p "$dir/runtime" "$dir/home" "$dir/state" "$dir/config/pipewire/pipewire.conf.d" \
      "$dir/config/wireplumber/bluetooth.lua.d"
    # No Bluetooth: its monitor wants logind, and a machine without systemd (a container) has
    # none.
    echo "bluez_monitor.enabled = false" \
      >"$dir/config/wireplumber/bluetooth.lua.d/80-slhost-no-bluetooth.lua"
    chmod 700 "$dir/runtime"
    # A graph cycle of 1024 samples (64 ms), not the 64 that a 20 ms client would pull it down
    # to: a node that misses a 4 ms cycle on a busy machine is mixed as silence for it.
    cat >"$dir/config/pipewire/pipewire.conf.d/10-slhost-rate.conf" <<CONF
context.properties = {
    default.clock.rate = 16000
    default.clock.allowed-rates = [ 16000 ]
    default.clock.quantum = 1024
    default.clock.min-quantum = 1024
}
CONF
    export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config
    export XDG_STATE_HOME=$dir/state PULSE_SERVER=unix:$dir/runtime/pulse/native
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
    launch dbus dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile
    for _ in $(seq 50); do
      [ -S "$dir/bus" ] && break
      sleep 0.1
    done
    launch pipewire pipewire
    for _ in $(seq 50); do
      [ -S "$dir/runtime/pipewire-0" ] && break
      sleep 0.1
    done
    launch wireplumber wireplumber
    launch pipewire-pulse pipewire-pulse
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    if ! pactl info >/dev/null 2>&1; then
      echo "$0: the PipeWire server in $dir did not answer; its logs are in $dir" >&2
      exit 1
    fi
    pactl load-module module-null-sink sink_name=slhost_sink format=s16le rate=16000 \
      channels=1 >/dev/null
    pactl set-default-sink slhost_sink
    pactl set-default-source slhost_sink.monitor
    launch keepalive pacat --playback --raw --format=s16le --rate=16000 --channels=1 \
      --latency-msec=200 --device=slhost_sink --client-name=keepalive /dev/zero
    if ! monitor_gives_data; then
      echo "$0: the PipeWire server in $dir gives no data to a recording" >&2
      exit 1
    fi
    echo "export PULSE_SERVER=$PULSE_SERVER"
    # For PipeWire's own clients (pw-record).
    echo "export PIPEWIRE_RUNTIME_DIR=$dir/runtime"
    ;;
  stop)
    stop_all
    ;;
  *)
    usage
    ;;
esac
