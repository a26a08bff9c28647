// Test helpers: a child process with piped standard streams, and scratch directories.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

// What any child of a test may write to one file: a runaway recorder fills no disk.
constexpr int64_t kDefaultFileSizeLimit = int64_t(512) << 20;

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> lines(const std::string& text);

// The recorder's command: RECORDER_LAUNCHER's words (an emulator, valgrind), then `program`.
std::vector<std::string> launchCommand(const std::string& program);
// How long the shim makes each write of an unpaced recording after the first: unpaced, a tmpfs
// takes 512 MiB (the file-size limit) in about a second, which a loaded machine may take to stop
// the recorder; at this pace it takes 16 s.
constexpr int kUnpacedWriteMs = 5;

// The environment that preloads tests/io_shim.c, built at `shimPath`, into the recorder; under
// qemu the shim goes to the emulated program only.
std::vector<std::pair<std::string, std::string>> ioShimPreload(const std::string& shimPath);
// The same, for the ramp unpaced (SLHOST_SPEED=0), its writes paced at kUnpacedWriteMs.
std::vector<std::pair<std::string, std::string>> unpacedRamp(const std::string& shimPath);
// Runs `command` in place of the calling process; on failure ends it with status 127.
[[noreturn]] void execCommand(const std::vector<std::string>& command);

// A child with its stdin, stdout and stderr on pipes. It gets a limit on file size and dies
// with the test that started it, then runs `body` (which must end with exec or _exit).
class Child {
 public:
  struct Options {
    int64_t fileSizeLimit = kDefaultFileSizeLimit;
    int stdoutFd = -1;  // >= 0: the child's stdout instead of a pipe; out() then stays empty
    int stderrFd = -1;  // the same for stderr and err()
  };

  explicit Child(const std::function<void()>& body) : Child(body, Options()) {}
  Child(const std::function<void()>& body, const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text`, as long as the child reads; false when it went away first.
  bool write(const std::string& text, milliseconds timeout = milliseconds(30000));
  // Writes what the pipe takes now; the count, or -1 when the child can read no more.
  ssize_t writeSome(const char* data, size_t size);
  void closeInput();
  // Bytes written to the child's stdin that it has not read yet.
  int unreadInput() const;
  void signal(int number);

  // Collects output until stdout holds `count` copies of the line `line`, or the time runs out.
  bool waitForLines(const std::string& line, int count, milliseconds timeout);
  // Collects output for at most `timeout`, and notes whether the child has ended.
  void collect(milliseconds timeout);
  bool exited() const { return reaped_; }
  // Waits for the child's exit, collecting output; returns the raw wait status, or -1 on timeout.
  int wait(milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int countLines(const std::string& line) const;

 private:
  void reap();

  pid_t pid_ = -1;
  int in_ = -1;
  int inReadEnd_ = -1;  // kept open so unread input can be measured
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace testing_support

#endif
