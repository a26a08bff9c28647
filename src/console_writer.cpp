#include "console_writer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kErrLineMax = 240;
// What one write(2) is given: small enough for any pipe or terminal with room to take it at
// once, so that a write after poll's yes never waits.
constexpr size_t kWriteMax = 256;
constexpr int kFinalPatienceMs = 500;
const char* const kCallbackLine = "Recorder callback!";

// Text on its way to one stream.
struct Pending {
  int fd;
  char text[2048];
  size_t length;
  bool bBroken;  // the stream failed: nothing more goes to it
};

// Standard output's lines not yet in its text, in order, each with how many times it comes in
// a row: owed callback lines are a count, however many a stdout nobody reads owes. At most
// five: "Creating audio recorder.", "Recording!", the callbacks, "Shutting down!" and the blocks
// that the shutdown delivers.
struct Run {
  const char* line;
  uint64_t count;
};

// Held only while writing what a stream takes at once.
pthread_mutex_t consoleLock = PTHREAD_MUTEX_INITIALIZER;
int wakeFd = -1;
Pending out = {STDOUT_FILENO, {}, 0, false};
Pending err = {STDERR_FILENO, {}, 0, false};
Run runs[5];
size_t runCount = 0;
uint64_t droppedErrLines = 0;
// On a loaded machine the platform's thread may fill the first block before the main thread
// says "Recording!": its line waits for that one.
bool bRecordingSaid = false;
uint64_t callbacksBeforeRecording = 0;

void append(Pending& stream, const char* text, size_t length) {
  std::memcpy(stream.text + stream.length, text, length);
  stream.text[stream.length + length] = '\n';
  stream.length += length + 1;
}

void queueErr(const char* text, size_t length) {
  if (err.bBroken) return;
  if (err.length + length + 1 > sizeof err.text) {
    ++droppedErrLines;
    return;
  }
  append(err, text, length);
}

void queueOut(const char* line, uint64_t count = 1) {
  if (count == 0) return;
  if (runCount > 0 && runs[runCount - 1].line == line) {
    runs[runCount - 1].count += count;
  } else if (runCount < sizeof runs / sizeof runs[0]) {
    runs[runCount++] = {line, count};
  }
}

// Moves owed lines into stdout's text, in order, as far as it has room.
void fillOut() {
  while (runCount > 0) {
    const size_t length = std::strlen(runs[0].line);
    if (out.length + length + 1 > sizeof out.text) return;
    append(out, runs[0].line, length);
    if (--runs[0].count > 0) continue;
    std::copy(runs + 1, runs + runCount, runs);
    --runCount;
  }
}

// One write of what `stream` holds, when it takes it now; false when it takes nothing more now.
bool writeSome(Pending& stream) {
  pollfd room = {stream.fd, POLLOUT, 0};
  if (stream.length == 0 || stream.bBroken || poll(&room, 1, 0) != 1) return false;
  const ssize_t count = write(stream.fd, stream.text, std::min(stream.length, kWriteMax));
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (count <= 0) {
    const char* reason = count < 0 ? std::strerror(errno) : "nothing written";
    stream.bBroken = true;
    stream.length = 0;
    if (&stream == &out) {
      runCount = 0;
      char line[kErrLineMax];
      const int length =
          std::snprintf(line, sizeof line, "recorder: cannot write progress lines: %s", reason);
      queueErr(line, size_t(length));
    }
    return false;
  }
  stream.length -= size_t(count);
  std::memmove(stream.text, stream.text + count, stream.length);
  return true;
}

bool outOwed() { return !out.bBroken && (out.length > 0 || runCount > 0); }
bool errOwed() { return !err.bBroken && err.length > 0; }

// Writes what each stream takes now; true while lines are owed. Holds consoleLock.
bool writeWhatTakes() {
  do fillOut();
  while (writeSome(out));
  while (writeSome(err)) {
    if (err.length > 0 || droppedErrLines == 0) continue;
    char note[kErrLineMax];
    const int length = std::snprintf(
        note, sizeof note, "recorder: %llu lines were dropped: stderr was not taking them",
        static_cast<unsigned long long>(droppedErrLines));
    droppedErrLines = 0;
    queueErr(note, size_t(length));
  }
  return outOwed() || errOwed();
}

void wake() {
  const int savedErrno = errno;
  const char byte = 0;
  (void)!write(wakeFd, &byte, 1);  // a full pipe already holds a wake-up
  errno = savedErrno;
}

// Makes `change` to what is owed, then writes what the streams take; the main thread is woken
// for what they do not.
template <class Change>
void say(Change change) {
  pthread_mutex_lock(&consoleLock);
  change();
  const bool owed = writeWhatTakes();
  pthread_mutex_unlock(&consoleLock);
  if (owed) wake();
}

}  // namespace

void setConsoleWakeFd(int fd) { wakeFd = fd; }

void sayCreatingAudioRecorder() {
  say([] { queueOut("Creating audio recorder."); });
}

void sayRecording() {
  say([] {
    queueOut("Recording!");
    bRecordingSaid = true;
    queueOut(kCallbackLine, callbacksBeforeRecording);
  });
}

void sayCallbackLine() {
  say([] {
    if (bRecordingSaid) {
      queueOut(kCallbackLine);
    } else {
      ++callbacksBeforeRecording;
    }
  });
}

void sayShuttingDown() {
  say([] { queueOut("Shutting down!"); });
}

void sayError(const char* format, ...) {
  char line[kErrLineMax];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  say([&] { queueErr(line, std::min(length < 0 ? 0 : size_t(length), sizeof line - 2)); });
}

void linesOwed(bool* outWaits, bool* errWaits) {
  pthread_mutex_lock(&consoleLock);
  *outWaits = outOwed();
  *errWaits = errOwed();
  pthread_mutex_unlock(&consoleLock);
}

void writeOwedLines() {
  pthread_mutex_lock(&consoleLock);
  writeWhatTakes();
  pthread_mutex_unlock(&consoleLock);
}

void finishConsole() {
  for (;;) {
    bool outWaits = false, errWaits = false;
    writeOwedLines();
    linesOwed(&outWaits, &errWaits);
    if (!outWaits && !errWaits) return;
    pollfd fds[2] = {{outWaits ? out.fd : -1, POLLOUT, 0}, {errWaits ? err.fd : -1, POLLOUT, 0}};
    const int ready = poll(fds, 2, kFinalPatienceMs);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return;
  }
}
