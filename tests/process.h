// Test helpers: a child process with piped standard streams, and scratch directories.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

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

// A child with its stdin, stdout and stderr on pipes. The child runs `body` after the streams
// are in place (in the child; it must end with exec or _exit).
class Child {
 public:
  explicit Child(const std::function<void()>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void write(const std::string& text);
  void closeInput();
  // Bytes written to the child's stdin that it has not read yet.
  int unreadInput() const;
  void signal(int number);

  // Collects output until stdout holds `count` copies of the line `line`, or the time runs out.
  bool waitForLines(const std::string& line, int count, milliseconds timeout);
  // Waits for the child's exit, collecting output; returns the raw wait status, or -1 on timeout.
  int wait(milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int countLines(const std::string& line) const;

 private:
  void pump(milliseconds timeout);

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
