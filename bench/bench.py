#!/usr/bin/python3
"""The host recorder side by side with parecord, `arecord -D pulse` and, on PipeWire, pw-record.

  bench.py RECORDER OUTDIR [--short]

Measures CPU per recorded minute (split into a start-up and a steady part), wake-ups per second
of the steady part (per thread too) and memory (USS, PSS, anonymous, RSS) on a busy, a quiet
and an idle private PulseAudio server and on PipeWire, the wake-ups of a recorder after a loss
on PipeWire (stopped 140 s), stop latency, and the blocks a "q" just after a block's end keeps;
prints each figure as a table row and writes the table to OUTDIR/results.md, the CPU and memory
figures to OUTDIR/cpu_rss.tsv (for the chart) and every raw sample to OUTDIR/raw.json. The
servers come from tests/real_input/pulse_server.sh and pipewire_server.sh; needs pulseaudio,
pulseaudio-utils, pipewire, pipewire-pulse, wireplumber, alsa-utils, libasound2-plugins, sox
and time. --short runs small counts so that CI keeps the script working; its figures mean
nothing. bench/README.md says what each figure means.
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
RATE = 16000
BLOCK_S = BLOCK_BYTES / (2 * RATE)  # seconds of audio a block holds
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PULSE_SCRIPT = os.path.join(ROOT, "tests", "real_input", "pulse_server.sh")
PIPEWIRE_SCRIPT = os.path.join(ROOT, "tests", "real_input", "pipewire_server.sh")
PCM_ARGS = {
    "parecord": ["--raw", "--format=s16le", "--rate=16000", "--channels=1"],
    "arecord": ["-q", "-D", "pulse", "-t", "raw", "-f", "S16_LE", "-r", "16000", "-c", "1"],
    "pw-record": ["--rate", "16000", "--channels", "1", "--format", "s16"],
}
# pw-record writes a RIFF/WAVE header to any file it is given, whatever its name, and raw
# samples only to standard output.
TO_STDOUT = {"pw-record"}
# A recording's steady part starts this long after it began.
STEADY_FROM_S = 5
# A stream that joins a PipeWire graph gets one cycle of silence first: 1024 samples at 16 kHz
# (seen with parecord and the recorder alike).
JOIN_SILENCE_SAMPLES = 1024
# What the recorder's memory may exceed parecord's by: its buffer and a little.
USS_MARGIN_KIB = 256
# The timed tool is a child of /usr/bin/time: it dies with time, as time dies with this script.
WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"]

sys.path.insert(0, os.path.join(ROOT, "tests", "real_input"))
import record_check  # noqa: E402  the real-input check's alignment and comparison

rows = []  # (what, value, target, verdict)
notes = []
raw = {}
output_lock = threading.Lock()


def say(text):
    with output_lock:
        print(text, flush=True)


def row(what, value, target="", verdict=""):
    rows.append((what, value, target, verdict))
    say(f"| {what} | {value} | {target} | {verdict} |")


def note(text):
    notes.append(text)
    say(f"\n{text}\n")


def judge(checks):
    """"met" or "MISSED by ..." from (what, value, limit, unit) checks of value <= limit."""
    misses = [f"{value - limit:.{digits}f}{unit}" + (f" on {what}" if what else "")
              + f" ({value:.{digits}f}{unit} > {limit:.{digits}f}{unit})"
              for what, value, limit, unit, digits in checks if not value <= limit]
    return "met" if not misses else "MISSED by " + "; ".join(misses)


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, fraction):
    """The smallest value that `fraction` of the values are at most (nearest rank)."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)] if ordered else float("nan")


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLHOST_")}
    env.update(extra)
    return env


limit_child = record_check.limit_child  # a file-size limit, and death with this script
popen = record_check.popen


class Process:
    """A child whose stdout lines are timed, and whose rusage is kept."""

    def __init__(self, argv, cwd, env, stdout_path=None):
        self.lines = queue.Queue()
        self.arrivals = []  # (time, line) of every stdout line, in order
        self.stdout_closed = threading.Event()
        stdout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
        self.stderr_path = os.path.join(cwd, "stderr")
        with open(self.stderr_path, "ab") as stderr:
            self.popen = popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=stdout,
                               stderr=stderr)
        if stdout_path:
            stdout.close()
            self.stdout_closed.set()
        else:
            threading.Thread(target=self._read_lines, daemon=True).start()
        self.rusage = None
        self.status = None
        self.ended = None

    def _read_lines(self):
        for line in self.popen.stdout:
            arrival = (time.monotonic(), line.decode(errors="replace").rstrip("\n"))
            self.arrivals.append(arrival)
            self.lines.put(arrival)
        self.lines.put((time.monotonic(), None))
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


# ---- stop latency -------------------------------------------------------------------------------


def first_byte(path, p, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        if p.popen.poll() is not None:
            return False
        time.sleep(0.001)
    return False


def tool_process(argv_before, tool, out, cwd, env):
    """The other tool recording raw samples to `out`."""
    if tool in TO_STDOUT:
        return Process(argv_before + [tool] + PCM_ARGS[tool] + ["-"], cwd, env, stdout_path=out)
    return Process(argv_before + [tool] + PCM_ARGS[tool] + [out], cwd, env,
                   stdout_path=os.devnull)


def stop_run(tool, recorder, env, work):
    """Milliseconds from "q" (the recorder) or SIGINT (the others) to exit, sent 0.3 to 0.8 s
    after the recorder's "Recording!" or the others' first audio byte in their file: at any
    phase of the capture period."""
    out = os.path.join(work, "rawFile.pcm")
    if os.path.exists(out):
        os.unlink(out)
    if tool.startswith("recorder"):
        p = Process([recorder], work, env)
        ready = p.wait_line("Recording!", timeout=30) is not None
    else:
        p = tool_process([], tool, out, work, env)
        ready = first_byte(out, p)
    if not ready:
        p.popen.kill()
        p.wait(5)
        raise RuntimeError(f"{tool}: did not start recording; stderr: {p.stderr()}")
    time.sleep(random.uniform(0.3, 0.8))
    sent = time.monotonic()
    if tool.startswith("recorder"):
        p.send(b"q\n")
    else:
        p.popen.send_signal(signal.SIGINT)
    status = p.wait(30)
    if status != 0 and not (tool == "arecord" and status in (1, -signal.SIGINT)):
        raise RuntimeError(f"{tool}: status {status}; stderr: {p.stderr()}")
    return (p.ended - sent) * 1000


def bench_stop(recorder, pulse_env, runs, server):
    say(f"\n## Stop latency, {server}, {runs} interleaved runs each")
    device = clean_env(dict(pulse_env, SLHOST_INPUT="device"))
    server_input = clean_env(dict(pulse_env, SLHOST_INPUT="server"))
    # On tmpfs, where the recorder's flush to storage costs nothing; once more on the disk,
    # which says the flush's cost apart (not judged: the other tools do not flush).
    tmpfs = tempfile.mkdtemp(prefix="bench-stop-", dir="/dev/shm" if os.path.isdir("/dev/shm")
                             else None)
    disk = tempfile.mkdtemp(prefix="bench-stop-", dir=HERE)
    tools = [("recorder, server input", server_input, tmpfs),
             ("recorder, ALSA input", device, tmpfs), ("parecord", device, tmpfs),
             ("arecord", device, tmpfs),
             ("recorder, server input, file on disk (with its flush)", server_input, disk)]
    results = {name: [] for name, _, _ in tools}
    try:
        # Interleaved, so that a change of load touches every tool alike.
        for _ in range(runs):
            for name, env, work in tools:
                results[name].append(stop_run(name, recorder, env, work))
    finally:
        shutil.rmtree(tmpfs, ignore_errors=True)
        shutil.rmtree(disk, ignore_errors=True)
    raw["stop_ms"] = results
    parecord = median(results["parecord"])
    for name, _, _ in tools:
        stop = results[name]
        how = '"q"' if name.startswith("recorder") else "SIGINT"
        target, verdict, paired = "", "", ""
        if name.startswith("recorder") and "disk" not in name:
            # Paired: each run against parecord's of the same round, which saw the same load.
            each = [mine / theirs for mine, theirs in zip(stop, results["parecord"])]
            ratio = median(each)
            paired = (f"; paired, {ratio:.2f} of parecord's (median of the runs' ratios, "
                      f"which run from {min(each):.2f} to {max(each):.2f})")
            target = "median <= 5 ms and <= parecord's; paired ratio <= 1"
            verdict = judge([("median vs 5 ms", median(stop), 5.0, " ms", 1),
                             ("median vs parecord's", median(stop), parecord, " ms", 1),
                             ("paired ratio", ratio, 1.0, "", 2)])
        row(f"stop latency, {name}, {server} ({how} to exit, {len(stop)} runs)",
            f"median {median(stop):.1f} ms, p95 {percentile(stop, 0.95):.1f} ms{paired}", target,
            verdict)


# ---- a "q" just after a block's end ----------------------------------------------------------------


def block_end_runs(recorder, env, runs, server):
    """Recordings stopped by a "q" 20 to 200 ms after their second block was complete by the
    clock (10 s from "Recording!"), with the noise playing (but on the idle server): both
    blocks must be kept, however late the server sends. Returns each run's blocks kept and
    the q's moment after the block's end, in ms."""
    work = tempfile.mkdtemp(prefix="bench-block-end-")
    env = clean_env(env)
    player = None
    if server != IDLE:
        _, player = record_check.play_noise(work, runs * 14 + 30, "slhost_sink", env)
    results = {"blocks": [], "after_ms": [], "stop_ms": []}
    try:
        for _ in range(runs):
            out = os.path.join(work, "rawFile.pcm")
            if os.path.exists(out):
                os.unlink(out)
            p = Process([recorder], work, dict(env, SLHOST_INPUT="server"))
            started = p.wait_line("Recording!", timeout=30)
            if started is None:
                p.popen.kill()
                p.wait(5)
                raise RuntimeError(f"did not start recording; stderr: {p.stderr()}")
            end = started + 2 * BLOCK_S
            time.sleep(max(0.0, end + random.uniform(0.02, 0.2) - time.monotonic()))
            sent = time.monotonic()
            p.send(b"q\n")
            status = p.wait(30)
            size = os.path.getsize(out) if os.path.exists(out) else 0
            if status != 0 or size % BLOCK_BYTES != 0:
                raise RuntimeError(f"status {status}, {size} bytes; stderr: {p.stderr()}")
            results["blocks"].append(size // BLOCK_BYTES)
            results["after_ms"].append((sent - end) * 1000)
            results["stop_ms"].append((p.ended - sent) * 1000)
    finally:
        if player:
            player.terminate()
            player.wait()
        shutil.rmtree(work, ignore_errors=True)
    raw.setdefault("block_end", {})[server] = results
    return results


def report_block_end(f, server):
    what = f"blocks kept at a \"q\" just after the second block's end, recorder, {server}"
    if "error" in f:
        row(what, f["error"], "both blocks, every run", "MISSED")
        return
    runs = len(f["blocks"])
    both = sum(1 for blocks in f["blocks"] if blocks >= 2)
    after = f["after_ms"]
    stop = f["stop_ms"]
    row(f"{what} ({runs} runs)", f"both kept in {both} of {runs} runs (q {min(after):.0f} to "
        f"{max(after):.0f} ms after the end; blocks kept: {sorted(set(f['blocks']))}); \"q\" to "
        f"exit median {median(stop):.0f} ms, p95 {percentile(stop, 0.95):.0f} ms, max "
        f"{max(stop):.0f} ms (the recorder waits for the block the clock says is complete)",
        "both blocks, every run", "met" if both == runs else f"MISSED by {runs - both} runs")


# ---- CPU, wake-ups and memory ------------------------------------------------------------------------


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
# The PulseAudio server on which nothing plays, not even the keepalive.
IDLE = "idle server"


def memory(pid):
    """Rss, Pss, Anonymous and USS (Private_Clean + Private_Dirty: what leaves with the process)
    of the process `pid`, in KiB, from smaps_rollup."""
    figures = {"uss": 0}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous"):
                figures[key.lower()] = int(rest.split()[0])
            elif key in ("Private_Clean", "Private_Dirty"):
                figures["uss"] += int(rest.split()[0])
    return figures


def steady_wakeups(before, after, seconds):
    """Per thread (by name) and in all, voluntary context switches per second between two
    snapshots of threads()."""
    per_thread = {}
    for key, count in after.items():
        name = key.split(" ", 1)[1]
        per_thread[name] = per_thread.get(name, 0) + count - before.get(key, 0)
    return sum(per_thread.values()) / seconds, {n: c / seconds for n, c in per_thread.items()}


def lateness_ms(arrivals):
    """How late each block's "Recorder callback!" line came after the block was complete by the
    clock (5 s per block from "Recording!"), in ms: what the input, the callback's write and the
    console add to a phone's delivery."""
    started = next((when for when, line in arrivals if line == "Recording!"), None)
    if started is None:
        return []
    blocks = [when for when, line in arrivals if line == "Recorder callback!"]
    return [(when - started - BLOCK_S * (k + 1)) * 1000 for k, when in enumerate(blocks)]


def cpu_seconds(pid):
    """CPU time that the process `pid`'s threads have had so far, in seconds, to the
    nanosecond (`/proc/PID/task/*/schedstat`)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


def cpu_run(tool, recorder, env, seconds, work, signal_path):
    """Recording `seconds` of the played signal: CPU seconds, memory at the end (smaps_rollup,
    KiB), seconds of audio, voluntary context switches in all and per second of the steady part
    (from STEADY_FROM_S to the end, per thread too), and whether it is bit-exact.

    The tool runs under /usr/bin/time, whose CPU time is wait4's for time and the tool together,
    time's own share being about a millisecond; memory and context switches are the tool's."""
    wanted = seconds * RATE * 2
    # No signal: the idle server, nothing playing.
    player = popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                    "--channels=1", "--device=slhost_sink", signal_path],
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL) if signal_path else None
    if player:
        # The player's stream joins the sink before the tool's: the signal's own start, which
        # the sink may mix as silence, is never in the recording.
        time.sleep(1)
    out = os.path.join(work, "rawFile.pcm")
    if os.path.exists(out):
        os.unlink(out)
    timed = ["/usr/bin/time", "-f", "%M", "-o", os.devnull] + WITH_PARENT
    try:
        if tool in RECORDER_INPUTS:
            p = Process(timed + [recorder], work, dict(env, SLHOST_INPUT=RECORDER_INPUTS[tool]))
        else:
            p = tool_process(timed, tool, out, work, env)
        started = time.monotonic()
        pid = only_child(p.popen.pid)
        time.sleep(max(0.0, started + STEADY_FROM_S - time.monotonic()))
        early, early_cpu = record_check.thread_wake_ups(pid), cpu_seconds(pid)
        early_at = time.monotonic()
        if tool in RECORDER_INPUTS:
            if p.wait_line("Recorder callback!", wanted // BLOCK_BYTES,
                           timeout=seconds + 30) is None:
                p.wait(5)
                raise RuntimeError(f"recorder: stopped early; stderr: {p.stderr()}")
        else:
            deadline = time.monotonic() + seconds + 30
            while time.monotonic() < deadline:
                if os.path.exists(out) and os.path.getsize(out) >= wanted:
                    break
                if p.popen.poll() is not None:
                    raise RuntimeError(f"{tool}: ended early; stderr: {p.stderr()}")
                time.sleep(0.05)
        late, late_cpu = record_check.thread_wake_ups(pid), cpu_seconds(pid)
        late_at = time.monotonic()
        used = memory(pid)
        if tool in RECORDER_INPUTS:
            p.send(b"q\n")
        else:
            os.kill(pid, signal.SIGINT)  # time itself ignores SIGINT
        p.wait(30)
        size = os.path.getsize(out)
        if size < wanted:
            raise RuntimeError(f"{tool}: recorded {size} of {wanted} bytes; {p.stderr()}")
        steady, per_thread = steady_wakeups(early, late, late_at - early_at)
        exact = bit_exact(out, signal_path, tool)
        # Up to the "q": a block it completes is delivered by the stop.
        late = lateness_ms(p.arrivals)[:wanted // BLOCK_BYTES]
        return {"cpu": p.cpu(), "audio_s": size / (2 * RATE), "wakeups": p.rusage.ru_nvcsw,
                "steady_cpu": (late_cpu - early_cpu) / (late_at - early_at) * 60,
                "steady_wakeups": steady, "threads": per_thread, "exact": exact,
                "lateness": late, **used}
    finally:
        if player:
            player.terminate()
            player.wait()


def bit_exact(recorded_path, played_path, tool):
    """Whether the recording is the played signal, sample for sample, from where it lines up
    (with nothing played, silence throughout); for the recorder also whole blocks only. The
    player starts a second before the recording, so the signal's own first moments are not in
    it."""
    with open(recorded_path, "rb") as f:
        data = f.read()
    if tool in RECORDER_INPUTS and len(data) % BLOCK_BYTES != 0:
        return False
    if played_path is None:
        return data.count(0) == len(data)
    with open(played_path, "rb") as f:
        played = record_check.samples(f.read())
    recorded = record_check.samples(data)
    offset = record_check.find_offset(recorded, played)
    if offset is None:
        return False
    bad, _ = record_check.compare(recorded, played, offset)
    lead = next((k for k, value in enumerate(recorded) if value != 0), len(recorded))
    bad = [k for k in bad if offset + k >= min(lead, JOIN_SILENCE_SAMPLES)]
    overlap = min(len(recorded) - offset, len(played)) - max(0, -offset)
    return not bad and overlap >= len(recorded) * 0.99


def measure_cpu(recorder, pulse_env, tools, lengths, rounds, server):
    """Every tool's runs of both lengths on one server, interleaved. Returns the raw samples."""
    short_s, long_s = lengths
    keys = ("cpu", "steady_cpu", "rss", "pss", "uss", "anonymous", "audio_s", "wakeups",
            "steady_wakeups", "threads", "exact", "lateness")
    results = {t: {s: {k: [] for k in keys} for s in lengths} for t in tools}
    work = tempfile.mkdtemp(prefix="bench-cpu-")
    try:
        signal_path = None if server == IDLE else os.path.join(work, "signal.raw")
        if signal_path:
            # Brown noise under a slow sweep: the same non-periodic sound for every run.
            subprocess.run(["sox", "-q", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e",
                            "signed", "-t", "raw", signal_path, "synth", str(long_s + 20),
                            "brownnoise", "synth", str(long_s + 20), "sine", "mix", "200-3000",
                            "vol", "0.5"], check=True, preexec_fn=limit_child)
        env = clean_env(pulse_env)
        # A fresh PipeWire graph mixes silence into its first recording while the player's
        # node settles, whatever the tool: one short recording first, not counted.
        cpu_run("parecord", recorder, env, 2, work, signal_path)
        for round_index in range(rounds):
            for seconds in lengths:
                for tool in tools:
                    run = cpu_run(tool, recorder, env, seconds, work, signal_path)
                    for key in keys:
                        results[tool][seconds][key].append(run[key])
                    say(f"  {server}, round {round_index + 1}, {seconds} s, {tool}: "
                        f"{run['cpu']:.3f} s CPU (steady {run['steady_cpu']:.4f} s/min), "
                        f"USS {run['uss']} KiB, PSS {run['pss']} KiB, "
                        f"anonymous "
                        f"{run['anonymous']} KiB, RSS {run['rss']} KiB, {run['audio_s']:.1f} s "
                        f"audio, {run['wakeups']} voluntary context switches, steady "
                        f"{run['steady_wakeups']:.2f}/s {run['threads']}, "
                        f"{'bit-exact' if run['exact'] else 'NOT bit-exact'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results


def report_cpu(results, lengths, rounds, server):
    """Per recorded minute over the longer runs, and split into a steady part per minute (the
    CPU time the tool's threads had over the longer runs' steady part) and a start-up part
    (what the shorter runs cost beyond their steady part); wake-ups (voluntary context switches
    of all threads) per second of the longer runs' steady part, and memory at their end (USS,
    PSS, anonymous, RSS, KiB). Prints the rows, judges the targets and returns
    {tool: figures}."""
    short_s, long_s = lengths
    tools = list(results)
    raw.setdefault("cpu", {})[server] = {t: {str(s): v for s, v in r.items()}
                                         for t, r in results.items()}
    figures = {}
    for tool in tools:
        short, long = results[tool][short_s], results[tool][long_s]
        cpu_short, audio_short = median(short["cpu"]), median(short["audio_s"])
        steady = median(long["steady_cpu"])
        names = sorted({n for run in long["threads"] for n in run})
        figures[tool] = {
            "per_minute": median([c * 60 / a for c, a in zip(long["cpu"], long["audio_s"])]),
            "steady": steady,
            "startup": cpu_short - steady * audio_short / 60,
            "wakeups": median(long["steady_wakeups"]),
            "threads": {n: median([run.get(n, 0.0) for run in long["threads"]]) for n in names},
            "pss": median(long["pss"]),
            "uss": median(long["uss"]),
            "anonymous": median(long["anonymous"]),
            "rss": median(long["rss"]),
        }
    mine, pa = figures["recorder"], figures["parecord"]
    # Each round's ratio to parecord's run of the same round, which saw the same load.
    round_ratios = [m / p if p > 0 else float("inf")
                    for m, p in zip(results["recorder"][long_s]["steady_cpu"],
                                    results["parecord"][long_s]["steady_cpu"])]
    others = [t for t in ("arecord", "pw-record") if t in figures]
    busy = server.startswith("busy")
    for tool in tools:
        f = figures[tool]
        target, verdict = "", ""
        # One wake-up per 5 s block is the physical limit (0.2/s); pipewire-pulse sends in 1 s
        # pieces and holds back what a reader has not taken, which makes two per block its floor.
        wakeup_limit = 0.45 if server == "PipeWire" else 0.25
        wakeups = ("steady wake-ups", f["wakeups"], wakeup_limit, "/s", 2)
        wakeup_target = (f"<= {wakeup_limit} wake-ups/s steady (the limit: 0.2/s, one per "
                         "block)")
        if tool == "recorder" and busy:
            target = f"<= 0.25 of parecord's and of arecord's; {wakeup_target}"
            verdict = judge([("CPU vs parecord's", f["per_minute"] / pa["per_minute"], 0.25, "",
                              2),
                             ("CPU vs arecord's",
                              f["per_minute"] / figures["arecord"]["per_minute"], 0.25, "", 2),
                             wakeups])
        elif tool == "recorder":
            steady_ratio = f["steady"] / pa["steady"] if pa["steady"] > 0 else float("inf")
            target = ("steady <= 0.5 of parecord's, <= 0.7 with start-up over "
                      f"{long_s} s; {wakeup_target}")
            verdict = judge([("steady CPU vs parecord's", steady_ratio, 0.5, "", 2),
                             ("CPU with start-up vs parecord's",
                              f["per_minute"] / pa["per_minute"], 0.7, "", 2), wakeups])
        ratios = ""
        if tool == "recorder":
            versus = [f"{f['per_minute'] / figures[t]['per_minute']:.2f} of {t}'s"
                      for t in ["parecord"] + others]
            steady_pa = f["steady"] / pa["steady"] if pa["steady"] > 0 else float("inf")
            spread = ", ".join(f"{r:.2f}" for r in round_ratios)
            ratios = (f" ({', '.join(versus)}; steady {steady_pa:.2f} of parecord's, each "
                      f"round's steady ratio {spread})")
        split = ", ".join(f"{n} {w:.2f}" for n, w in f["threads"].items())
        row(f"CPU per recorded minute and wake-ups, {tool}, {server} (medians of {rounds})",
            f"{f['per_minute']:.3f} s over {long_s} s{ratios}; steady {f['steady']:.3f} s/min, "
            f"start-up {f['startup']:.3f} s; {f['wakeups']:.2f} wake-ups/s steady ({split})",
            target, verdict)
    if server == IDLE:
        report_idle_states(results, long_s, round_ratios)
    for tool in tools:
        f = figures[tool]
        target, verdict = "", ""
        if tool == "recorder":
            target = "USS <= parecord's + 0.25 MiB (the 160000-byte buffer and a little)"
            verdict = judge([("USS", f["uss"] / 1024, (pa["uss"] + USS_MARGIN_KIB) / 1024,
                              " MiB", 2)])
        row(f"memory, {tool}, {server} (median of {rounds})",
            f"USS {f['uss'] / 1024:.2f} MiB; PSS {f['pss'] / 1024:.2f} MiB, anonymous "
            f"{f['anonymous'] / 1024:.2f} MiB, RSS {f['rss'] / 1024:.2f} MiB", target, verdict)
    for tool in (t for t in tools if t in RECORDER_INPUTS):
        late = [ms for s in lengths for run in results[tool][s]["lateness"] for ms in run]
        if not late:
            continue
        target, verdict = "", ""
        if tool == "recorder":
            target = "median <= 50 ms, max <= 250 ms (a phone: one 20 ms period)"
            verdict = judge([("median", median(late), 50, " ms", 0),
                             ("max", max(late), 250, " ms", 0)])
        row(f"delivery lateness per block, {tool}, {server} ({len(late)} blocks)",
            f"median {median(late):.0f} ms, p99 {percentile(late, 0.99):.0f} ms, max {max(late):.0f} ms",
            target, verdict)
    for tool in tools:
        runs = [e for s in lengths for e in results[tool][s]["exact"]]
        exact = sum(runs)
        recorder_tool = tool in RECORDER_INPUTS
        row(f"bit-exact recordings, {tool}, {server}", f"{exact} of {len(runs)} runs",
            "every run, whole blocks" if recorder_tool else "",
            ("met" if exact == len(runs) else f"MISSED by {len(runs) - exact} runs")
            if recorder_tool else "")
    return figures


def report_idle_states(results, long_s, round_ratios):
    """The idle server sends a recording its audio in one of two ways, chosen per recording: on
    time (each block within a few tens of ms) or in bursts about 2 s apart (every other block up
    to a second late). Each of the recorder's long runs is named by its lateness, and its
    figures given per state, against parecord's run of the same round."""
    runs = results["recorder"][long_s]
    for state, in_state in (("on time", lambda late: max(late) <= 500),
                            ("bursts", lambda late: max(late) > 500)):
        chosen = [i for i, late in enumerate(runs["lateness"]) if late and in_state(late)]
        what = f"idle server in the state \"{state}\", recorder"
        if not chosen:
            row(what, f"not seen in the {len(runs['lateness'])} rounds of this run")
            continue
        steady = [runs["steady_cpu"][i] for i in chosen]
        wakeups = [runs["steady_wakeups"][i] for i in chosen]
        late = [ms for i in chosen for ms in runs["lateness"][i]]
        row(f"{what} ({len(chosen)} of {len(runs['lateness'])} rounds)",
            f"steady {median(steady):.4f} s/min, each round's steady ratio to parecord's "
            f"{', '.join(f'{round_ratios[i]:.2f}' for i in chosen)}; "
            f"{median(wakeups):.2f} wake-ups/s; lateness median {median(late):.0f} ms, max "
            f"{max(late):.0f} ms")


# ---- a loss ---------------------------------------------------------------------------------------


def loss_run(recorder, env, stopped_s, after_s):
    """A recorder stopped (SIGSTOP) for `stopped_s` after its first block, on a sink of its own:
    what the file misses against what it said, and its wake-ups per second (per thread too)
    over `after_s` once it has caught up. Returns the figures."""
    work = tempfile.mkdtemp(prefix="bench-loss-")
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=slhost_loss",
                             "format=s16le", "rate=16000", "channels=1"], env=env,
                            capture_output=True, text=True, check=True,
                            preexec_fn=limit_child).stdout.strip()
    played, player = record_check.play_noise(work, stopped_s + after_s + 40, "slhost_loss", env)
    try:
        time.sleep(1)
        p = Process([recorder], work, dict(env, SLHOST_INPUT="server:slhost_loss.monitor",
                                           SLHOST_RING_MS="input"))
        if p.wait_line("Recorder callback!", timeout=30) is None:
            raise RuntimeError(f"loss run: no first block; {p.stderr()}")
        p.popen.send_signal(signal.SIGSTOP)
        time.sleep(stopped_s)
        p.popen.send_signal(signal.SIGCONT)
        # The blocks the server kept come at once; two more at their pace after that. How long
        # they take is kept, however long.
        resumed = time.monotonic()
        if p.wait_line("Recorder callback!", 2, timeout=150) is None:
            raise RuntimeError(f"loss run: no blocks within 150 s of going on; {p.stderr()}")
        blocks_s = time.monotonic() - resumed
        before, before_at = record_check.thread_wake_ups(p.popen.pid), time.monotonic()
        time.sleep(after_s)
        total, per_thread = steady_wakeups(before, record_check.thread_wake_ups(p.popen.pid),
                                           time.monotonic() - before_at)
        p.send(b"q\n")
        p.wait(30)
        with open(os.path.join(work, "rawFile.pcm"), "rb") as f:
            missing = record_check.lost_stretches(record_check.samples(f.read()), played)
        said = [int(w) for line in p.stderr().splitlines()
                if line.startswith("slhost: audio was lost:") for w in line.split()
                if w.isdigit()][:1]
    finally:
        player.terminate()
        player.wait()
        subprocess.run(["pactl", "unload-module", module], env=env, preexec_fn=limit_child)
        shutil.rmtree(work, ignore_errors=True)
    figures = {"stopped_s": stopped_s, "after_s": after_s, "blocks_s": blocks_s,
               "missing": missing,
               "said": said[0] if said else 0, "wakeups": total, "threads": per_thread}
    raw["loss"] = figures
    return figures


def report_loss(f, server):
    if "error" in f:
        row(f"a loss, recorder, {server}", f["error"], "two blocks within 15 s of going on",
            "MISSED")
        return
    split = ", ".join(f"{n} {w:.2f}" for n, w in f["threads"].items())
    row(f"wake-ups after a loss, recorder, {server} (stopped {f['stopped_s']} s, then "
        f"{f['after_s']} s measured)", f"{f['wakeups']:.2f}/s ({split}); two blocks "
        f"{f['blocks_s']:.1f} s after going on", "<= 0.4/s; two blocks within 15 s",
        judge([("", f["wakeups"], 0.4, "/s", 2), ("two blocks", f["blocks_s"], 15.0, " s", 1)]))
    missing = f["missing"] if f["missing"] is not None else float("nan")
    row(f"loss told, recorder, {server}",
        f"the file misses {missing} samples; the recorder said {f['said']}",
        "the same", "met" if f["missing"] is not None and abs(f["said"] - missing) <= 8000
        else f"MISSED by {abs(f['said'] - missing)} samples")


def replace_keepalive(pulse_dir, pulse_env, latency_ms):
    """Replaces the server's keepalive stream by one that asks for `latency_ms`, or by none
    (None: the idle server). The null sink renders in blocks as short as its most demanding
    stream asks (the server script's keepalive asks for 20 ms), and its monitor hands every
    block to every recording client."""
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
    os.unlink(pid_file)
    if latency_ms is not None:
        keepalive = popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                           "--channels=1", "--device=slhost_sink", f"--latency-msec={latency_ms}",
                           "--client-name=keepalive", "/dev/zero"],
                          env=clean_env(pulse_env), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          start_new_session=True)
        with open(pid_file, "w") as f:  # the server script stops it with the server
            f.write(f"{keepalive.pid}\n")
    time.sleep(2)


def write_chart_data(outdir, figures):
    """The tools measured on every server, for cpu_rss.gp."""
    servers = list(figures)
    tools = [t for t in next(iter(figures.values())) if all(t in figures[s] for s in servers)]
    with open(os.path.join(outdir, "cpu_rss.tsv"), "w") as f:
        f.write("tool\t" + "\t".join(f"cpu_s_per_min ({server})" for server in servers)
                + "\t" + "\t".join(f"uss_mib ({server})" for server in servers) + "\n")
        for tool in tools:
            f.write(tool + "\t"
                    + "\t".join(f"{figures[s][tool]['per_minute']:.4f}" for s in servers) + "\t"
                    + "\t".join(f"{figures[s][tool]['uss'] / 1024:.2f}" for s in servers)
                    + "\n")


# ---- the private servers ------------------------------------------------------------------------


def start_server(directory, script):
    result = subprocess.run(["bash", script, "start", directory], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, preexec_fn=limit_child)
    if result.returncode != 0:
        raise RuntimeError(f"cannot start {os.path.basename(script)}: {result.stderr.strip()}")
    env = {}
    for line in result.stdout.splitlines():
        if line.startswith("export ") and "=" in line:
            key, value = line[len("export "):].split("=", 1)
            env[key] = value
    return env


def commit():
    def git(*args):
        try:
            return subprocess.run(["git", "-C", ROOT] + list(args), capture_output=True,
                                  text=True, preexec_fn=limit_child).stdout.strip()
        except OSError:  # no git on this machine
            return ""
    head = git("rev-parse", "--short", "HEAD") or "unknown commit"
    return head + ("-dirty" if git("status", "--porcelain", "--untracked-files=no") else "")


def machine():
    """What another machine needs to know to compare: cores, those this run may use, the load."""
    usable = len(os.sched_getaffinity(0))
    load = " / ".join(f"{x:.1f}" for x in os.getloadavg())
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), "an unnamed CPU")
    return (f"{os.cpu_count()} cores ({model}), {usable} of them usable by this run, load "
            f"average {load} (1, 5, 15 min)")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    recorder = os.path.abspath(sys.argv[1])
    outdir = os.path.abspath(sys.argv[2])
    short = "--short" in sys.argv[3:]
    if short and os.path.realpath(outdir) == os.path.realpath(os.path.join(HERE, "results")):
        print("bench: --short never writes to bench/results/", file=sys.stderr)
        return 2
    os.makedirs(outdir, exist_ok=True)
    # A SIGTERM unwinds like an error, so that the servers are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    random.seed(5)
    lengths, rounds = ((5, 10), 1) if short else ((10, 60), 3)
    # The idle server picks one of two states per recording: more rounds there, so that both
    # show (two tools only, so it still ends before the busy server's four).
    idle_rounds = 2 if short else 5
    stop_runs = 3 if short else 20
    everyone = ["recorder", "recorder, ALSA", "parecord", "arecord"]
    others = ["recorder", "parecord", "arecord"]
    plan = [("busy server", PULSE_SCRIPT, everyone), ("quiet server", PULSE_SCRIPT, others),
            ("PipeWire", PIPEWIRE_SCRIPT, others + ["pw-record"]),
            (IDLE, PULSE_SCRIPT, ["recorder", "parecord"])]
    loss_s, after_s = (20, 10) if short else (140, 60)
    # Start-up of each server and of each run takes about 2 s; a stop run about 1 s.
    longest = max(len(tools) for _, _, tools in plan) * rounds * sum(s + 2 for s in lengths)
    # And each block-end run about 12 s, on the servers at once.
    expected = 30 + stop_runs * 4 * 1.0 + longest + stop_runs * 12
    heading = (f"{time.strftime('%Y-%m-%d %H:%M %Z')}, commit {commit()}, {machine()}, "
               f"{'short' if short else 'full'} run")
    say(f"# {heading}\nexpected duration: about {expected / 60:.0f} minutes")
    say("\n| measurement | result | target | verdict |\n|---|---|---|---|")
    started = time.monotonic()

    dirs, envs = {}, {}
    try:
        for server, script, _ in plan:
            dirs[server] = (tempfile.mkdtemp(prefix="bench-server-"), script)
            envs[server] = start_server(dirs[server][0], script)
        replace_keepalive(dirs["quiet server"][0], envs["quiet server"], 1000)
        replace_keepalive(dirs[IDLE][0], envs[IDLE], None)
        # Alone, before the CPU runs: a latency is wall-clock time.
        bench_stop(recorder, envs["busy server"], stop_runs, "busy server")
        say(f"\n## CPU, wake-ups and memory, the four servers at once, {lengths[0]} and "
            f"{lengths[1]} s recorded, {rounds} rounds; beside them a recorder stopped "
            f"{loss_s} s on PipeWire")
        samples, errors = {}, []

        def measure(server, tools):
            try:
                # A copy of its own: the recorder's code pages are private to it, as on a
                # machine where nothing else runs it, not shared with the recorders on the
                # other servers, which would take them out of its USS whenever two ran at once.
                own = os.path.join(dirs[server][0], "recorder")
                shutil.copy2(recorder, own)
                samples[server] = measure_cpu(own, envs[server], tools, lengths,
                                              idle_rounds if server == IDLE else rounds, server)
            except Exception as error:  # reported below, from the main thread
                errors.append(f"{server}: {error}")

        loss = {}

        def measure_loss():
            try:
                loss.update(loss_run(recorder, clean_env(envs["PipeWire"]), loss_s, after_s))
            except Exception as error:  # a row of its own: the other figures stand
                loss["error"] = str(error)
                raw["loss"] = {"error": str(error)}

        workers = [threading.Thread(target=measure, args=(server, tools))
                   for server, _, tools in plan] + [threading.Thread(target=measure_loss)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        if errors:
            raise RuntimeError("; ".join(errors))
        figures = {server: report_cpu(samples[server], lengths,
                                      idle_rounds if server == IDLE else rounds, server)
                   for server, _, _ in plan}
        report_loss(loss, "PipeWire")
        # The chart keeps the servers that play the signal, where every tool was measured.
        write_chart_data(outdir, {s: f for s, f in figures.items() if s != IDLE})
        say(f"\n## A \"q\" just after a block's end, {stop_runs} runs on each server at once")
        kept = {}

        def measure_block_end(server):
            try:
                kept[server] = block_end_runs(recorder, envs[server], stop_runs, server)
            except Exception as error:  # a row of its own: the other figures stand
                kept[server] = {"error": str(error)}

        workers = [threading.Thread(target=measure_block_end, args=(server,))
                   for server, _, _ in plan]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        for server, _, _ in plan:
            report_block_end(kept[server], server)
    finally:
        for directory, script in dirs.values():
            subprocess.run(["bash", script, "stop", directory], stdin=subprocess.DEVNULL,
                           preexec_fn=limit_child)
            shutil.rmtree(directory, ignore_errors=True)
    note("Start latency is not compared: the recorder prints \"Recording!\" before audio flows, "
         "which is not the like of the others' first audio byte.")
    note("The four servers are separate process trees, measured at the same time; the "
         "recorder's ALSA input is measured on the busy server only, pw-record on PipeWire only. "
         "Wake-ups are voluntary context switches of all of a tool's threads, per second from "
         f"{STEADY_FROM_S} s to the end of the {lengths[1]} s runs; memory is read from "
         "smaps_rollup at their end.")
    note("Load average at the end: " + " / ".join(f"{x:.1f}" for x in os.getloadavg())
         + " (1, 5, 15 min). Each ratio to parecord is the median of the rounds' ratios or of "
         "the medians, as its row says; the rounds' own ratios give its spread.")
    say(f"took {(time.monotonic() - started) / 60:.1f} minutes")

    with open(os.path.join(outdir, "results.md"), "w") as f:
        f.write(f"{heading}\n\n")
        f.write("| measurement | result | target | verdict |\n|---|---|---|---|\n")
        for r in rows:
            f.write("| " + " | ".join(r) + " |\n")
        for text in notes:
            f.write(f"\n{text}\n")
    with open(os.path.join(outdir, "raw.json"), "w") as f:
        json.dump(raw, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
