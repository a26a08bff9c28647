// The stand-in's stderr lines and its trace file.
#include "support/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace slhost {
namespace {

std::mutex traceMutex;
std::string tracePath;
int traceFd = -1;
// Where a trace in a regular file ends after our last line: a file that no longer ends there
// is written by something else as well (SLHOST_TRACE naming the recording itself).
off_t traceEnd = -1;

off_t regularFileSize(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}

void stopTracing() {
  close(traceFd);
  traceFd = -1;
}

// False when the line could not be written.
bool writeLine(int fd, const char* prefix, const char* format, va_list args) {
  char line[512];
  int length = std::snprintf(line, sizeof line, "%s", prefix);
  const int body = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
  length += body < 0 ? 0 : body;
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  // One write per line: O_APPEND keeps each line whole.
  ssize_t written;
  while ((written = write(fd, line, length)) < 0 && errno == EINTR) {
  }
  if (written >= 0 && written < length) errno = 0;
  return written == length;
}

}  // namespace

// Like a platform's log, stderr never holds up the caller: a line it cannot take now is lost.
void logLine(const char* format, ...) {
  pollfd err = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&err, 1, 0) != 1 || err.revents == 0) return;
  va_list args;
  va_start(args, format);
  writeLine(STDERR_FILENO, "slhost: ", format, args);
  va_end(args);
}

bool openTrace(const std::string& path) {
  std::lock_guard<std::mutex> lock(traceMutex);
  if (path == tracePath && (path.empty() || traceFd >= 0)) return true;
  if (traceFd >= 0) close(traceFd);
  traceFd = -1;
  tracePath = path;
  if (path.empty()) return true;
  traceFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (traceFd >= 0) {
    traceEnd = regularFileSize(traceFd);
    return true;
  }
  logLine("cannot open trace file %s: %s", path.c_str(), std::strerror(errno));
  return false;
}

void trace(const char* format, ...) {
  std::lock_guard<std::mutex> lock(traceMutex);
  if (traceFd < 0) return;
  // Not one more line into a file that another writer owns: it would break what that writes.
  if (traceEnd >= 0 && regularFileSize(traceFd) != traceEnd) {
    logLine("trace file %s is written by something else as well; tracing stops", tracePath.c_str());
    stopTracing();
    return;
  }
  va_list args;
  va_start(args, format);
  const bool written = writeLine(traceFd, "", format, args);
  va_end(args);
  if (written) {
    if (traceEnd >= 0) traceEnd = lseek(traceFd, 0, SEEK_CUR);
    return;
  }
  // A trace that cannot be written says so once, and tracing stops.
  logLine("cannot write trace file %s: %s", tracePath.c_str(),
          errno != 0 ? std::strerror(errno) : "short write");
  stopTracing();
}

}  // namespace slhost
