# Sourced by pulse_server.sh and pipewire_server.sh: their command line, stopping a daemon by
# its pid file, and the wait until the sink's monitor gives a recording data.

usage() {
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
command=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

# Stops the process named in `file`, politely first, and waits until it is gone.
stop_pid() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$file"
}

# True once a short recording from the sink's monitor returns data: a fresh server's first
# client can get nothing for a second or two.
monitor_gives_data() {
  local got=0
  for _ in $(seq 20); do
    got=$(timeout 2 parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 \
      --device=slhost_sink.monitor 2>/dev/null | head -c 3200 | wc -c) || true
    [ "$got" -eq 3200 ] && return 0
  done
  return 1
}
