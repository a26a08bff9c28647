#!/usr/bin/env bash
# The benchmarks, in one command: installs what they need, builds the recorder into
# build-bench/, measures, prints the tables (results.md, hold.md) and draws the chart.
#
#   bash bench/run.sh           full run (about 20 minutes); results in bench/results/
#   bash bench/run.sh --short   small counts, about three minutes, so that CI keeps the scripts
#                               working; results in build-bench/bench-short/, never in
#                               bench/results/, and not meaningful
set -euo pipefail
cd "$(dirname "$0")/.."

short=()
out=bench/results
if [ "${1:-}" = "--short" ]; then
  short=(--short)
  out=build-bench/bench-short
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--short]" >&2
  exit 2
fi

bash scripts/setup.sh python3 time gnuplot-nox pulseaudio pulseaudio-utils alsa-utils \
  libasound2-plugins sox util-linux pipewire pipewire-pulse wireplumber dbus

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j "$(nproc)" --target recorder

mkdir -p "$out"
/usr/bin/python3 bench/bench.py build-bench/recorder "$out" "${short[@]}"
# The margin a phone leaves: how long each block holds the platform's thread.
/usr/bin/python3 bench/hold.py build-bench/recorder "$out" "${short[@]}"
if [ -f "$out/cpu_rss.tsv" ]; then
  gnuplot -e "data='$out/cpu_rss.tsv'; output='$out/cpu_rss.png'" bench/cpu_rss.gp
  echo "chart: $out/cpu_rss.png"
fi
echo "table: $out/results.md"
