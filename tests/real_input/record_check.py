#!/usr/bin/python3
"""Drives the real recorder against a live sound server and checks what it wrote.

  record_check.py play RECORDER WORKDIR PLAYED.raw
      Records while PLAYED.raw (16 kHz mono s16le) plays into the server's sink "slhost_sink",
      stops with "q" after two blocks, and checks the file: whole blocks only, one per callback
      line, holding the played samples bit for bit from some offset (within 1 in the first
      50 ms, where the stream joins the sink: see compare()). On a mismatch, prints where the
      differing samples are and how the rest of the file lines up with the signal.
  record_check.py server-gone RECORDER WORKDIR STOP-COMMAND...
      Records one block, runs STOP-COMMAND to stop the server, and checks that the recorder says
      so in one stderr line, still stops at once on "q", and keeps every whole block.
  record_check.py stopped RECORDER WORKDIR SECONDS [SINK [MOST_WAKE_UPS]]
      Records a noise signal that never repeats, stops the recorder (SIGSTOP) for SECONDS after
      its first block, and checks what the file lost against what the recorder said: the
      stretches of the signal missing from the file add up to the amount on the stand-in's
      stderr line about lost audio, and the recorder says no more than that, or the file misses
      nothing and stderr is empty. Prints both. With SINK,
      plays into that sink and records its monitor, so that it can run beside other checks.
      After the stop, the recorder must wake at most MOST_WAKE_UPS times a second (1.2; all
      threads' voluntary context switches over 30 s): a reader that believes itself behind for
      good wakes without end.
  record_check.py stopped-then-quit RECORDER WORKDIR SECONDS SINK AFTER
      Records SINK's monitor while a noise signal plays into it, stops the recorder for SECONDS
      (past the server's buffer) after its first block and types "q" AFTER seconds after it
      goes on (0: at once, before it has taken what the server kept): the file keeps what the
      server kept up to the stop, the gap after its last block; stderr says the platform's
      buffer was found full after that block, and how much was lost (over 10 s), however soon
      the stop.
  record_check.py stop-at RECORDER WORKDIR SECONDS
      Records while the server's sink plays, types "q" SECONDS after "Recording!" and checks
      that every block the clock says was complete by then is kept (SECONDS // 5 of them).
  record_check.py stalled-server RECORDER WORKDIR SERVER-PID
      Records one block (through ALSA's plugin, with SLHOST_INPUT=device), stops the server
      with SIGSTOP and checks that "q" still ends the recorder at once, with status 0, whole
      blocks and at most one line saying the device was left to close by itself.
  record_check.py no-server RECORDER WORKDIR DEVICE
      With no server behind DEVICE (an ALSA device, "default" for the default input, which then
      falls back to ALSA's default device, or "server" for the server input alone), checks the
      refusal: status 1, no "Recording!", and on stderr one line naming the device and the
      reason, then the recorder's own line.
  record_check.py silent-server RECORDER WORKDIR SERVER-PID
      With the server stopped (SIGSTOP) before the recorder starts, so that it takes the
      connection and never answers: the recorder gives up within 8 s with status 1, one line
      saying the input does not answer, and the recorder's own line.

The recorder runs with the stand-in's default input, or the one SLHOST_INPUT names. Prints what it measured; exits 1 on any
failed check.
"""
import array
import ctypes
import os
import queue
import re
import resource
import signal
import subprocess
import sys
import threading
import time

BLOCK_BYTES = 160000
FILE_LIMIT = 100 * 1000 * 1000  # every child's files: far above any recording here
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)
SILENCE_LINE = ("recorder: the input gives only silence (exact zeros): the platform may be "
                "withholding the microphone")
SOUND_AGAIN_LINE = "recorder: the input gives sound again"


NO_AUDIO_LINES = ("recorder: no audio has come for ", "recorder: the platform gives audio again")


def failure_lines(recorder):
    """The recorder's stderr lines, less the ones that tell silence or a pause of the audio,
    which are not failures."""
    return [l for l in recorder.stderr_lines() if l not in (SILENCE_LINE, SOUND_AGAIN_LINE)
            and not l.startswith(NO_AUDIO_LINES)]
START_SAMPLES = 800  # 50 ms at 16 kHz
failures = []


def limit_child():
    """preexec_fn of every child: a file-size limit, death with this script, and a process group
    of its own, so that a recorder stopped here is not a stopped member of a group that the
    kernel hangs up when another member's exit leaves it orphaned."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))
    if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() == 1:
        os._exit(127)
    if os.getpgrp() != os.getpid():  # a new session's leader leads its group already
        os.setpgid(0, 0)


def popen(argv, **kwargs):
    return subprocess.Popen(argv, preexec_fn=limit_child, **kwargs)


def thread_wake_ups(pid):
    """{thread id and name: voluntary context switches so far} of the process `pid`."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        found[f"{task} {name}"] = int(line.split()[1])
        except OSError:
            pass  # a thread that has just ended
    return found


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


class Recorder:
    def __init__(self, path, workdir, env=None):
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        self.stderr_path = os.path.join(workdir, "stderr")
        run_env = {k: v for k, v in os.environ.items()
                   if not k.startswith("SLHOST_") or k == "SLHOST_INPUT"}
        # The inputs' own buffers, as a Linux user records: the phone's is the ctests' concern,
        # and a stopped recorder's losses here are the sound server's.
        run_env["SLHOST_RING_MS"] = "input"
        run_env.update(env or {})
        with open(self.stderr_path, "wb") as stderr:
            self.process = popen([path], cwd=workdir, env=run_env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr)
        self.lines = []
        self.arrivals = queue.Queue()
        threading.Thread(target=self._read_stdout, daemon=True).start()

    def _read_stdout(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            self.arrivals.put(line)
        self.arrivals.put(None)

    def wait_for(self, wanted, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.lines.count(wanted) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                if self.arrivals.get(timeout=left) is None:
                    return self.lines.count(wanted) >= count
            except queue.Empty:
                return False
        return True

    def quit(self, timeout=10.0):
        """Sends "q"; returns the exit status and the seconds from "q" to exit."""
        sent = time.monotonic()
        try:
            self.process.stdin.write(b"q\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # it has ended already
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
            check(False, f"recorder ended within {timeout} s of q")
        took = time.monotonic() - sent
        time.sleep(0.1)  # the reader thread takes the last lines
        return status, took

    def wake_ups(self):
        """Voluntary context switches of all the recorder's threads so far."""
        return sum(thread_wake_ups(self.process.pid).values())

    def stderr_lines(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read().splitlines()

    def raw(self):
        with open(os.path.join(self.workdir, "rawFile.pcm"), "rb") as f:
            return f.read()


def samples(data):
    values = array.array("h")
    values.frombytes(data[: len(data) // 2 * 2])
    if sys.byteorder != "little":
        values.byteswap()
    return values


def check_stdout_and_blocks(recorder, data):
    """The progress lines in order; a block that the stop itself took in from the server has its
    line after "Shutting down!"."""
    callbacks = recorder.lines.count("Recorder callback!")
    expected = [(["Creating audio recorder.", "Recording!"] + ["Recorder callback!"] * before +
                 ["Shutting down!"] + ["Recorder callback!"] * (callbacks - before))
                for before in (callbacks, callbacks - 1) if before >= 0]
    check(recorder.lines in expected, f"stdout is the progress lines only: {recorder.lines}")
    check(len(data) == callbacks * BLOCK_BYTES,
          f"file is {len(data)} bytes: {callbacks} whole blocks, one per callback line")
    return callbacks


def find_offset(recorded, played):
    """Where sample 0 of the played signal is, or would be, in the recording; None if nowhere."""
    data = recorded.tobytes()
    # A short stretch of noisy speech occurs once; try a few in case a device start cut one off.
    for start in range(16000, len(played) - 16, 16000):
        found = data.find(played[start:start + 16].tobytes())
        while found >= 0 and found % 2:
            found = data.find(played[start:start + 16].tobytes(), found + 1)
        if found >= 0:
            return found // 2 - start
    return None


def compare(recorded, played, offset):
    """Counts, over the overlap, samples that differ from the played ones, and the samples of
    the signal's first 50 ms that are silence instead: a sink that had already mixed those
    moments when the stream joined leaves them as they were. Elsewhere in those 50 ms a sample
    may be 1 off; after them none may differ."""
    bad = []
    silent = 0
    for k in range(max(0, -offset), min(len(recorded) - offset, len(played))):
        value = recorded[offset + k]
        if k >= START_SAMPLES:
            differs = value != played[k]
        elif value == 0 and played[k] != 0:
            silent += 1
            differs = False
        else:
            differs = abs(value - played[k]) > 1
        if differs:
            bad.append(k)
    return bad, silent


def describe_differences(recorded, played, offset, bad, shown=8, values=6):
    """Prints the runs of differing samples, as signal sample indices, with a few values of
    each: where and what the damage is tells a lost stretch from a changed one."""
    runs = []
    for k in bad:
        if runs and k == runs[-1][1] + 1:
            runs[-1][1] = k
        else:
            runs.append([k, k])
    print(f"differences: {len(bad)} samples in {len(runs)} run(s), as signal sample "
          "[first, last] (ms from the signal start):", flush=True)
    for first, last in runs[:shown]:
        span = range(first, min(last + 1, first + values))
        print(f"  [{first}, {last}] ({first / 16:.1f}-{(last + 1) / 16:.1f} ms, "
              f"{last - first + 1} samples, file sample {offset + first}): "
              f"played {[played[k] for k in span]} recorded {[recorded[offset + k] for k in span]}",
              flush=True)
    if len(runs) > shown:
        print(f"  ... {len(runs) - shown} more run(s), the last ending at {runs[-1][1]}",
              flush=True)
    # Silence, then the signal at the same or a later offset: the sink mixed a stretch without
    # the player's samples (it had none queued, or its node missed a graph cycle). The signal at
    # an earlier offset: recorded samples were lost.
    print("alignment from the first difference on, in 64-sample windows:", flush=True)
    data = played.tobytes()
    window, at, lines = 64, None, 0
    for start in range(offset + bad[0] // window * window, len(recorded) - window + 1, window):
        piece = recorded[start:start + window]
        if not any(piece):
            where = "silence"
        elif isinstance(at, int) and played[start - at:start - at + window] == piece:
            where = at
        else:
            found = data.find(piece.tobytes())
            while found >= 0 and found % 2:
                found = data.find(piece.tobytes(), found + 1)
            where = start - found // 2 if found >= 0 else "not found"
        if where != at:
            lines += 1
            if lines > 12:
                print("  ...", flush=True)
                break
            print(f"  file sample {start}: " +
                  (f"signal at offset {where}" if isinstance(where, int) else where), flush=True)
            at = where


def play(recorder_path, workdir, played_path):
    with open(played_path, "rb") as f:
        played = samples(f.read())
    recorder = Recorder(recorder_path, workdir)
    if not check(recorder.wait_for("Recording!", timeout=10), "recorder printed Recording!"):
        recorder.quit()
        return
    # A fresh stream of the server delivers after a second or so; play once it does.
    time.sleep(1)
    # A second of queue lets the player sleep that long on a busy machine before the sink has
    # to mix silence in its place; at 20 ms it ran dry under load. Its log counts underruns.
    player_log = open(os.path.join(workdir, "player.log"), "wb")
    player = popen(["pacat", "--verbose", "--latency-msec=1000", "--playback", "--raw",
                               "--format=s16le", "--rate=16000", "--channels=1",
                               "--device=slhost_sink", "--client-name=signal", played_path],
                              stderr=player_log)
    got_blocks = recorder.wait_for("Recorder callback!", count=2, timeout=15)
    check(got_blocks, "two blocks recorded")
    status, took = recorder.quit()
    player.terminate()
    player.wait()
    player_log.close()
    with open(os.path.join(workdir, "player.log"), errors="replace") as f:
        underruns = f.read().count("Stream underrun")
    print(f"measured: the player reported {underruns} underrun(s)", flush=True)
    print(f"measured: recorder exited {took * 1000:.1f} ms after q", flush=True)
    check(status == 0, f"status 0 (got {status})")
    check(recorder.stderr_lines() == [], f"nothing on stderr: {recorder.stderr_lines()}")
    data = recorder.raw()
    callbacks = check_stdout_and_blocks(recorder, data)
    recorded = samples(data)
    offset = find_offset(recorded, played)
    if not check(offset is not None, "the played signal is found in the file"):
        return
    overlap = min(len(recorded) - offset, len(played)) - max(0, -offset)
    print(f"measured: {callbacks} blocks; played sample 0 is at file sample {offset} "
          f"({offset / 16:.1f} ms); {overlap} samples ({overlap / 16000:.2f} s) overlap",
          flush=True)
    bad, silent = compare(recorded, played, offset)
    print(f"measured: {silent} of the signal's first {START_SAMPLES} samples are silence",
          flush=True)
    if not check(not bad, f"the overlap holds the played samples bit for bit ({len(bad)} differ)"):
        describe_differences(recorded, played, offset, bad)
    before = recorded[:max(0, offset)]
    check(all(v == 0 for v in before), f"the {len(before)} samples before the signal are silence")
    check(overlap >= 80000, "at least one block's worth of the signal overlaps")


def server_gone(recorder_path, workdir, stop_command):
    recorder = Recorder(recorder_path, workdir)
    check(recorder.wait_for("Recorder callback!", timeout=20), "one block recorded")
    check(popen(stop_command).wait() == 0, "the stop command succeeded")
    stopped = time.monotonic()
    deadline = stopped + 10
    while not failure_lines(recorder) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(f"measured: stderr line {(time.monotonic() - stopped) * 1000:.0f} ms after the server "
          "had gone", flush=True)
    status, took = recorder.quit()
    print(f"measured: recorder exited {took * 1000:.1f} ms after q", flush=True)
    check(status == 0, f"status 0 (got {status})")
    # The idle sink's monitor gives exact zeros, which the recorder tells as it would a muted
    # microphone: that line comes with a silent block, and only then.
    silent_block = bytes(BLOCK_BYTES)
    data = recorder.raw()
    silent = any(data[i:i + BLOCK_BYTES] == silent_block for i in range(0, len(data), BLOCK_BYTES))
    lines = recorder.stderr_lines()
    check((SILENCE_LINE in lines) == silent,
          f"the silence line comes with a block of exact zeros, and only then: {lines}")
    lines = failure_lines(recorder)
    check(len(lines) == 1 and lines[0].startswith(("slhost: capture device default failed: ",
                                                    "slhost: sound server source "))
          and "recording" not in lines[0],
          f"one stderr line naming the device and the reason, and only that: {lines}")
    callbacks = check_stdout_and_blocks(recorder, data)
    check(callbacks >= 1, f"the block recorded before is kept ({callbacks})")


def stalled_server(recorder_path, workdir, server_pid):
    """Through ALSA's plugin, with the server stopped (SIGSTOP) before "q": the stop must not
    wait for the server's answer to the device's close."""
    recorder = Recorder(recorder_path, workdir)
    check(recorder.wait_for("Recorder callback!", timeout=20), "one block recorded")
    os.kill(server_pid, signal.SIGSTOP)
    try:
        time.sleep(0.5)
        status, took = recorder.quit()
    finally:
        os.kill(server_pid, signal.SIGCONT)
    print(f"measured: recorder exited {took * 1000:.0f} ms after q, the server stopped", flush=True)
    check(status == 0, f"status 0 (got {status})")
    check(took < 3, f"the stop did not wait for the stopped server ({took:.1f} s)")
    lines = failure_lines(recorder)
    close_line = ("slhost: capture device default did not close within 1000 ms; it is left to "
                  "close by itself")
    check(lines in ([], [close_line]), f"at most the line about the close: {lines}")
    check_stdout_and_blocks(recorder, recorder.raw())


def noise(count, seed=12345):
    """Samples of a noise that no stretch of 16 repeats in, for seconds on end."""
    values = array.array("h", bytes(2 * count))
    state = seed
    for k in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        values[k] = (state >> 15) - 32768
    return values


def play_noise(workdir, seconds, sink="slhost_sink", env=None):
    """Plays `seconds` of noise() into `sink` (with a second of queue, so that a busy machine
    does not make it run dry); returns the samples and the player."""
    played = noise(int(seconds * 16000))
    played_path = os.path.join(workdir, "noise.raw")
    os.makedirs(workdir, exist_ok=True)
    with open(played_path, "wb") as f:
        f.write(played.tobytes())
    player = popen(["pacat", "--latency-msec=1000", "--playback", "--raw", "--format=s16le",
                    "--rate=16000", "--channels=1", f"--device={sink}", "--client-name=signal",
                    played_path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return played, player


def lost_stretches(recorded, played, jumps=None):
    """Samples of the played signal missing from the file between its first and last 100 ms
    windows that are found in the signal, or None when the signal is not found. `jumps`, when
    given, gets each (file sample, samples skipped) where the signal skips."""
    data = played.tobytes()
    window, first, last = 1600, None, None
    jumps = [] if jumps is None else jumps
    for start in range(0, len(recorded) - window + 1, window):
        key = recorded[start:start + 16].tobytes()
        found = data.find(key)
        while found >= 0 and found % 2:
            found = data.find(key, found + 1)
        if found < 0:
            continue
        offset = found // 2 - start
        if last is not None and offset != last:
            jumps.append((start, offset - last))
        first = offset if first is None else first
        last = offset
    if jumps:
        print("measured: the signal skips at file samples " +
              ", ".join(f"{at} (by {by})" for at, by in jumps), flush=True)
    return None if first is None else last - first


def stopped(recorder_path, workdir, seconds, sink="slhost_sink", most_wake_ups=1.2):
    played, player = play_noise(workdir, seconds + 40, sink)
    time.sleep(1)
    env = {} if sink == "slhost_sink" else {"SLHOST_INPUT": f"server:{sink}.monitor"}
    recorder = Recorder(recorder_path, workdir, env)
    try:
        check(recorder.wait_for("Recorder callback!", timeout=20), "one block recorded")
        recorder.process.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        recorder.process.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        before = recorder.lines.count("Recorder callback!")
        # What the server kept for a stopped recorder comes at once when it goes on: the
        # blocks that the stop held back, less one for where the stop fell in its block.
        held_back = max(1, int(seconds // 5) - 1)
        caught_up = recorder.wait_for("Recorder callback!", count=before + held_back, timeout=3)
        print(f"measured: {recorder.lines.count('Recorder callback!') - before} blocks within "
              f"{time.monotonic() - resumed:.1f} s of going on", flush=True)
        check(recorder.wait_for("Recorder callback!", count=before + 2, timeout=40),
              "two more blocks recorded after the stop")
        # Over six blocks, so that one wake-up more or less (the flush every minute, a loaded
        # machine) does not decide; the floor is 0.2/s, 0.4/s on PipeWire's transport (up to
        # 0.72/s seen); after a loss on a busy PulseAudio 0.8-1.0/s, hence its own bound of 1.6
        # (1.2-1.97 when the trickle behind the clock was rested for in steps of 100 ms);
        # the faults this catches spun at 33/s, chased a trickle at 9.8/s and, behind the clock
        # after a loss on PipeWire, waited for each piece at 1.97/s.
        woken, since = recorder.wake_ups(), time.monotonic()
        time.sleep(30)
        rate = (recorder.wake_ups() - woken) / (time.monotonic() - since)
        print(f"measured: {rate:.2f} wake-ups/s after the stop", flush=True)
        check(rate <= most_wake_ups,
              f"at most {most_wake_ups:.2f} wake-ups/s after the stop (measured {rate:.2f}/s)")
        status, took = recorder.quit()
    finally:
        player.terminate()
        player.wait()
    print(f"measured: recorder exited {took * 1000:.1f} ms after q", flush=True)
    check(status == 0, f"status 0 (got {status})")
    data = recorder.raw()
    check_stdout_and_blocks(recorder, data)
    jumps = []
    missing = lost_stretches(samples(data), played, jumps)
    if not check(missing is not None, "the played signal is found in the file"):
        return
    lines = recorder.stderr_lines()
    print(f"measured: stopped {seconds} s; the file misses {missing} samples "
          f"({missing / 16000:.2f} s); stderr: {lines}", flush=True)
    check(missing >= 0, "nothing is repeated")
    if missing == 0:
        check(lines == [], "no stderr line when nothing was lost")
        check(caught_up, f"the {held_back} blocks the stop held back came within 3 s")
        return
    # The stand-in says how much was lost. The recorder tells only a loss it measured (a
    # server's late blocks may hide it), in the block the gap is in, and never more than was
    # lost; or that the platform's buffer was found full, when the recording ended first.
    told = [l for l in lines if l.startswith("recorder: audio was lost in block ")]
    counted = [l for l in lines if re.match(r"recorder: audio was lost \d+ times? while", l)]
    unmeasured = [l for l in lines if l.startswith("recorder: the platform's buffer was found full")]
    sizes = [l for l in lines if l.startswith("slhost: audio was lost: ")]
    check(len(counted) == (1 if told else 0) and len(sizes) == 1 and
          len(told) + len(counted) + len(unmeasured) + len(sizes) == len(lines),
          "the recorder says only measured losses, and the stand-in how much was lost")
    for line in told:
        match = re.match(r"recorder: audio was lost in block (\d+) \(\d+ s into the recording\): "
                         r"about ([0-9.]+) s is missing", line)
        gap_block = jumps[0][0] // (BLOCK_BYTES // 2) + 1 if jumps else None
        check(match and (gap_block is None or gap_block - 1 <= int(match.group(1)) <= gap_block),
              f"it names the block the gap is in (block {gap_block}): {line}")
        check(match and float(match.group(2)) <= missing / 16000 + 0.5,
              f"it says no more than the file misses ({missing / 16000:.2f} s): {line}")
    said = None
    if len(sizes) == 1:
        match = re.search(r"(\d+) samples", sizes[0])
        said = int(match.group(1)) if match else None
    if check(said is not None, "one stderr line says how many samples were lost"):
        check(abs(said - missing) <= 8000,
              f"it says {said}, the file misses {missing}: within 0.5 s")


def stopped_then_quit(recorder_path, workdir, seconds, sink, after):
    """A recorder stopped past the server's buffer and told to quit `after` seconds after it
    goes on: it keeps what the server kept up to the stop, and tells what the server dropped,
    however soon the stop."""
    played, player = play_noise(workdir, seconds + 40, sink)
    time.sleep(1)
    recorder = Recorder(recorder_path, workdir, {"SLHOST_INPUT": f"server:{sink}.monitor"})
    try:
        check(recorder.wait_for("Recorder callback!", timeout=20), "one block recorded")
        recorder.process.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        recorder.process.send_signal(signal.SIGCONT)
        time.sleep(after)
        status, took = recorder.quit()
    finally:
        player.terminate()
        player.wait()
    print(f"measured: recorder exited {took * 1000:.1f} ms after q", flush=True)
    check(status == 0, f"status 0 (got {status})")
    data = recorder.raw()
    blocks = check_stdout_and_blocks(recorder, data)
    missing = lost_stretches(samples(data), played)
    if not check(missing is not None, "the played signal is found in the file"):
        return
    lines = recorder.stderr_lines()
    print(f"measured: {blocks} blocks kept, the file misses {missing} samples; stderr: {lines}",
          flush=True)
    check(missing == 0, "nothing is missing within the file: the gap follows its end")
    # The recording ended before a block could measure the drop: the recorder says the platform
    # found its buffer full just after the last block kept, and the stand-in how much was lost.
    told = [l for l in lines if l.startswith("recorder: ")]
    sizes = [re.search(r"audio was lost: (\d+) samples", l) for l in lines]
    said = [int(m.group(1)) for m in sizes if m]
    check(len(told) == 1 and told[0].startswith(
              f"recorder: the platform's buffer was found full in block {blocks + 1} "),
          f"the recorder says the buffer was found full after the last block kept ({blocks}): "
          f"{told}")
    # The server dropped what came after its buffer was full, until the recorder went on.
    check(len(said) == 1 and 10 * 16000 <= said[0] <= seconds * 16000,
          f"one line says how much was lost, more than 10 s: {said}")


def stop_at(recorder_path, workdir, seconds):
    _, player = play_noise(workdir, seconds + 10)
    try:
        recorder = Recorder(recorder_path, workdir)
        check(recorder.wait_for("Recording!", timeout=10), "recorder printed Recording!")
        time.sleep(seconds)
        status, took = recorder.quit()
    finally:
        player.terminate()
        player.wait()
    print(f"measured: recorder exited {took * 1000:.1f} ms after q", flush=True)
    check(status == 0, f"status 0 (got {status})")
    callbacks = check_stdout_and_blocks(recorder, recorder.raw())
    wanted = int(seconds // 5)
    check(callbacks == wanted, f"q at {seconds} s keeps the {wanted} blocks complete by then "
          f"(kept {callbacks})")


def no_server(recorder_path, workdir, device):
    """DEVICE "server" is the server input named on its own; "default" is the default input,
    which falls back to ALSA's default device."""
    env = {"SLHOST_INPUT": "device:" + device} if device not in ("default", "server") else {}
    if device == "server":
        env = {"SLHOST_INPUT": "server"}
    first = ("slhost: cannot connect to the sound server: " if device == "server" else
             f"slhost: cannot open capture device {device}: ")
    recorder = Recorder(recorder_path, workdir, env)
    status, _ = recorder.quit()
    check(status == 1, f"status 1 (got {status})")
    check(recorder.lines == ["Creating audio recorder."],
          f"no Recording! on stdout: {recorder.lines}")
    lines = recorder.stderr_lines()
    print("stderr: " + " | ".join(lines), flush=True)
    check(len(lines) == 2 and lines[0].startswith(first) and len(lines[0]) > len(first) and
          lines[1] == "recorder: cannot realize the audio recorder: content unsupported (result 9)",
          "stderr is the device's reason, then the recorder's line")
    # Only the default input, which looked for both, points to the ramp.
    hint = " (and no sound server answers; SLHOST_INPUT=ramp records a test ramp instead)"
    check(lines[0].endswith(hint) == (device == "default"),
          "the default input's reason, and only its, points to the ramp")
    check(os.path.getsize(os.path.join(workdir, "rawFile.pcm")) == 0
          if os.path.exists(os.path.join(workdir, "rawFile.pcm")) else True, "nothing recorded")


def silent_server(recorder_path, workdir, server_pid):
    """Through the input SLHOST_INPUT names, ALSA's device ("device") or the server's."""
    through_alsa = os.environ.get("SLHOST_INPUT") == "device"
    first = ("slhost: cannot open capture device default: " if through_alsa else
             "slhost: cannot connect to the sound server: ") + "it does not answer (waited 5 s)"
    os.kill(server_pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        recorder = Recorder(recorder_path, workdir)
        try:
            status = recorder.process.wait(15)
        except subprocess.TimeoutExpired:
            recorder.process.kill()
            status = recorder.process.wait()
        took = time.monotonic() - started
    finally:
        os.kill(server_pid, signal.SIGCONT)
    time.sleep(0.1)  # the reader thread takes the last lines
    print(f"measured: the recorder gave up after {took:.1f} s", flush=True)
    check(status == 1 and took < 8, f"status 1 within 8 s (got {status} after {took:.1f} s)")
    lines = recorder.stderr_lines()
    check(lines == [first, "recorder: cannot realize the audio recorder: content unsupported "
                    "(result 9)"], f"the input's line, then the recorder's: {lines}")
    check(recorder.lines == ["Creating audio recorder."], f"no Recording!: {recorder.lines}")


def main(argv):
    if len(argv) < 4 or argv[1] not in ("play", "server-gone", "stopped", "stopped-then-quit",
                                         "stop-at", "no-server", "stalled-server",
                                         "silent-server"):
        sys.exit(__doc__)
    mode, recorder_path, workdir = argv[1], argv[2], argv[3]
    if mode == "play":
        play(recorder_path, workdir, argv[4])
    elif mode == "server-gone":
        server_gone(recorder_path, workdir, argv[4:])
    elif mode == "stopped":
        stopped(recorder_path, workdir, float(argv[4]), *argv[5:6], *map(float, argv[6:7]))
    elif mode == "stopped-then-quit":
        stopped_then_quit(recorder_path, workdir, float(argv[4]), argv[5], float(argv[6]))
    elif mode == "stop-at":
        stop_at(recorder_path, workdir, float(argv[4]))
    elif mode == "stalled-server":
        stalled_server(recorder_path, workdir, int(argv[4]))
    elif mode == "silent-server":
        silent_server(recorder_path, workdir, int(argv[4]))
    else:
        no_server(recorder_path, workdir, argv[4])
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
