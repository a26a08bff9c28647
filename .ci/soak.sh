#!/usr/bin/env bash
# A long recording: 2000 blocks (2.8 h of audio) of the stand-in's ramp at 200 times real
# time, about a minute. Fails unless the recorder exits 0, the file is the whole blocks of an
# unbroken ramp and its VmRSS stays flat (tests/soak/soak.py says how).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh python3
bash scripts/build.sh
/usr/bin/python3 tests/soak/soak.py build/recorder 2000
