/*
 * Runs a program under test as a child process on pipes, and supplies the file, text and
 * environment helpers that tests set it up with. Nothing reads in the background: the child's
 * output is gathered, and its exit noticed, only when the test's own thread reaches collect(),
 * which write(), waitForLines() and wait() call as they loop. A descriptor of -1 marks a stream as
 * finished, and reaped_ marks status_ as valid.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

using Clock = std::chrono::steady_clock;

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/recorder-test-XXXXXX";
  // mkdtemp fills in the X's inside the string's own buffer, so path_ can take its value only
  // after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) {
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A last line without its newline still counts, and empty lines are kept: "a\n\nb" gives "a", ""
// and "b", while "a\n" gives just "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> launchCommand(const std::string& program) {
  std::vector<std::string> command;
  if (const char* launcher = getenv("RECORDER_LAUNCHER")) {
    std::istringstream words(launcher);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.push_back(program);
  return command;
}

std::vector<std::pair<std::string, std::string>> ioShimPreload(const std::string& shimPath) {
  std::vector<std::pair<std::string, std::string>> env;
  const char* launcher = getenv("RECORDER_LAUNCHER");
  if (launcher != nullptr && std::string(launcher).find("qemu") != std::string::npos) {
    env.emplace_back("QEMU_SET_ENV", "LD_PRELOAD=" + shimPath);
  } else {
    env.emplace_back("LD_PRELOAD", shimPath);
  }
  // A sanitizer's runtime then is not the first library, which is harmless here.
  const char* asan = getenv("ASAN_OPTIONS");
  // Goes after the caller's own options because the sanitizer lets a later setting win:
  // "detect_leaks=0" becomes "detect_leaks=0 verify_asan_link_order=0".
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + " verify_asan_link_order=0");
  return env;
}

std::vector<std::pair<std::string, std::string>> unpacedRamp(const std::string& shimPath) {
  std::vector<std::pair<std::string, std::string>> env = ioShimPreload(shimPath);
  env.emplace_back("SLHOST_SPEED", "0");
  env.emplace_back("IO_SHIM_PACE_MS", std::to_string(kUnpacedWriteMs));
  return env;
}

void execCommand(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

Child::Child(const std::function<void()>& body, const Options& options) {
  int in[2], out[2], err[2];
  // Close-on-exec matters for end of file: a program that kept its own copy of in[1] would never
  // see its stdin end. dup2 leaves the flag off the copies it makes in the child, so the standard
  // streams survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Taken before the fork so that the child can compare it with getppid(): a parent that died
  // before prctl took effect would bring no death signal.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Dies with the test, also when the test dies first.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    // A job of its own, as a shell starts one: a child that a test stops must not be a stopped
    // member of the suite's group, which the kernel hangs up (SIGHUP, then SIGCONT) when another
    // test's exit leaves that group orphaned.
    if (setpgid(0, 0) != 0) _exit(125);
    const rlimit limit = {rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    dup2(in[0], STDIN_FILENO);
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], STDOUT_FILENO);
    dup2(options.stderrFd >= 0 ? options.stderrFd : err[1], STDERR_FILENO);
    // As a shell starts a program, whatever started the tests (nohup ignores SIGHUP); a test
    // that wants another disposition sets it in `body`.
    for (int number : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) ::signal(number, SIG_DFL);
    body();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  inReadEnd_ = in[0];
  outFd_ = out[0];
  errFd_ = err[0];
  // Applies to the write end alone: the read end is a separate open file description, so the
  // child's stdin still blocks as usual.
  fcntl(in_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // A reaped pid may already belong to another process, so only a child not yet reaped is killed
  // and waited for.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, inReadEnd_, outFd_, errFd_}) {
    if (fd >= 0) close(fd);
  }
}

ssize_t Child::writeSome(const char* data, size_t size) {
  if (in_ < 0) return -1;
  // The child may already have gone; that shows in its output and status, not here.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const ssize_t count = ::write(in_, data, size);
  const int error = errno;
  ::signal(SIGPIPE, previous);
  if (count >= 0) return count;
  // A full pipe counts as 0 bytes taken, not as a failure, and write() then tries again.
  return error == EAGAIN || error == EINTR ? 0 : -1;
}

bool Child::write(const std::string& text, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = writeSome(text.data() + done, text.size() - done);
    if (count < 0 || Clock::now() >= deadline) return false;
    done += size_t(count);
    // The child may itself be blocked on a full stdout or stderr; reading its output here lets it
    // get back to its stdin.
    if (count == 0) collect(milliseconds(2));
  }
  return true;
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (inReadEnd_ >= 0) close(inReadEnd_);
  inReadEnd_ = -1;
}

int Child::unreadInput() const {
  int count = 0;
  if (inReadEnd_ < 0 || ioctl(inReadEnd_, FIONREAD, &count) != 0) return -1;
  return count;
}

void Child::signal(int number) { kill(pid_, number); }

void Child::reap() {
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
}

void Child::collect(milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) {
    usleep(useconds_t(timeout.count() * 1000));
    reap();
    return;
  }
  const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
  reap();
  if (ready <= 0) return;
  char chunk[65536];
  for (int i = 0; i < 2; ++i) {
    // poll skips a negative descriptor and leaves its revents 0. A hangup without data sets
    // revents too; the read then returns 0, which closes that stream.
    if (fds[i].revents == 0 || fds[i].fd < 0) continue;
    const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
    if (count > 0) {
      (i == 0 ? out_ : err_).append(chunk, count);
    } else if (count == 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

int Child::countLines(const std::string& line) const {
  int count = 0;
  for (const std::string& each : lines(out_)) count += each == line;
  return count;
}

bool Child::waitForLines(const std::string& line, int count, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (countLines(line) < count) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (outFd_ < 0 && errFd_ < 0)) return false;
    collect(std::min(left, milliseconds(50)));
    if (outFd_ < 0 && countLines(line) < count) return false;
  }
  return true;
}

// On timeout the child is left running, and a later call can wait again. The status is raw: an
// exit with 1 comes back as 256, to be taken apart with WIFEXITED and WEXITSTATUS.
int Child::wait(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    if (Clock::now() >= deadline) return -1;
    collect(milliseconds(20));
  }
  // Whatever the child wrote before it ended; bounded in case something else holds the pipes.
  const auto drainDeadline = Clock::now() + milliseconds(5000);
  while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainDeadline) collect(milliseconds(100));
  return status_;
}

}  // namespace testing_support
