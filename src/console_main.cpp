// The recorder's entry point: set up, record until the token "q" on standard input, shut down.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audio_engine.h"

namespace {

const char* const quitToken = "q";

// Lines that stdout could not take at the end are given up after this long without progress.
constexpr int kFinalOutputPatienceMs = 500;

// A stop signal repeated within this long after the stop began is the same request, delivered
// twice (to the process and to its group, as `timeout` and supervisors do); a later one finds
// a stop that cannot finish.
constexpr int64_t kRepeatedStopGraceNs = 100 * 1000000LL;

// Wakes the main thread's poll: a stop signal, or a callback that has run.
int wakePipe[2] = {-1, -1};
pthread_t mainThread;
// When the stop began (CLOCK_MONOTONIC, ns), asked by "q", the end of input, a signal or a
// failed recording; 0 while none is under way.
std::atomic<int64_t> stopStartedNs{0};

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::max<int64_t>(1, int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

bool stopping() { return stopStartedNs.load() != 0; }

// Starts the stop; false when one was already under way.
bool beginStop() {
  int64_t none = 0;
  return stopStartedNs.compare_exchange_strong(none, monotonicNs());
}

void wake() {
  const int savedErrno = errno;
  const char byte = 0;
  (void)!write(wakePipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = savedErrno;
}

// The clean stop did not finish (a stalled output, a platform call that does not return):
// keep the whole blocks and go.
[[noreturn]] void exitAtOnce(int signalNumber) {
  cutToWholeBlocks();
  static const char line[] = "recorder: stopped at once by a second stop signal\n";
  pollfd err = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) {
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
  }
  _exit(128 + signalNumber);
}

void onStopSignal(int signalNumber) {
  // Only the main thread's waits are to be interrupted; a thread of the platform's passes the
  // signal on.
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, signalNumber);
    return;
  }
  if (!beginStop() && monotonicNs() - stopStartedNs.load() >= kRepeatedStopGraceNs) {
    exitAtOnce(signalNumber);
  }
  wake();
}

// The stop signals, blocked in every thread but the main one.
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
    std::fprintf(stderr, "recorder: cannot create a pipe: %s\n", std::strerror(errno));
    return false;
  }
  mainThread = pthread_self();

  // Blocked before the platform starts any thread, so that its threads inherit the block and a
  // stop signal never interrupts the write of a block; unblocked in the main thread alone once
  // the recorder is made (unblockStopSignals).
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Without SA_RESTART, so that a wait that may never end (an output FIFO nobody opens, a
  // stuck console) gives up at the first signal.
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

// The platform starts its threads as the engine and the recorder are created and realised; from
// here on the stop signals reach the main thread, and a signal asked during set-up arrives now.
void unblockStopSignals() {
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

// The progress lines after "Creating audio recorder.", written only when standard output can
// take them, so that a console nobody reads holds up nothing. Lines not yet written are
// counted, never stored. A callback's line goes out from the platform's thread when nothing is
// owed before it and standard output takes it at once, which saves waking the main thread for
// it; otherwise the main thread writes it.
class ProgressLines {
 public:
  void recording() {
    Lock lock(mutex_);
    recordingPending_ = true;
  }

  // "Shutting down!" follows the lines of the callbacks that have run by now.
  void shuttingDown() {
    Lock lock(mutex_);
    shutdownPending_ = true;
    shutdownAfter_ = callbacksDone.load();
  }

  bool pending() {
    Lock lock(mutex_);
    fill();
    return length_ > 0;
  }

  // Writes what standard output takes now; call when poll said it can take some.
  void writeSome() {
    Lock lock(mutex_);
    fill();
    if (length_ == 0) return;
    const ssize_t count = write(STDOUT_FILENO, batch_ + offset_, length_ - offset_);
    if (count > 0) {
      offset_ += size_t(count);
      if (offset_ == length_) offset_ = length_ = 0;
    } else if (count < 0 && errno != EINTR && errno != EAGAIN) {
      std::fprintf(stderr, "recorder: cannot write progress lines: %s\n", std::strerror(errno));
      broken_ = true;
      offset_ = length_ = 0;
    }
  }

  // On the platform's thread, after a callback: writes its line when it is the only one owed
  // and standard output takes it now. False when the main thread is to write it (or the rest).
  bool writeCallbackLine() {
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    bool written = false;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (!broken_ && length_ == 0 && !recordingPending_ && !shutdownPending_ &&
        callbackLines_ + 1 == callbacksDone.load() && poll(&out, 1, 0) == 1 &&
        (out.revents & POLLOUT) != 0) {
      const ssize_t count = write(STDOUT_FILENO, kCallbackLine, kLongestLine);
      if (count > 0) {
        ++callbackLines_;
        written = size_t(count) == kLongestLine;
        if (!written) {  // the rest is the main thread's
          append(kCallbackLine);
          offset_ = size_t(count);
        }
      }
    }
    pthread_mutex_unlock(&mutex_);
    return written;
  }

  // Writes the rest, waiting for standard output while it makes progress.
  void finish() {
    while (pending()) {
      pollfd out = {STDOUT_FILENO, POLLOUT, 0};
      const int ready = poll(&out, 1, kFinalOutputPatienceMs);
      if (ready == 0 || (ready < 0 && errno != EINTR)) return;
      if (ready > 0) writeSome();
    }
  }

 private:
  struct Lock {
    explicit Lock(pthread_mutex_t& mutex) : mutex(mutex) { pthread_mutex_lock(&mutex); }
    ~Lock() { pthread_mutex_unlock(&mutex); }
    pthread_mutex_t& mutex;
  };

  void append(const char* line) {
    const size_t size = std::strlen(line);
    std::memcpy(batch_ + length_, line, size);
    length_ += size;
  }

  // Whole lines, in order, up to a batch small enough to go out in one write. Holds the lock.
  void fill() {
    if (broken_) {
      recordingPending_ = shutdownPending_ = false;
      callbackLines_ = callbacksDone.load();
      return;
    }
    if (length_ > 0) return;
    while (length_ + kLongestLine <= sizeof batch_) {
      const uint64_t due = shutdownPending_ ? shutdownAfter_ : callbacksDone.load();
      if (recordingPending_) {
        append("Recording!\n");
        recordingPending_ = false;
      } else if (callbackLines_ < due) {
        append(kCallbackLine);
        ++callbackLines_;
      } else if (shutdownPending_) {
        append("Shutting down!\n");
        shutdownPending_ = false;
      } else {
        break;
      }
    }
  }

  static constexpr const char* kCallbackLine = "Recorder callback!\n";
  static constexpr size_t kLongestLine = 19;  // kCallbackLine
  // Small enough for any pipe or terminal that reports room to take it without blocking.
  char batch_[256];
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  size_t length_ = 0;
  size_t offset_ = 0;
  bool recordingPending_ = false;
  bool shutdownPending_ = false;
  uint64_t shutdownAfter_ = 0;
  uint64_t callbackLines_ = 0;
  bool broken_ = false;
};

ProgressLines progressLines;

// Runs on the platform's thread after each callback. A failed recording wakes the main thread
// to stop.
void onCallbackHandled() {
  const int savedErrno = errno;
  if (!progressLines.writeCallbackLine() || recordingFailed()) wake();
  errno = savedErrno;
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum class StopCause { kQuit, kEndOfInput, kInputError, kSignal, kRecordingFailed };

// Reads whitespace-delimited tokens from standard input and drops them until the token "q",
// printing the progress lines meanwhile. The end of input, a read error, a stop signal and a
// failed recording end the wait as "q" does.
StopCause waitForStop(ProgressLines& progress) {
  // Only whether the token is "q" matters, so two characters of it are enough to keep.
  char token[2];
  size_t tokenLength = 0;
  char chunk[4096];
  for (;;) {
    if (stopping()) return StopCause::kSignal;
    if (recordingFailed()) return StopCause::kRecordingFailed;
    // Standard output only while it owes lines: one whose reader has gone reports an error
    // whatever is asked, and would never let poll sleep.
    pollfd fds[3] = {{wakePipe[0], POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0},
                     {progress.pending() ? STDOUT_FILENO : -1, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "recorder: cannot wait for input: %s\n", std::strerror(errno));
      return StopCause::kInputError;
    }
    if (fds[0].revents != 0) {
      char drained[64];
      while (read(wakePipe[0], drained, sizeof drained) > 0) {
      }
    }
    if (fds[2].revents != 0) progress.writeSome();
    if (fds[1].revents == 0) continue;

    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::fprintf(stderr, "recorder: cannot read standard input: %s\n", std::strerror(errno));
      return StopCause::kInputError;
    }
    if (count == 0) return StopCause::kEndOfInput;
    for (ssize_t i = 0; i < count; ++i) {
      if (!isSeparator(chunk[i])) {
        if (tokenLength < sizeof token) token[tokenLength++] = chunk[i];
      } else if (tokenLength == 1 && token[0] == quitToken[0]) {
        return StopCause::kQuit;
      } else {
        tokenLength = 0;
      }
    }
  }
}

}  // namespace

int main() {
  // "Creating audio recorder." must show as it happens, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!installStopHandlers()) return 1;
  setCallbackHandler(onCallbackHandled);

  createEngine();
  const bool created = createAudioRecorder();
  unblockStopSignals();
  if (!created) {
    shutdown();
    return 1;
  }
  // A stop asked for during set-up skips the start: an output FIFO would wait for a reader.
  const bool startWanted = !stopping();
  if (startWanted && !startRecording()) {
    shutdown();
    return 1;
  }
  ProgressLines& progress = progressLines;
  if (startWanted) progress.recording();
  const StopCause cause = waitForStop(progress);
  beginStop();
  progress.shuttingDown();
  // What stdout takes at once goes before the shutdown, which must not wait for it.
  for (pollfd out = {STDOUT_FILENO, POLLOUT, 0}; progress.pending() && poll(&out, 1, 0) == 1;) {
    progress.writeSome();
  }
  shutdown();
  progress.finish();
  return cause == StopCause::kInputError || recordingFailed() ? 1 : 0;
}
