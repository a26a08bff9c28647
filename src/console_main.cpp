// The recorder's entry point: set up, record until the token "q" on standard input, shut down.
//
// The stop's rules, each pinned by a test (tests/recorder_stop_test.cpp unless named):
// - The signal mask: SIGINT, SIGTERM and SIGHUP are blocked from before the engine is made until
//   the recorder is, so that every thread the platform starts inherits the block and a stop
//   signal never interrupts the write of a block; then the main thread alone takes them
//   (StopSignalsNeverInterruptTheWriteOfABlock, PlatformThreadBlocksOnlyTheStopSignals). Nothing
//   in that window waits for a console (FullStdoutAtStartStillStops).
// - The repeated-stop grace: a stop signal within 100 ms of the stop's start is the same request
//   delivered twice (RepeatedStopTest); a later one exits at once, saying which stop had not
//   finished (SecondSignalEndsAStalledShutdownAtOnce).
//   Once the recorder is destroyed, a stop signal is the same stop: the flush to storage may hold
//   the main thread past the grace, and the file already holds whole blocks
//   (RepeatedStopTest).
// - The cut and the writer's hold: the exit at once gives a block being written to a regular
//   file half a second, then cuts the file back to its whole blocks, and no write starts after
//   it (audio_engine_test CutHoldsWhateverTheWriterIsDoing, HeldWriteTest). A write that storage
//   holds in the kernel holds the cut, and so the exit, until it returns: the system lets no
//   truncation pass a write under way.
// - The console (console_writer.cpp): a line goes out from whichever thread says it when its
//   stream takes it at once; what it cannot take is owed, and this thread's wait writes it when
//   the stream has room (recorder_console_test). At the end, owed lines are given 500 ms
//   without progress, then dropped (StuckPipeTest).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "audio_engine.h"
#include "console_writer.h"

namespace {

const char* const kQuitToken = "q";

constexpr int64_t kRepeatedStopGraceNs = 100 * 1000000LL;

enum StopCause { kNoStop, kQuit, kEndOfInput, kInputError, kSignal, kRecordingFailed };

// Wakes the main thread's wait: a stop signal, work for the recording, a line owed.
int wakePipe[2] = {-1, -1};
pthread_t mainThread;
// When the stop began (CLOCK_MONOTONIC, ns) and what began it; 0 while none is under way.
std::atomic<int64_t> stopStartedNs{0};
std::atomic<int> stopCause{kNoStop};
std::atomic<int> stopSignal{0};  // for kSignal
// Whether the platform was ever said to give no audio.
bool bNoAudioEverSaid = false;
// The recorder is destroyed and only storage's answer to the flush is awaited.
std::atomic<bool> bFinishing{false};

bool stopping() { return stopStartedNs.load() != 0; }

// Starts the stop; false when one was already under way.
bool beginStop(StopCause cause) {
  int64_t none = 0;
  if (!stopStartedNs.compare_exchange_strong(none, monotonicNs())) return false;
  stopCause = cause;
  return true;
}

void wake() {
  const int savedErrno = errno;
  const char byte = 0;
  (void)!write(wakePipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = savedErrno;
}

// The exit at once, from a signal handler: only async-signal-safe calls.
void appendText(char* line, size_t& length, const char* text) {
  const size_t size = std::strlen(text);
  std::memcpy(line + length, text, size);
  length += size;
}

const char* stopCauseText(int cause, int signalNumber) {
  switch (cause) {
    case kQuit:
      return "\"q\"";
    case kEndOfInput:
      return "the end of standard input";
    case kInputError:
      return "a read error on standard input";
    case kRecordingFailed:
      return "the failed recording";
    default:
      return signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGHUP ? "SIGHUP" : "SIGTERM";
  }
}

// The clean stop did not finish (a stalled output, a platform call that does not return):
// keep the whole blocks and go.
[[noreturn]] void exitAtOnce(int signalNumber) {
  cutToWholeBlocks();
  char line[200];
  size_t length = 0;
  appendText(line, length, "recorder: stopped at once by a second stop signal: the stop begun by ");
  appendText(line, length, stopCauseText(stopCause.load(), stopSignal.load()));
  appendText(line, length, " had not finished; the file keeps its whole blocks\n");
  pollfd err = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&err, 1, 0) == 1) (void)!write(STDERR_FILENO, line, length);
  _exit(128 + signalNumber);
}

void onStopSignal(int signalNumber) {
  // Only the main thread's waits are to be interrupted; a thread of the platform's passes the
  // signal on.
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, signalNumber);
    return;
  }
  if (beginStop(kSignal)) {
    stopSignal = signalNumber;
  } else if (!bFinishing && monotonicNs() - stopStartedNs.load() >= kRepeatedStopGraceNs) {
    exitAtOnce(signalNumber);
  }
  wake();
}

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
  return set;
}

bool installStopHandlers() {
  // A closed standard input would lend its number to the next descriptor opened; read it as an
  // input that has ended instead.
  if (fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    sayError("recorder: cannot create a pipe: %s", std::strerror(errno));
    return false;
  }
  mainThread = pthread_self();

  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Without SA_RESTART, so that a wait that may never end (an output FIFO nobody opens) gives up
  // at the first signal.
  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  stop.sa_mask = stopSignals;
  // SIGINT stops us also where the shell started us ignoring it, as it does background jobs;
  // SIGHUP is left ignored for nohup.
  struct sigaction hangUp = {};
  sigaction(SIGHUP, nullptr, &hangUp);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  if (hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &stop, nullptr);

  // A full disk or a closed reader must fail the write, not kill the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  return true;
}

void unblockStopSignals() {
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads whitespace-delimited tokens from standard input and drops them until the token "q",
// writing owed console lines meanwhile. The end of input, a read error, a stop signal and a
// failed recording end the wait as "q" does.
StopCause waitForStop() {
  // Only whether the token is "q" matters, so two characters of it are enough to keep.
  char token[2];
  size_t tokenLength = 0;
  char chunk[4096];
  for (;;) {
    if (stopping()) return kSignal;
    if (recordingFailed()) return kRecordingFailed;
    // A stream only while it owes lines: one whose reader has gone reports an error whatever
    // is asked, and would never let poll sleep.
    bool out = false, err = false;
    linesOwed(&out, &err);
    pollfd fds[5] = {{wakePipe[0], POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0},
                     {noBlockTimerFd(), POLLIN, 0},
                     {out ? STDOUT_FILENO : -1, POLLOUT, 0},
                     {err ? STDERR_FILENO : -1, POLLOUT, 0}};
    if (poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      sayError("recorder: cannot wait for input: %s", std::strerror(errno));
      return kInputError;
    }
    if (fds[0].revents != 0) {
      char drained[64];
      while (read(wakePipe[0], drained, sizeof drained) > 0) {
      }
      if (outputSyncDue()) syncOutput();
    }
    if (fds[2].revents != 0 && !stopping() && tellNoBlock()) bNoAudioEverSaid = true;
    if (fds[3].revents != 0 || fds[4].revents != 0) writeOwedLines();
    if (fds[1].revents == 0) continue;

    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      sayError("recorder: cannot read standard input: %s", std::strerror(errno));
      return kInputError;
    }
    // A "q" that the end of input ends is a "q" all the same.
    if (count == 0) return tokenLength == 1 && token[0] == kQuitToken[0] ? kQuit : kEndOfInput;
    for (ssize_t i = 0; i < count; ++i) {
      if (!isSeparator(chunk[i])) {
        if (tokenLength < sizeof token) token[tokenLength++] = chunk[i];
      } else if (tokenLength == 1 && token[0] == kQuitToken[0]) {
        return kQuit;
      } else {
        tokenLength = 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char**) {
  // The program takes no arguments; one must not start a recording that truncates the last.
  if (argc > 1) {
    sayError(
        "usage: recorder (no arguments): records the default audio input to %s (16000 Hz mono "
        "16-bit PCM, whole 5 s blocks) until \"q\" and Enter, the end of input, Ctrl-C or SIGTERM",
        outputPath());
    finishConsole();
    return 2;
  }
  if (!installStopHandlers()) {
    finishConsole();
    return 1;
  }
  setConsoleWakeFd(wakePipe[1]);
  setWorkWakeFd(wakePipe[1]);

  createEngine();
  const bool created = createAudioRecorder();
  unblockStopSignals();
  if (!created) {
    shutdown();
    finishConsole();
    return 1;
  }
  // A stop asked for during set-up skips the start: an output FIFO would wait for a reader.
  const bool startWanted = !stopping();
  if (startWanted && !startRecording()) {
    shutdown();
    finishOutput();
    finishConsole();
    return 1;
  }
  if (startWanted) sayRecording();
  const StopCause cause = waitForStop();
  beginStop(cause);
  if (cause == kEndOfInput && startWanted && callbacksDone.load() == 0 && !bNoAudioEverSaid) {
    sayError(
        "recorder: nothing was recorded: standard input ended before the first block; keep it "
        "open while recording (see the README for an unattended recording)");
  }
  sayShuttingDown();
  shutdown();
  bFinishing = true;
  const bool kept = finishOutput();
  // A recording that the platform never gave a block, told as such, is no success.
  const bool nothingCame = bNoAudioEverSaid && callbacksDone.load() == 0;
  if (nothingCame) {
    sayError("recorder: nothing was recorded: the platform gave no audio at all");
  }
  finishConsole();
  return cause == kInputError || recordingFailed() || !kept || nothingCame ? 1 : 0;
}
