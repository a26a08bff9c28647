#!/usr/bin/python3
"""How long the recorder holds the platform's thread per block, against a phone's margin.

  hold.py RECORDER OUTDIR [--short]

On a phone the buffer-queue callback runs on the platform's own thread, and while it runs that
thread takes no audio: it waits in the record track (60 ms, after which the platform says its
buffer was full) and then in the record thread's ring of 7 hardware periods, and only past both
is audio lost: after 200, 130 and 95 ms at 20, 10 and 5 ms periods (bench/README.md). The
stand-in times each callback (its trace's "Callback recorder held N us" lines); this records the
ramp at 100 times real time (a block every 50 ms) into /dev/null (the program's own work alone),
a tmpfs file and a file on the disk under OUTDIR, and prints the median, p99 and max hold per
block of each, and how many holds passed each of those times, to OUTDIR/hold.md. Judged: the
program's own work (on /dev/null) within 1 ms per block at p99; every hold within 95 ms, so that
no phone loses audio, and the holds past the track's 60 ms counted.
"""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "real_input"))
import record_check  # noqa: E402  children with a file-size limit that die with this script

BLOCK_BYTES = 160000
SPEED = 100
# The track's time, after which the platform says it is full, and the loss-free times at 5, 10
# and 20 ms hardware periods, in microseconds.
TRACK_US = 60000
LOSS_FREE_US = [(5, 95000), (10, 130000), (20, 200000)]


def holds_us(recorder, where, blocks):
    """Records `blocks` blocks with rawFile.pcm at `where` (None: /dev/null); returns the holds."""
    work = tempfile.mkdtemp(prefix="hold-", dir=where if where else None)
    try:
        if where is None:
            os.symlink("/dev/null", os.path.join(work, "rawFile.pcm"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLHOST_")}
        env.update(SLHOST_INPUT="ramp", SLHOST_SPEED=str(SPEED),
                   SLHOST_TRACE=os.path.join(work, "trace"))
        process = record_check.popen([recorder], cwd=work, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        done = 0
        deadline = time.monotonic() + blocks * 5 / SPEED * 3 + 30
        while done < blocks and time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            done += line == b"Recorder callback!\n"
        process.stdin.write(b"q\n")
        process.stdin.flush()
        _, err = process.communicate(timeout=60)
        if process.returncode != 0 or err:
            raise RuntimeError(f"recorder failed ({process.returncode}): {err.decode()}")
        with open(os.path.join(work, "trace")) as trace:
            found = [int(m.group(1)) for m in re.finditer(r"^Callback recorder held (\d+) us$",
                                                           trace.read(), re.M)]
        if len(found) < blocks:
            raise RuntimeError(f"only {len(found)} callbacks of {blocks} timed")
        return found
    finally:
        shutil.rmtree(work, ignore_errors=True)


def commit_of_checkout():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
        # The benchmark's own results, written just before, are not the code measured.
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain",
                                "--untracked-files=no", "--", ".", ":(exclude)bench/results"],
                               capture_output=True, text=True).stdout
    except OSError:  # no git here
        return "unknown commit"
    return (head or "unknown commit") + ("-dirty" if dirty.strip() else "")


def p99(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--short"):
        print(__doc__, file=sys.stderr)
        return 2
    recorder, outdir = os.path.abspath(argv[1]), argv[2]
    # Within the 100 MB that record_check's children may write.
    blocks = 30 if len(argv) == 4 else 500
    os.makedirs(outdir, exist_ok=True)
    outputs = [("/dev/null", None), ("tmpfs (/dev/shm)", "/dev/shm"),
               ("disk file (" + os.path.abspath(outdir) + ")", os.path.abspath(outdir))]
    rows = ["| Output | Blocks | Median | p99 | Max | Past 60 ms (full) | "
            "Past 95 / 130 / 200 ms (lost at 5 / 10 / 20 ms) | Target | Verdict |",
            "|---|---|---|---|---|---|---|---|---|"]
    failed = False
    for name, where in outputs:
        if where is not None and not os.path.isdir(where):
            continue
        found = holds_us(recorder, where, blocks)
        median, high, top = statistics.median(found), p99(found), max(found)
        full = sum(1 for hold in found if hold > TRACK_US)
        lost = " / ".join(str(sum(1 for hold in found if hold > limit))
                          for _, limit in LOSS_FREE_US)
        if where is None:
            target, met = "p99 <= 1 ms (the program's own work)", high <= 1000
        else:
            target, met = "max <= 95 ms (no loss at any period)", top <= LOSS_FREE_US[0][1]
        failed |= not met
        rows.append(f"| {name} | {len(found)} | {median / 1000:.3f} ms | {high / 1000:.3f} ms | "
                    f"{top / 1000:.3f} ms | {full} | {lost} | {target} | "
                    f"{'met' if met else 'MISSED'} |")
        print(rows[-1], flush=True)
    commit = commit_of_checkout()
    with open(os.path.join(outdir, "hold.md"), "w") as out:
        out.write(f"# The platform's thread held per block, at commit {commit}\n\n"
                  f"The ramp at {SPEED} times real time (a block every {5000 // SPEED} ms), "
                  f"{blocks} blocks per output; the stand-in timed each callback.\n\n")
        out.write("\n".join(rows) + "\n")
    return 1 if failed and len(argv) == 3 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
