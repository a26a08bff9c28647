// Preloaded into the recorder by tests, to make its output file slow or failing on purpose and
// to count its writes. It acts only on a descriptor whose path ends in "/rawFile.pcm":
//   IO_SHIM_HOLD=N:MS   the N-th write writes half of what it was given, sleeps MS, and returns
//                       the half (the caller writes the rest), as a write held by storage does
//   IO_SHIM_MARK=PATH   created when that hold begins, or the one of IO_SHIM_FSYNC_MS
//   IO_SHIM_FSYNC_MS=MS fsync sleeps MS before it flushes, as storage slow to answer does
//   IO_SHIM_FAIL=CALL   fsync, fdatasync or fclose fails with EIO (fclose still closes), as a
//                       write-back cache that fails at writeback reports it
//   IO_SHIM_LOG=PATH    one line "write SIZE" appended per write
//   IO_SHIM_PACE_MS=MS  every write after the first sleeps MS before it writes, as slow storage
//                       does: an unpaced recording then cannot fill a file-size limit in the
//                       second or so a loaded machine may take to stop it
//   IO_SHIM_SWAP_LINK=PATH  the first open of the output, when it is a symbolic link, finds it
//                       replaced by one to PATH, as a link swapped between a check and the open
//   IO_SHIM_SIGNAL_BEFORE_WAIT=SIG  the main thread raises SIG just before its first poll of
//                       five descriptors (the recorder's wait for input), as a signal that
//                       lands between the wait's last look and its sleep does
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*realWrite)(int, const void*, size_t);
static int (*realPoll)(struct pollfd*, nfds_t, int);
static int (*realOpen64)(const char*, int, ...);
static int (*realFsync)(int);
static int (*realFdatasync)(int);
static int (*realFclose)(FILE*);
static int writes;       /* counted for IO_SHIM_HOLD */
static int outputWrites; /* counted for IO_SHIM_PACE_MS */

static void resolve(void) {
  if (realWrite != NULL) return;
  realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  realFdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  realFclose = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
  realPoll = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  realOpen64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
}

static int isOutput(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  const char* name = "/rawFile.pcm";
  return (size_t)length >= strlen(name) && strcmp(path + length - strlen(name), name) == 0;
}

static void appendLine(const char* variable, const char* line) {
  const char* path = getenv(variable);
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  realWrite(fd, line, strlen(line));
  close(fd);
}

static void sleepMs(int ms) {
  const struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static int failing(const char* call) {
  const char* fail = getenv("IO_SHIM_FAIL");
  return fail != NULL && strcmp(fail, call) == 0;
}

ssize_t write(int fd, const void* data, size_t size) {
  resolve();
  if (fd <= STDERR_FILENO || !isOutput(fd)) return realWrite(fd, data, size);
  char line[64];
  snprintf(line, sizeof line, "write %zu\n", size);
  appendLine("IO_SHIM_LOG", line);
  const char* pace = getenv("IO_SHIM_PACE_MS");
  if (pace != NULL && ++outputWrites > 1) sleepMs(atoi(pace));
  int heldWrite = 0, holdMs = 0;
  const char* hold = getenv("IO_SHIM_HOLD");
  if (hold == NULL || sscanf(hold, "%d:%d", &heldWrite, &holdMs) != 2 || ++writes != heldWrite ||
      size < 2) {
    return realWrite(fd, data, size);
  }
  const ssize_t half = realWrite(fd, data, size / 2);
  appendLine("IO_SHIM_MARK", "held\n");
  sleepMs(holdMs);
  return half;
}

int fsync(int fd) {
  resolve();
  if (failing("fsync") && isOutput(fd)) {
    errno = EIO;
    return -1;
  }
  const char* slow = getenv("IO_SHIM_FSYNC_MS");
  if (slow != NULL && isOutput(fd)) {
    appendLine("IO_SHIM_MARK", "held\n");
    sleepMs(atoi(slow));
  }
  return realFsync(fd);
}

int fdatasync(int fd) {
  resolve();
  if (failing("fdatasync") && isOutput(fd)) {
    errno = EIO;
    return -1;
  }
  return realFdatasync(fd);
}

int fclose(FILE* file) {
  resolve();
  const int fail = failing("fclose") && isOutput(fileno(file));
  const int result = realFclose(file);
  if (!fail) return result;
  errno = EIO;
  return EOF;
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  static int raised;
  resolve();
  const char* signalNumber = getenv("IO_SHIM_SIGNAL_BEFORE_WAIT");
  if (signalNumber != NULL && count == 5 && !raised && gettid() == getpid()) {
    raised = 1;
    raise(atoi(signalNumber));
  }
  return realPoll(fds, count, timeoutMs);
}

int open64(const char* path, int flags, ...) {
  static int swapped;
  resolve();
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  const char* target = getenv("IO_SHIM_SWAP_LINK");
  const char* name = "rawFile.pcm";
  const size_t length = strlen(path);
  struct stat status;
  if (target != NULL && !swapped && length >= strlen(name) &&
      strcmp(path + length - strlen(name), name) == 0 && lstat(path, &status) == 0 &&
      S_ISLNK(status.st_mode)) {
    swapped = 1;
    char swap[4096];
    snprintf(swap, sizeof swap, "%s.swap", path);
    if (symlink(target, swap) == 0) rename(swap, path);
  }
  return realOpen64(path, flags, mode);
}
