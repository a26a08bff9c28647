// The recorder's entry point: set up, record until the token "q" on standard input, shut down.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio_engine.h"

namespace {

const char* const quitToken = "q";

// Ctrl-C and SIGTERM are read from a signalfd, and a failed write wakes the loop through a
// pipe: the command loop polls both next to standard input.
int signalFd = -1;
int wakePipe[2] = {-1, -1};
std::atomic<bool> bWriteFailed{false};

// Runs on the platform's thread.
void onWriteFailure() {
  bWriteFailed = true;
  const char byte = 0;
  (void)!write(wakePipe[1], &byte, 1);
}

bool installStopHandlers() {
  // A closed standard input would lend its number to the next descriptor opened; read it as an
  // input that has ended instead.
  if (fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);

  // Blocked before the platform starts its thread, so that every thread inherits the mask and
  // the signals wait for the signalfd, whenever they come. Blocked, they queue even where the
  // shell started us ignoring SIGINT, as it does with background jobs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::fprintf(stderr, "recorder: cannot create a signalfd: %s\n", std::strerror(errno));
    return false;
  }
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "recorder: cannot create a pipe: %s\n", std::strerror(errno));
    return false;
  }
  // A full disk or a closed reader must fail the write, not kill the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  setWriteFailureHandler(onWriteFailure);
  return true;
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads whitespace-delimited tokens from standard input and drops them until the token "q".
// The end of input, a read error, a stop signal and a failed write end the wait as "q" does.
void waitForQuit() {
  // Only whether the token is "q" matters, so two characters of it are enough to keep.
  std::string token;
  char chunk[4096];
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "recorder: cannot wait for input: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if (fds[0].revents == 0) continue;

    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::fprintf(stderr, "recorder: cannot read standard input: %s\n", std::strerror(errno));
      return;
    }
    if (count == 0) return;
    for (ssize_t i = 0; i < count; ++i) {
      if (!isSeparator(chunk[i])) {
        if (token.size() < 2) token += chunk[i];
      } else if (token == quitToken) {
        return;
      } else {
        token.clear();
      }
    }
  }
}

}  // namespace

int main() {
  // Progress lines must show as they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!installStopHandlers()) return 1;

  createEngine();
  if (!createAudioRecorder() || !startRecording()) {
    shutdown();
    return 1;
  }
  std::puts("Recording!");
  waitForQuit();
  std::puts("Shutting down!");
  shutdown();
  return bWriteFailed ? 1 : 0;
}
