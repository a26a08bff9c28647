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
// - The cut and the writer's hold: the exit at once waits briefly for a block being written to
//   a regular file, then cuts the file back to its whole blocks, and no write starts after it
//   (audio_engine_test CutHoldsWhateverTheWriterIsDoing, ExitAtOnceCutsAStalledDestroy).
// - The owed lines and who writes them: a console line goes out only when its stream takes it at
//   once; what it cannot take is owed, the progress lines counted and the error lines stored,
//   and the main thread writes them in order when the stream has room. A callback's line goes
//   out from the platform's thread when nothing is owed before it (recorder_console_test).
// - The final patience: at the end, owed lines are given 500 ms without progress, then dropped
//   (StuckPipeTest).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audio_engine.h"

namespace {

const char* const quitToken = "q";

constexpr int kFinalOutputPatienceMs = 500;
constexpr int64_t kRepeatedStopGraceNs = 100 * 1000000LL;
// Twice a block's time without a block: the platform gives no audio. A wake-up for it that
// comes late means this process was stopped or starved: the time counts again from then.
constexpr int kNoAudioSeconds = 10;
constexpr int64_t kLateWakeNs = 500 * 1000000LL;

enum StopCause { kNoStop, kQuit, kEndOfInput, kInputError, kSignal, kRecordingFailed };

// Wakes the main thread's poll: a stop signal, a callback that has run, a line owed.
int wakePipe[2] = {-1, -1};
// Fires when no block has come for kNoAudioSeconds; each block sets it again.
int noAudioTimer = -1;
std::atomic<int64_t> noAudioDeadlineNs{0};
pthread_t mainThread;
// When the stop began (CLOCK_MONOTONIC, ns) and what began it; 0 while none is under way.
std::atomic<int64_t> stopStartedNs{0};
std::atomic<int> stopCause{kNoStop};
std::atomic<int> stopSignal{0};  // for kSignal
// Whether "no audio" has been said and not yet taken back, and whether it ever was; whether a
// stuck write has been said and not yet taken back.
std::atomic<bool> bNoAudioSaid{false};
std::atomic<bool> bNoAudioEverSaid{false};
std::atomic<bool> bStuckWriteSaid{false};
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

// True when `fd` takes a small write now without waiting, or has failed for good (the write
// then says why).
bool takesNow(int fd) {
  pollfd out = {fd, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && out.revents != 0;
}

// The console writer. Standard output carries only the progress lines, in their one order,
// so what it owes is counted; standard error's lines are kept in a few slots, and past those
// counted as dropped and said later. Both are guarded by consoleLock, never held while waiting.

pthread_mutex_t consoleLock = PTHREAD_MUTEX_INITIALIZER;

const char* const callbackLine = "Recorder callback!\n";
constexpr size_t callbackLineLength = 19;
bool creatingOwed = false;
bool recordingOwed = false;
bool recordingSaid = false;  // callback lines follow "Recording!"
bool shutdownOwed = false;
uint64_t shutdownAfter = 0;  // callback lines before "Shutting down!"
uint64_t callbackLinesSaid = 0;
// Whole lines on their way out; small enough for any pipe or terminal with room to take.
char outBatch[256];
size_t outLength = 0;
size_t outWritten = 0;
bool outBroken = false;

constexpr size_t kErrSlots = 8;
constexpr size_t kErrLineMax = 240;
char errSlots[kErrSlots][kErrLineMax];
size_t errSlotLength[kErrSlots];
size_t errFirst = 0;
size_t errCount = 0;
size_t errWritten = 0;  // of the first slot
uint64_t errDropped = 0;
bool errBroken = false;

void appendOut(const char* line) {
  const size_t size = std::strlen(line);
  std::memcpy(outBatch + outLength, line, size);
  outLength += size;
}

// Fills the batch with the next owed lines, in order. Holds consoleLock.
void fillOut() {
  if (outBroken) {
    creatingOwed = recordingOwed = shutdownOwed = false;
    callbackLinesSaid = callbacksDone.load();
    return;
  }
  if (outLength > 0) return;
  while (outLength + callbackLineLength <= sizeof outBatch) {
    const uint64_t due = shutdownOwed ? shutdownAfter : callbacksDone.load();
    if (creatingOwed) {
      appendOut("Creating audio recorder.\n");
      creatingOwed = false;
    } else if (recordingOwed) {
      appendOut("Recording!\n");
      recordingOwed = false;
      recordingSaid = true;
    } else if (recordingSaid && callbackLinesSaid < due) {
      appendOut(callbackLine);
      ++callbackLinesSaid;
    } else if (shutdownOwed) {
      appendOut("Shutting down!\n");
      shutdownOwed = false;
    } else {
      break;
    }
  }
}

void storeErrLine(const char* line, size_t length);

// Writes what standard output takes now. Holds consoleLock.
void writeOut() {
  for (fillOut(); outLength > 0 && takesNow(STDOUT_FILENO); fillOut()) {
    const ssize_t count = write(STDOUT_FILENO, outBatch + outWritten, outLength - outWritten);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
      char line[kErrLineMax];
      const int length =
          std::snprintf(line, sizeof line, "recorder: cannot write progress lines: %s\n",
                        count < 0 ? std::strerror(errno) : "nothing written");
      outBroken = true;
      outWritten = outLength = 0;
      storeErrLine(line, size_t(length));
      return;
    }
    outWritten += size_t(count);
    if (outWritten < outLength) return;
    outWritten = outLength = 0;
  }
}

// Writes what standard error takes now. Holds consoleLock.
void writeErr() {
  while (errCount > 0 && !errBroken && takesNow(STDERR_FILENO)) {
    const char* line = errSlots[errFirst];
    const ssize_t count =
        write(STDERR_FILENO, line + errWritten, errSlotLength[errFirst] - errWritten);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
      errBroken = true;  // nowhere left to say anything
      break;
    }
    errWritten += size_t(count);
    if (errWritten < errSlotLength[errFirst]) return;
    errWritten = 0;
    errFirst = (errFirst + 1) % kErrSlots;
    --errCount;
    if (errCount == 0 && errDropped > 0) {
      char note[kErrLineMax];
      const int length = std::snprintf(
          note, sizeof note, "recorder: %llu lines were dropped: stderr was not taking them\n",
          static_cast<unsigned long long>(errDropped));
      errDropped = 0;
      storeErrLine(note, size_t(length));
    }
  }
  if (errBroken) errCount = 0;
}

// Keeps a line for standard error, to be written in order. Holds consoleLock.
void storeErrLine(const char* line, size_t length) {
  if (errBroken) return;
  if (errCount == kErrSlots) {
    ++errDropped;
    return;
  }
  const size_t slot = (errFirst + errCount) % kErrSlots;
  length = std::min(length, kErrLineMax);
  std::memcpy(errSlots[slot], line, length);
  errSlots[slot][length - 1] = '\n';
  errSlotLength[slot] = length;
  ++errCount;
}

bool outOwed() {
  fillOut();
  return outLength > 0;
}

// Writes whatever each stream takes now; the main thread's.
void writeOwed() {
  pthread_mutex_lock(&consoleLock);
  writeOut();
  writeErr();
  pthread_mutex_unlock(&consoleLock);
}

// Gives owed lines their chance at the end, waiting for each stream while it makes progress.
void finishConsole() {
  for (;;) {
    pthread_mutex_lock(&consoleLock);
    const bool out = outOwed(), err = errCount > 0 && !errBroken;
    pthread_mutex_unlock(&consoleLock);
    if (!out && !err) return;
    pollfd fds[2] = {{out ? STDOUT_FILENO : -1, POLLOUT, 0},
                     {err ? STDERR_FILENO : -1, POLLOUT, 0}};
    const int ready = poll(fds, 2, kFinalOutputPatienceMs);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return;
    writeOwed();
  }
}

void sayProgress(bool& owed) {
  pthread_mutex_lock(&consoleLock);
  owed = true;
  writeOut();
  const bool stillOwed = outOwed();
  pthread_mutex_unlock(&consoleLock);
  if (stillOwed) wake();
}

void sayRecording() { sayProgress(recordingOwed); }

// "Shutting down!" follows the lines of the callbacks that have run by now.
void sayShuttingDown() {
  pthread_mutex_lock(&consoleLock);
  shutdownAfter = callbacksDone.load();
  pthread_mutex_unlock(&consoleLock);
  sayProgress(shutdownOwed);
}

// On the platform's thread, after a callback: writes its line when it is the only one owed and
// standard output takes it now. False when the main thread is to write it (or the rest).
bool sayCallbackLine() {
  if (pthread_mutex_trylock(&consoleLock) != 0) return false;
  bool written = false;
  if (!outBroken && outLength == 0 && recordingSaid && !shutdownOwed &&
      callbackLinesSaid + 1 == callbacksDone.load() && takesNow(STDOUT_FILENO)) {
    const ssize_t count = write(STDOUT_FILENO, callbackLine, callbackLineLength);
    if (count > 0) {
      ++callbackLinesSaid;
      written = size_t(count) == callbackLineLength;
      if (!written) {  // the rest is the main thread's
        appendOut(callbackLine);
        outWritten = size_t(count);
      }
    }
  }
  pthread_mutex_unlock(&consoleLock);
  return written;
}

// Sets the no-audio deadline kNoAudioSeconds from now.
void armNoAudioTimer() {
  noAudioDeadlineNs = monotonicNs() + kNoAudioSeconds * 1000000000LL;
  const itimerspec deadline = {{0, 0}, {kNoAudioSeconds, 0}};
  timerfd_settime(noAudioTimer, 0, &deadline, nullptr);
}

// Runs on the platform's thread after each callback. A failed recording, a flush due or lines
// that only the main thread can write wake it.
void onCallbackHandled() {
  const int savedErrno = errno;
  armNoAudioTimer();
  if (bNoAudioSaid.exchange(false)) sayError("recorder: the platform gives audio again");
  if (bStuckWriteSaid.exchange(false)) {
    sayError("recorder: the block's write to %s returned: storage takes audio again", outputPath());
  }
  if (!sayCallbackLine() || recordingFailed() || outputSyncDue()) wake();
  errno = savedErrno;
}

void onNoAudio() {
  uint64_t expirations;
  if (read(noAudioTimer, &expirations, sizeof expirations) <= 0 || stopping()) return;
  if (monotonicNs() - noAudioDeadlineNs.load() > kLateWakeNs) {
    armNoAudioTimer();
    return;
  }
  // The platform's thread may be in a block's write that storage holds up, not waiting for
  // audio.
  if (const int64_t writingNs = blockWriteUnderwayNs()) {
    if (bStuckWriteSaid.exchange(true)) return;
    sayError(
        "recorder: no block has come for %d s: the write of the last one to %s has not returned "
        "for %.1f s, storage holds it up; recording goes on",
        kNoAudioSeconds, outputPath(), double(writingNs) / 1e9);
    return;
  }
  if (bNoAudioSaid.exchange(true)) return;
  bNoAudioEverSaid = true;
  sayError(
      "recorder: no audio has come for %d s: the platform gives none (another app may hold the "
      "microphone, or it is withheld); recording goes on",
      kNoAudioSeconds);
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
  if (takesNow(STDERR_FILENO)) (void)!write(STDERR_FILENO, line, length);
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
  noAudioTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (noAudioTimer < 0) {
    sayError("recorder: cannot create a timer: %s", std::strerror(errno));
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
    pthread_mutex_lock(&consoleLock);
    const bool out = outOwed(), err = errCount > 0 && !errBroken;
    pthread_mutex_unlock(&consoleLock);
    pollfd fds[5] = {{wakePipe[0], POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0},
                     {noAudioTimer, POLLIN, 0},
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
    if (fds[2].revents != 0) onNoAudio();
    if (fds[3].revents != 0 || fds[4].revents != 0) writeOwed();
    if (fds[1].revents == 0) continue;

    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      sayError("recorder: cannot read standard input: %s", std::strerror(errno));
      return kInputError;
    }
    // A "q" that the end of input ends is a "q" all the same.
    if (count == 0) return tokenLength == 1 && token[0] == quitToken[0] ? kQuit : kEndOfInput;
    for (ssize_t i = 0; i < count; ++i) {
      if (!isSeparator(chunk[i])) {
        if (tokenLength < sizeof token) token[tokenLength++] = chunk[i];
      } else if (tokenLength == 1 && token[0] == quitToken[0]) {
        return kQuit;
      } else {
        tokenLength = 0;
      }
    }
  }
}

}  // namespace

void sayCreatingAudioRecorder() { sayProgress(creatingOwed); }

void sayError(const char* format, ...) {
  char line[kErrLineMax];
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  const size_t length = std::min(body < 0 ? 0 : size_t(body), sizeof line - 2);
  line[length] = '\n';
  pthread_mutex_lock(&consoleLock);
  storeErrLine(line, length + 1);
  writeErr();
  const bool owed = errCount > 0 && !errBroken;
  pthread_mutex_unlock(&consoleLock);
  if (owed) wake();
}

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
  setCallbackHandler(onCallbackHandled);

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
  if (startWanted) {
    sayRecording();
    armNoAudioTimer();
  }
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
