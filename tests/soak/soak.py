#!/usr/bin/python3
"""A long recording of the ramp: the file must be whole and unbroken, and memory flat.

  soak.py RECORDER [BLOCKS]

Records BLOCKS (default 2000) blocks of the stand-in's ramp at SLHOST_SPEED=200 with a
60000 ms ring (300 ms of real time at that speed), samples the recorder's VmRSS while it runs,
then stops it with "q". Fails unless the exit status is 0, the file holds exactly the whole
blocks the recorder reported, sample k of it is k mod 65536 (16-bit little-endian) throughout,
and VmRSS varies by at most 256 KiB after the first 10% of the blocks.

The recorder runs with a file-size limit and dies with this script.
"""
import ctypes
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BLOCK_BYTES = 160000
BLOCK_SAMPLES = BLOCK_BYTES // 2
SPEED = 200
RING_MS = "input"  # the ramp keeps up to a minute for a late reader: not about the phone
RSS_SPREAD_KIB = 256
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def limit_child(file_limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            os._exit(127)
        if os.getppid() == 1:  # the parent died before prctl took effect
            os._exit(127)
    return preexec


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# Block i of the ramp starts at sample (i * BLOCK_SAMPLES) mod 65536: one period plus one block
# of the pattern holds every block as a slice.
PATTERN = b"".join((k & 0xFFFF).to_bytes(2, "little") for k in range(65536 + BLOCK_SAMPLES))


def check_file(path, blocks):
    """A list of faults of a file that should be `blocks` whole blocks of the ramp."""
    faults = []
    size = os.path.getsize(path)
    if size != blocks * BLOCK_BYTES:
        faults.append(f"file is {size} bytes, not {blocks} whole blocks ({blocks * BLOCK_BYTES})")
    broken = []
    with open(path, "rb") as f:
        index = 0
        while True:
            block = f.read(BLOCK_BYTES)
            if not block:
                break
            start = 2 * (index * BLOCK_SAMPLES % 65536)
            if block != PATTERN[start:start + len(block)]:
                broken.append(index)
            index += 1
    if broken:
        faults.append(f"{len(broken)} blocks break the ramp, the first at block {broken[0]}")
    return faults


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    recorder = os.path.abspath(sys.argv[1])
    blocks = int(sys.argv[2]) if len(sys.argv) == 3 else 2000
    file_limit = blocks * BLOCK_BYTES + 10 * 1000 * 1000
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="soak-", dir=base)
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLHOST_")}
    env.update(SLHOST_INPUT="ramp", SLHOST_SPEED=str(SPEED), SLHOST_RING_MS=RING_MS)
    print(f"soak: {blocks} blocks of the ramp ({blocks * 5 / 3600:.2f} h of audio) at speed "
          f"{SPEED}, SLHOST_RING_MS={RING_MS}", flush=True)
    started = time.monotonic()
    try:
        with open(os.path.join(work, "stderr"), "wb") as stderr:
            p = subprocess.Popen([recorder], cwd=work, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=stderr,
                                 preexec_fn=limit_child(file_limit))
        seen = [0]
        done = threading.Event()
        enough = threading.Event()

        def read_lines():
            for line in p.stdout:
                if line == b"Recorder callback!\n":
                    seen[0] += 1
                    if seen[0] >= blocks:
                        enough.set()
            done.set()
            enough.set()

        threading.Thread(target=read_lines, daemon=True).start()
        samples = []  # (blocks seen, VmRSS KiB)
        deadline = time.monotonic() + blocks * 5.0 / SPEED * 3 + 60
        while not enough.is_set() and time.monotonic() < deadline:
            value = rss_kib(p.pid)
            if value is not None:
                samples.append((seen[0], value))
            enough.wait(0.1)
        timed_out = not enough.is_set()
        try:
            p.stdin.write(b"q\n")
            p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
        done.wait(10)
        with open(os.path.join(work, "stderr"), errors="replace") as f:
            err = f.read().strip()
        faults = []
        if timed_out:
            faults.append(f"only {seen[0]} of {blocks} blocks before the deadline")
        if status != 0:
            faults.append(f"exit status {status}")
        if seen[0] < blocks:
            faults.append(f"{seen[0]} blocks reported, {blocks} wanted")
        path = os.path.join(work, "rawFile.pcm")
        if os.path.exists(path):
            faults += check_file(path, seen[0])
        else:
            faults.append("no rawFile.pcm")
        settled = [v for b, v in samples if b >= blocks // 10]
        if len(settled) < 2:
            faults.append(f"only {len(settled)} RSS samples after block {blocks // 10}")
        else:
            spread = max(settled) - min(settled)
            print(f"soak: VmRSS {min(settled)}-{max(settled)} KiB over {len(settled)} samples "
                  f"from block {blocks // 10}, end minus start {settled[-1] - settled[0]:+d} KiB",
                  flush=True)
            if spread > RSS_SPREAD_KIB:
                faults.append(f"VmRSS varies by {spread} KiB after block {blocks // 10}, more "
                              f"than {RSS_SPREAD_KIB}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"soak: status {status}, {seen[0]} blocks in {time.monotonic() - started:.0f} s",
          flush=True)
    if faults:
        for fault in faults:
            print(f"soak: FAILED: {fault}", file=sys.stderr)
        if err:
            print(f"soak: the recorder's stderr: {err}", file=sys.stderr)
        return 1
    print("soak: passed: file whole and unbroken, VmRSS flat", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
