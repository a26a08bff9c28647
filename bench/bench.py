#!/usr/bin/python3
"""Benchmarks of the host recorder, side by side with parecord and arecord.

  bench.py RECORDER OUTDIR [--short]

Runs every measurement in turn, prints each figure as a table row and writes the table to
OUTDIR/results.md, the CPU and memory figures to OUTDIR/cpu_rss.tsv (for the chart) and every
raw sample to OUTDIR/raw.json. The measurements that need a sound server start a private
PulseAudio server with tests/real_input/pulse_server.sh; needs pulseaudio, pulseaudio-utils,
alsa-utils, libasound2-plugins, sox and valgrind. --short runs small counts so that CI keeps the
script working; its figures mean nothing.
"""
import json
import math
import os
import queue
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BLOCK_BYTES = 160000
BLOCK_SAMPLES = BLOCK_BYTES // 2
RATE = 16000
RING_MS = 400  # the stand-in's ring: 6400 frames
HERE = os.path.dirname(os.path.abspath(__file__))
PULSE_SCRIPT = os.path.join(HERE, "..", "tests", "real_input", "pulse_server.sh")
PIPEWIRE_SCRIPT = os.path.join(HERE, "..", "tests", "real_input", "pipewire_server.sh")
PCM_ARGS = {
    "parecord": ["--raw", "--format=s16le", "--rate=16000", "--channels=1"],
    "arecord": ["-q", "-D", "pulse", "-t", "raw", "-f", "S16_LE", "-r", "16000", "-c", "1"],
}

rows = []  # (what, value, target, verdict)
raw = {}


def row(what, value, target="", verdict=""):
    rows.append((what, value, target, verdict))
    print(f"| {what} | {value} | {target} | {verdict} |", flush=True)


def median(values):
    return statistics.median(values) if values else float("nan")


def p95(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.95 * len(ordered)) - 1)] if ordered else float("nan")


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLHOST_")}
    env.update(extra)
    return env


class Process:
    """A child whose stdout lines (or first byte) are timed, and whose rusage is kept."""

    def __init__(self, argv, cwd, env, lines=True, stdout_path=None):
        self.lines = queue.Queue()
        self.first_byte = None
        self.stdout_closed = threading.Event()
        self.started = time.monotonic()
        stdout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
        self.stderr_path = os.path.join(cwd, "stderr")
        with open(self.stderr_path, "ab") as stderr:
            self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                          stdout=stdout, stderr=stderr)
        if stdout_path:
            stdout.close()
            self.stdout_closed.set()
        else:
            target = self._read_lines if lines else self._read_bytes
            threading.Thread(target=target, daemon=True).start()
        self.rusage = None
        self.status = None
        self.ended = None

    def _read_lines(self):
        for line in self.popen.stdout:
            self.lines.put((time.monotonic(), line.decode(errors="replace").rstrip("\n")))
        self.lines.put((time.monotonic(), None))
        self.stdout_closed.set()

    def _read_bytes(self):
        fd = self.popen.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            if self.first_byte is None:
                self.first_byte = time.monotonic()
        self.stdout_closed.set()

    def wait_line(self, wanted, count=1, timeout=60.0):
        """Time of the count-th line equal to `wanted`, or None at EOF or timeout."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            try:
                when, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            if line == wanted:
                seen += 1
                if seen == count:
                    return when

    def send(self, data):
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def wait(self, timeout=30.0):
        """Reaps the child with wait4, killing it after `timeout`; returns its exit status."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, rusage = os.wait4(self.popen.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                self.popen.kill()
                pid, status, rusage = os.wait4(self.popen.pid, 0)
                break
            time.sleep(0.0002)
        self.ended = time.monotonic()
        self.rusage = rusage
        self.status = os.waitstatus_to_exitcode(status)
        self.popen.returncode = self.status
        self.stdout_closed.wait(5)
        return self.status

    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read().strip()


# ---- the ramp ----------------------------------------------------------------------------------


def ramp_bytes(first, count):
    return b"".join((k & 0xFFFF).to_bytes(2, "little") for k in range(first, first + count))


RAMP_PERIOD = ramp_bytes(0, 65536 + BLOCK_SAMPLES)


def expected_block(index):
    start = (index * BLOCK_SAMPLES) % 65536
    return RAMP_PERIOD[2 * start:2 * (start + BLOCK_SAMPLES)]


def gap_samples(data):
    """Samples missing between neighbours in a recorded stretch of the ramp."""
    values = memoryview(data).cast("H")
    return sum((current - previous - 1) & 0xFFFF for previous, current in zip(values, values[1:]))


def missing_samples(data):
    """Samples missing from a recorded ramp that should start at 0."""
    return gap_samples(data) + (memoryview(data).cast("H")[0] if data else 0)


def check_ramp_file(path, blocks):
    """(size ok, samples lost, blocks with a gap) for a file that should hold `blocks` whole
    blocks of the ramp."""
    size_ok = os.path.getsize(path) == blocks * BLOCK_BYTES
    lost, broken = 0, 0
    start = 0  # the value the next block should start with
    previous = b""
    with open(path, "rb") as f:
        while True:
            block = f.read(BLOCK_BYTES)
            if not block:
                break
            if block != RAMP_PERIOD[2 * start:2 * start + len(block)]:
                gaps = gap_samples(previous[-2:] + block) if previous else missing_samples(block)
                lost += gaps
                broken += gaps > 0
            start = (memoryview(block).cast("H")[-1] + 1) % 65536
            previous = block
    return size_ok, lost, broken


# ---- 4. lost samples under slow storage ---------------------------------------------------------


def fifo_run(recorder, delay_ms, speed, blocks):
    """Records `blocks` blocks of the ramp into a FIFO whose reader waits `delay_ms` of audio
    time before it accepts each block; returns the samples missing from what it received."""
    work = tempfile.mkdtemp(prefix="bench-fifo-")
    try:
        fifo = os.path.join(work, "rawFile.pcm")
        os.mkfifo(fifo)
        received_path = os.path.join(work, "received.pcm")
        # A process of its own, so that no thread of ours delays it.
        reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--fifo-reader",
                                   fifo, received_path, str(delay_ms / 1000.0 / speed)])
        p = Process([recorder], work, clean_env({"SLHOST_INPUT": "ramp",
                                                 "SLHOST_SPEED": str(speed)}))
        p.wait_line("Recorder callback!", blocks, timeout=60 + blocks * 10 / speed)
        p.send(b"q\n")
        status = p.wait()
        reader.wait(30)
        with open(received_path, "rb") as f:
            received = f.read()
        with open(received_path + ".times") as f:
            # in audio ms, as the ring counts
            accepted = [float(line) * 1000 * speed for line in f]
        if status != 0 or len(received) % BLOCK_BYTES or len(received) < 2 * BLOCK_BYTES:
            raise RuntimeError(f"FIFO run at {delay_ms} ms: status {status}, "
                               f"{len(received)} bytes, stderr: {p.stderr()}")
        blocks = len(received) // BLOCK_BYTES
        # Samples lost after the write of block k show in block k + 1.
        lost_after = [gap_samples(received[(k + 1) * BLOCK_BYTES - 2:(k + 2) * BLOCK_BYTES])
                      for k in range(blocks - 1)]
        writes = [{"accepted_ms": accepted[k], "lost_after": lost_after[k]}
                  for k in range(blocks - 1)]
        return missing_samples(received), blocks, writes
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench_fifo(recorder, short):
    print("\n## Lost samples under slow storage", flush=True)
    # At speed N the ring covers 400/N ms of wall time: the sweep runs at speed 10 with the
    # reader's delays scaled alike, and the points near the ring are checked at real time.
    speed = 10
    delays = [0, 200, 800] if short else \
        [0, 100, 200, 300, 350, 375, 390, 395, 405, 410, 425, 450, 500, 600, 700, 800]
    checks = [] if short else [375, 390, 398, 402, 410, 425]
    sweep = []
    for delay, run_speed, blocks in [(d, speed, 4) for d in delays] + [(d, 1, 4) for d in checks]:
        lost, got, writes = fifo_run(recorder, delay, run_speed, blocks)
        sweep.append({"delay_ms": delay, "speed": run_speed, "blocks": got, "lost": lost,
                      "writes": writes})
        print(f"  D={delay} ms at speed {run_speed}: {got} blocks, {lost} samples lost; "
              "writes took " + ", ".join(f"{w['accepted_ms']:.1f}" for w in writes)
              + " ms, losing " + ", ".join(str(w["lost_after"]) for w in writes), flush=True)
    raw["fifo"] = sweep
    for run_speed in sorted({s["speed"] for s in sweep}, reverse=True):
        points = [s for s in sweep if s["speed"] == run_speed]
        below = [s for s in points if s["delay_ms"] < RING_MS]
        clean = [s["delay_ms"] for s in points
                 if all(t["lost"] == 0 for t in points if t["delay_ms"] <= s["delay_ms"])]
        # The first write of a run that loses samples took as long as the ring holds plus what
        # it lost. Later ones start with up to a period in the ring: after a loss, a buffer no
        # longer ends where a period does, and the rest of that period waits in the ring.
        seen = []
        for s in points:
            first = next((w for w in s["writes"] if w["lost_after"] > 0), None)
            if first is not None:
                seen.append(first["accepted_ms"] - first["lost_after"] / (RATE / 1000))
        longest = max((w["accepted_ms"] for s in below for w in s["writes"]), default=0)
        lossy_below = [s for s in below if s["lost"] > 0]
        # Scaled, every millisecond of wall-clock jitter weighs `speed` milliseconds of audio:
        # the real-time points are the ones judged.
        judged = run_speed == 1
        row(f"samples lost, FIFO reader delay D per block, speed {run_speed}"
            + (" (delays scaled)" if run_speed != 1 else ""),
            "; ".join(f"{s['delay_ms']} ms: {s['lost']}" for s in points),
            "0 at every D below the ring" if judged else "",
            ("met" if not lossy_below else
             "MISSED at " + ", ".join(f"{s['delay_ms']} ms" for s in lossy_below)
             + f" (a write there took up to {longest:.1f} ms)") if judged else "")
        row(f"largest delay losing nothing, and the ring as the losses show it, speed {run_speed}",
            f"{max(clean) if clean else 'none'} ms; ring "
            + (f"{median(seen):.1f} ms (median over {len(seen)} runs of the first lossy write's"
               " time - its loss)"
               if seen else "not reached"),
            f"ring {RING_MS} ms" if judged else "",
            ("matches" if seen and abs(median(seen) - RING_MS) <= 5 else "DOES NOT MATCH")
            if judged else "")


def fifo_reader(fifo, out_path, wall_delay):
    """Copies the FIFO to out_path, waiting `wall_delay` seconds into each block, and writes
    to out_path.times how long each block took from its first byte to its last. The delay
    starts when a block starts to arrive: the pipe takes 64 KiB of it, and the writer waits for
    the rest until the reader is ready."""
    with open(fifo, "rb", buffering=0) as f, open(out_path, "wb") as out, \
            open(out_path + ".times", "w") as times:
        while True:
            block = bytearray(f.read(1))
            if not block:
                return
            first = time.monotonic()
            time.sleep(wall_delay)
            while len(block) < BLOCK_BYTES:
                chunk = f.read(BLOCK_BYTES - len(block))
                if not chunk:
                    break
                block += chunk
            times.write(f"{time.monotonic() - first}\n")
            out.write(block)


# ---- 2 and 3. start and stop latency ------------------------------------------------------------


def latency_run(tool, recorder, env, work):
    """(start, stop) in ms of one run: exec to "Recording!" (or first audio byte), and "q" (or
    SIGINT) to exit."""
    if tool.startswith("recorder"):
        started = time.monotonic()
        p = Process([recorder], work, env)
        recording = p.wait_line("Recording!", timeout=30)
        if recording is None:
            p.wait(5)
            raise RuntimeError(f"{tool}: no Recording! line; stderr: {p.stderr()}")
        time.sleep(random.uniform(0.3, 0.8))  # any phase of the capture period
        sent = time.monotonic()
        p.send(b"q\n")
    else:
        argv = [tool] + PCM_ARGS[tool]
        started = time.monotonic()
        p = Process(argv, work, env, lines=False)
        deadline = time.monotonic() + 30
        while p.first_byte is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        if p.first_byte is None:
            p.popen.kill()
            p.wait(5)
            raise RuntimeError(f"{tool}: no audio; stderr: {p.stderr()}")
        recording = p.first_byte
        time.sleep(random.uniform(0.3, 0.8))
        sent = time.monotonic()
        p.popen.send_signal(signal.SIGINT)
    status = p.wait(30)
    if status != 0 and not (tool == "arecord" and status in (1, -signal.SIGINT)):
        raise RuntimeError(f"{tool}: status {status}; stderr: {p.stderr()}")
    return (recording - started) * 1000, (p.ended - sent) * 1000


def bench_latency(recorder, pulse_env, runs):
    print("\n## Start and stop latency", flush=True)
    tools = [("recorder, ramp", clean_env({"SLHOST_INPUT": "ramp", "SLHOST_SPEED": "1"}))]
    if pulse_env is not None:
        device = clean_env(dict(pulse_env, SLHOST_INPUT="device"))
        server = clean_env(dict(pulse_env, SLHOST_INPUT="server"))
        tools += [("recorder, server input", server), ("recorder, ALSA input", device),
                  ("parecord", device), ("arecord", device)]
    results = {}
    work = tempfile.mkdtemp(prefix="bench-latency-")
    try:
        # Interleaved, so that a change of load touches every tool alike.
        for _ in range(runs):
            for name, env in tools:
                tool = name if not name.startswith("recorder") else "recorder"
                start, stop = latency_run(tool, recorder, env, work)
                results.setdefault(name, {"start": [], "stop": []})
                results[name]["start"].append(start)
                results[name]["stop"].append(stop)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    raw["latency"] = results
    parecord_stop = median(results["parecord"]["stop"]) if "parecord" in results else None
    for name, _ in tools:
        stop = results[name]["stop"]
        how = '"q"' if name.startswith("recorder") else "SIGINT"
        target, verdict = "", ""
        if name.startswith("recorder"):
            target = "median <= 5 ms" + (", <= parecord" if parecord_stop is not None else "")
            misses = []
            if median(stop) > 5:
                misses.append(f"{median(stop) - 5:.1f} ms over 5 ms")
            if parecord_stop is not None and median(stop) > parecord_stop:
                misses.append(f"{median(stop) - parecord_stop:.1f} ms slower than parecord")
            verdict = "MISSED: " + ", ".join(misses) if misses else "met"
        row(f"stop latency, {name} ({how} to exit, {len(stop)} runs)",
            f"median {median(stop):.1f} ms, p95 {p95(stop):.1f} ms", target, verdict)
    for name, _ in tools:
        start = results[name]["start"]
        until = '"Recording!"' if name.startswith("recorder") else "first audio byte"
        row(f"start latency, {name} (exec to {until}, {len(start)} runs)",
            f"median {median(start):.1f} ms, p95 {p95(start):.1f} ms")


# ---- 1. CPU and peak RSS on the private server --------------------------------------------------


def only_child(pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise RuntimeError(f"no child of {pid}")


RECORDER_INPUTS = {"recorder": "server", "recorder, ALSA": "device"}


def cpu_run(tool, recorder, env, seconds, work, signal_path):
    """CPU seconds and peak RSS (KiB) of recording `seconds` of the played signal.

    The tool runs under /usr/bin/time, whose small image keeps the peak RSS of the fork before
    exec out of the figure (a fork of this script would count its own 30 MB); the CPU time is
    wait4's for time and the tool together, time's own share being about a millisecond."""
    wanted = seconds * RATE * 2
    player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                               "--channels=1", "--device=slhost_sink", signal_path],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    out = os.path.join(work, "rawFile.pcm")
    peak = os.path.join(work, "peak_rss")
    for path in (out, peak):
        if os.path.exists(path):
            os.unlink(path)
    timed = ["/usr/bin/time", "-f", "%M", "-o", peak]
    try:
        if tool in RECORDER_INPUTS:
            p = Process(timed + [recorder], work, dict(env, SLHOST_INPUT=RECORDER_INPUTS[tool]))
            if p.wait_line("Recorder callback!", wanted // BLOCK_BYTES,
                           timeout=seconds + 30) is None:
                p.wait(5)
                raise RuntimeError(f"recorder: stopped early; stderr: {p.stderr()}")
            p.send(b"q\n")
        else:
            p = Process(timed + [tool] + PCM_ARGS[tool] + [out], work, env,
                        stdout_path=os.devnull)
            deadline = time.monotonic() + seconds + 30
            while time.monotonic() < deadline:
                if os.path.exists(out) and os.path.getsize(out) >= wanted:
                    break
                if p.popen.poll() is not None:
                    raise RuntimeError(f"{tool}: ended early; stderr: {p.stderr()}")
                time.sleep(0.05)
            os.kill(only_child(p.popen.pid), signal.SIGINT)  # time itself ignores SIGINT
        p.wait(30)
        size = os.path.getsize(out)
        if size < wanted:
            raise RuntimeError(f"{tool}: recorded {size} of {wanted} bytes; {p.stderr()}")
        with open(peak) as f:
            rss = int(f.read().split()[-1])
        return p.cpu(), rss, size / (2 * RATE), p.rusage.ru_nvcsw
    finally:
        player.terminate()
        player.wait()


def bench_cpu(recorder, pulse_env, lengths, rounds, server):
    """CPU of each tool for recordings of two lengths, interleaved: per recorded minute over the
    longer one, and split by a straight-line fit into a start-up part and a steady part per
    minute; wake-ups (voluntary context switches of all threads) per recorded second and peak
    RSS (KiB) over the longer one. Returns {tool: figures}."""
    short_s, long_s = lengths
    print(f"\n## CPU and peak RSS, {server}, {short_s} and {long_s} s recorded, {rounds} rounds",
          flush=True)
    assert all(s * RATE * 2 % BLOCK_BYTES == 0 for s in lengths), "whole 5 s blocks"
    work = tempfile.mkdtemp(prefix="bench-cpu-")
    tools = ["recorder", "recorder, ALSA", "parecord", "arecord"]
    results = {t: {s: {"cpu": [], "rss": [], "audio_s": [], "wakeups": []} for s in lengths}
               for t in tools}
    try:
        signal_path = os.path.join(work, "signal.raw")
        # Brown noise under a slow sweep: the same non-periodic sound for every run.
        subprocess.run(["sox", "-q", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                        "-t", "raw", signal_path, "synth", str(long_s + 20), "brownnoise",
                        "synth", str(long_s + 20), "sine", "mix", "200-3000", "vol", "0.5"],
                       check=True)
        env = clean_env(pulse_env)
        for round_index in range(rounds):
            for seconds in lengths:
                for tool in tools:
                    cpu, rss, audio, wakeups = cpu_run(tool, recorder, env, seconds, work,
                                                       signal_path)
                    r = results[tool][seconds]
                    r["cpu"].append(cpu)
                    r["rss"].append(rss)
                    r["audio_s"].append(audio)
                    r["wakeups"].append(wakeups)
                    print(f"  round {round_index + 1}, {seconds} s, {tool}: {cpu:.3f} s CPU, "
                          f"{rss} KiB, {audio:.1f} s audio, {wakeups} voluntary context "
                          "switches", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    raw.setdefault("cpu", {})[server] = {t: {str(s): v for s, v in r.items()}
                                         for t, r in results.items()}
    figures = {}
    for tool in tools:
        short, long = results[tool][short_s], results[tool][long_s]
        cpu_short, cpu_long = median(short["cpu"]), median(long["cpu"])
        audio_short, audio_long = median(short["audio_s"]), median(long["audio_s"])
        steady = (cpu_long - cpu_short) / (audio_long - audio_short) * 60
        figures[tool] = {
            "per_minute": median([c * 60 / a for c, a in zip(long["cpu"], long["audio_s"])]),
            "steady": steady,
            "startup": cpu_short - steady * audio_short / 60,
            "wakeups": median([w / a for w, a in zip(long["wakeups"], long["audio_s"])]),
            "rss": median(long["rss"]),
        }
    mine, pa, ar = figures["recorder"], figures["parecord"], figures["arecord"]
    busy = server.startswith("busy")
    quiet = server.startswith("quiet")
    for tool in tools:
        f = figures[tool]
        target, verdict = "", ""
        if tool == "recorder" and busy:
            worst = max(f["per_minute"] / pa["per_minute"], f["per_minute"] / ar["per_minute"])
            target = "<= 0.25 of parecord's and arecord's; <= 1 wake-up/s"
            ok = worst <= 0.25 and f["wakeups"] <= 1
            verdict = (f"{'met' if ok else 'MISSED'}: {worst:.2f} of the cheaper tool's CPU; "
                       f"wake-ups {f['wakeups']:.2f}/s")
        if tool == "recorder" and quiet:
            steady_ratio = f["steady"] / pa["steady"] if pa["steady"] > 0 else float("inf")
            total_ratio = f["per_minute"] / pa["per_minute"]
            target = ("steady <= 0.5 of parecord's, <= 0.7 with start-up over 60 s; "
                      "<= 1 wake-up/s")
            ok = steady_ratio <= 0.5 and total_ratio <= 0.7 and f["wakeups"] <= 1
            verdict = (f"{'met' if ok else 'MISSED'}: steady {steady_ratio:.2f}, with start-up "
                       f"{total_ratio:.2f} of parecord's; wake-ups {f['wakeups']:.2f}/s")
        row(f"CPU per recorded minute, {tool}, {server} (medians of {rounds})",
            f"{f['per_minute']:.3f} s over {long_s} s ({f['per_minute'] / mine['per_minute']:.2f}"
            f" x recorder); steady {f['steady']:.3f} s/min, start-up {f['startup']:.3f} s; "
            f"{f['wakeups']:.2f} wake-ups/s", target, verdict)
    for tool in tools:
        f = figures[tool]
        target, verdict = "", ""
        if tool == "recorder":
            target = "<= parecord's"
            verdict = "met" if f["rss"] <= pa["rss"] else \
                f"MISSED by {(f['rss'] - pa['rss']) / 1024:.2f} MiB"
        row(f"peak RSS, {tool}, {server} (median of {rounds})",
            f"{f['rss'] / 1024:.2f} MiB ({f['rss'] / mine['rss']:.2f} x recorder)", target,
            verdict)
    return figures


def quiet_keepalive(pulse_dir, pulse_env):
    """Replaces the server's keepalive stream by one that asks for 1 s of latency. The null
    sink renders in blocks as short as its most demanding stream asks (the server script's
    keepalive asks for 20 ms), and its monitor hands every block to every recording client:
    about 230 wake-ups a second for any of them, whatever period it asked for."""
    pid_file = os.path.join(pulse_dir, "keepalive.pid")
    with open(pid_file) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGTERM)
    for _ in range(50):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    keepalive = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le",
                                  "--rate=16000", "--channels=1", "--device=slhost_sink",
                                  "--latency-msec=1000", "--client-name=keepalive", "/dev/zero"],
                                 env=clean_env(pulse_env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
    with open(pid_file, "w") as f:  # the server script stops it with the server
        f.write(f"{keepalive.pid}\n")
    time.sleep(2)


def write_chart_data(outdir, figures):
    servers = list(figures)
    tools = list(next(iter(figures.values())))
    with open(os.path.join(outdir, "cpu_rss.tsv"), "w") as f:
        f.write("tool\t" + "\t".join(f"cpu_s_per_min ({server})" for server in servers)
                + "\t" + "\t".join(f"rss_mib ({server})" for server in servers) + "\n")
        for tool in tools:
            f.write(tool + "\t"
                    + "\t".join(f"{figures[s][tool]['per_minute']:.4f}" for s in servers) + "\t"
                    + "\t".join(f"{figures[s][tool]['rss'] / 1024:.2f}" for s in servers)
                    + "\n")


# ---- 5. the long run and instructions per block -------------------------------------------------


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def bench_long(recorder, blocks, speed):
    print(f"\n## Long run: {blocks} blocks of the ramp at speed {speed}", flush=True)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="bench-long-", dir=base)
    try:
        p = Process([recorder], work, clean_env({"SLHOST_INPUT": "ramp",
                                                 "SLHOST_SPEED": str(speed)}))
        samples = []  # (blocks seen, RSS KiB)
        seen = 0
        deadline = time.monotonic() + blocks * 5.0 / speed + 120
        next_sample = 0.0
        while seen < blocks and time.monotonic() < deadline:
            try:
                _, line = p.lines.get(timeout=0.1)
            except queue.Empty:
                line = ""
            if line is None:
                break
            if line == "Recorder callback!":
                seen += 1
            if time.monotonic() >= next_sample:
                value = rss_kib(p.popen.pid)
                if value is not None:
                    samples.append((seen, value))
                next_sample = time.monotonic() + 0.25
        p.send(b"q\n")
        status = p.wait(30)
        while True:  # callbacks after the last one read above
            _, line = p.lines.get(timeout=5)
            if line is None:
                break
            seen += line == "Recorder callback!"
        size_ok, lost, broken = check_ramp_file(os.path.join(work, "rawFile.pcm"), seen)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    raw["long"] = {"blocks": seen, "speed": speed, "rss_samples": samples, "status": status,
                   "lost": lost, "broken_blocks": broken}
    settled = [v for b, v in samples if b >= max(1, seen // 10)]
    growth = (settled[-1] - settled[0]) if len(settled) >= 2 else None
    row(f"long run, {seen} blocks ({seen * 5 / 3600:.2f} h of audio) at speed {speed}",
        f"status {status}; file {'whole' if size_ok else 'NOT whole'}, "
        + ("unbroken" if lost == 0 else f"{lost} samples missing in {broken} blocks"),
        "whole, unbroken", "met" if status == 0 and size_ok and lost == 0 else "MISSED")
    if settled:
        row(f"RSS over the long run ({len(samples)} samples, from block {max(1, seen // 10)})",
            f"{min(settled)}-{max(settled)} KiB, end minus start {growth:+d} KiB",
            "flat", "met" if max(settled) - min(settled) <= 256 else "MISSED")


def callgrind_ir(recorder, blocks, work):
    out = os.path.join(work, f"callgrind.{blocks}")
    p = Process(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", recorder], work,
                clean_env({"SLHOST_INPUT": "ramp", "SLHOST_SPEED": "0"}))
    p.wait_line("Recorder callback!", blocks, timeout=600)
    p.send(b"q\n")
    p.wait(600)
    seen = blocks
    while True:
        _, line = p.lines.get(timeout=5)
        if line is None:
            break
        seen += line == "Recorder callback!"
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", out],
                              capture_output=True, text=True).stdout
    own = None
    for line in annotate.splitlines():
        if "bqRecorderCallback" in line:
            own = int(line.split()[0].replace(",", ""))
            break
    return seen, total, own


def bench_callgrind(recorder, few, many):
    print(f"\n## Instructions per block (callgrind, {few} and {many} blocks)", flush=True)
    work = tempfile.mkdtemp(prefix="bench-callgrind-")
    try:
        a = callgrind_ir(recorder, few, work)
        b = callgrind_ir(recorder, many, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    raw["callgrind"] = {"few": a, "many": b}
    blocks = b[0] - a[0]
    per_block = (b[1] - a[1]) / blocks
    row(f"instructions per block, whole process (ramp unpaced; runs of {a[0]} and {b[0]} blocks)",
        f"{per_block / 1e6:.3f} M")
    if a[2] is not None and b[2] is not None:
        own = (b[2] - a[2]) / blocks
        row("instructions per block in the program's callback (write and re-enqueue)",
            f"{own / 1e3:.1f} k ({own / BLOCK_SAMPLES:.3f} per sample)")


# ---- the private server -------------------------------------------------------------------------


def start_pulse(directory, script=PULSE_SCRIPT):
    if not os.path.exists(script):
        return None
    result = subprocess.run(["bash", script, "start", directory], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        print(f"bench: cannot start the private server: {result.stderr.strip()}",
              file=sys.stderr)
        return None
    env = {}
    for line in result.stdout.splitlines():
        if line.startswith("export ") and "=" in line:
            key, value = line[len("export "):].split("=", 1)
            env[key] = value
    return env


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--fifo-reader":
        fifo_reader(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        return 0
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    recorder = os.path.abspath(sys.argv[1])
    outdir = os.path.abspath(sys.argv[2])
    short = "--short" in sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    random.seed(5)
    print(f"# {time.strftime('%Y-%m-%d %H:%M %Z')}, {os.cpu_count()} cores, "
          f"{'short' if short else 'full'} run\n", flush=True)
    print("| measurement | result | target | verdict |\n|---|---|---|---|", flush=True)

    bench_fifo(recorder, short)
    pulse_dir = tempfile.mkdtemp(prefix="bench-pulse-")
    pulse_env = start_pulse(pulse_dir)
    try:
        bench_latency(recorder, pulse_env, 3 if short else 20)
        if pulse_env is not None:
            lengths, rounds = ((5, 10), 1) if short else ((10, 60), 3)
            figures = {"busy server": bench_cpu(recorder, pulse_env, lengths, rounds,
                                                "busy server")}
            quiet_keepalive(pulse_dir, pulse_env)
            figures["quiet server"] = bench_cpu(recorder, pulse_env, lengths, rounds,
                                                "quiet server")
            pipewire_dir = tempfile.mkdtemp(prefix="bench-pipewire-")
            pipewire_env = start_pulse(pipewire_dir, PIPEWIRE_SCRIPT)
            try:
                if pipewire_env is not None:
                    figures["PipeWire"] = bench_cpu(recorder, pipewire_env, lengths, rounds,
                                                    "PipeWire")
            finally:
                if pipewire_env is not None:
                    subprocess.run(["bash", PIPEWIRE_SCRIPT, "stop", pipewire_dir],
                                   stdin=subprocess.DEVNULL)
                shutil.rmtree(pipewire_dir, ignore_errors=True)
            write_chart_data(outdir, figures)
        else:
            row("CPU and peak RSS against parecord and arecord", "not measured",
                "", "no private server")
    finally:
        if pulse_env is not None:
            subprocess.run(["bash", PULSE_SCRIPT, "stop", pulse_dir], stdin=subprocess.DEVNULL)
        shutil.rmtree(pulse_dir, ignore_errors=True)
    bench_long(recorder, 20 if short else 2000, 50)
    bench_callgrind(recorder, 2 if short else 10, 4 if short else 40)

    with open(os.path.join(outdir, "results.md"), "w") as f:
        f.write(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
                f"{'short' if short else 'full'} run\n\n")
        f.write("| measurement | result | target | verdict |\n|---|---|---|---|\n")
        for r in rows:
            f.write("| " + " | ".join(r) + " |\n")
    with open(os.path.join(outdir, "raw.json"), "w") as f:
        json.dump(raw, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
