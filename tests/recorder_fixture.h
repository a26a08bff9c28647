// The built recorder from the outside, for the end-to-end tests: started in a scratch
// directory on the stand-in's ramp, with its streams, exit status, raw file and the stand-in's
// trace of the platform calls it made.
#ifndef TESTS_RECORDER_FIXTURE_H
#define TESTS_RECORDER_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "ramp.h"

namespace recorder_tests {

using testing_support::Child;
using testing_support::lines;
using testing_support::milliseconds;
using testing_support::rampMismatch;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

constexpr size_t kBlockBytes = 160000;
constexpr size_t kBlockSamples = kBlockBytes / 2;
const milliseconds kPatience(30000);  // generous: the suite also runs under emulators
// How soon a stop must end the recorder. An emulator, valgrind or a sanitizer's deferred
// signals make everything slower; the stop must still be prompt.
inline milliseconds promptStop() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const bool slowed = true;
#else
  const bool slowed = getenv("RECORDER_LAUNCHER") != nullptr;
#endif
  return milliseconds(slowed ? 5000 : 1000);
}

// The stand-in's line, when the recorder is destroyed, for `samples` lost.
inline std::string standInLossLine(unsigned long samples) {
  char line[128];
  std::snprintf(line, sizeof line, "slhost: audio was lost: %lu samples (%.3f s)", samples,
                samples / 16000.0);
  return line;
}

using Env = std::map<std::string, std::string>;

// How the recorder is started, beyond its environment.
struct Launch {
  std::vector<std::string> prefix;  // words before the recorder's command, such as `timeout`
  int64_t fileSizeLimit = testing_support::kDefaultFileSizeLimit;
  int stdoutFd = -1;              // >= 0: stdout goes there instead of to the test
  int stderrFd = -1;              // the same for stderr
  std::function<void()> inChild;  // runs in the child just before exec
  std::vector<std::string> args;  // the recorder's command-line arguments
};

// Preloads tests/io_shim.c into the recorder, which reads its settings from `env`: its output
// then is slow or fails on purpose.
inline void preloadIoShim(Env& env) {
  for (const auto& [name, value] : testing_support::ioShimPreload(IO_SHIM_PATH)) env[name] = value;
}

// The ramp as fast as the recorder takes it, with `env`; its writes are paced by the shim
// (testing_support::kUnpacedWriteMs).
inline Env unpaced(Env env = {}) {
  for (const auto& [name, value] : testing_support::unpacedRamp(IO_SHIM_PATH)) env[name] = value;
  return env;
}

// The ramp at `speed` times real time, with `env`; 0 is unpaced(), as above.
inline Env atSpeed(const std::string& speed, Env env = {}) {
  if (speed == "0") return unpaced(std::move(env));
  env["SLHOST_SPEED"] = speed;
  return env;
}

inline Launch runningFirst(std::function<void()> inChild) {
  Launch launch;
  launch.inChild = std::move(inChild);
  return launch;
}

inline Launch limitedTo(int64_t fileSizeLimit) {
  Launch launch;
  launch.fileSizeLimit = fileSizeLimit;
  return launch;
}

// A pseudo-terminal in raw mode, so that bytes pass as they are; both ends close-on-exec, the
// test's end (`master`) non-blocking. False when none can be had.
inline bool openRawTerminal(int* master, int* terminal) {
  termios mode;
  if (openpty(master, terminal, nullptr, nullptr, nullptr) != 0) return false;
  if (tcgetattr(*terminal, &mode) != 0) return false;
  cfmakeraw(&mode);
  if (tcsetattr(*terminal, TCSANOW, &mode) != 0) return false;
  fcntl(*master, F_SETFD, FD_CLOEXEC);
  fcntl(*terminal, F_SETFD, FD_CLOEXEC);
  fcntl(*master, F_SETFL, O_NONBLOCK);
  return true;
}

// Fills the pipe whose write end is `writeEnd` with '#' until it takes no more. The filling goes
// through a descriptor of its own: O_NONBLOCK on `writeEnd`, which a recorder may share, would
// change what the recorder sees. False when that descriptor cannot be had.
inline bool fillPipe(int writeEnd) {
  const int filling = open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(),
                           O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filling < 0) return false;
  const std::string filler(4096, '#');
  while (write(filling, filler.data(), filler.size()) > 0) {
  }
  close(filling);
  return true;
}

// A pipe of one page that is full already, as a console nobody reads; both ends close-on-exec.
// False when none can be had.
inline bool openFullPipe(int fds[2]) {
  return pipe2(fds, O_CLOEXEC) == 0 && fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 4096 &&
         fillPipe(fds[1]);
}

class RecorderTest : public ::testing::Test {
 protected:
  // Starts the recorder in a scratch directory with the stand-in set by `env` (ramp input and a
  // trace unless overridden).
  void start(Env env, const Launch& launch = {}) { child = launchIn(dir, std::move(env), launch); }

  static std::unique_ptr<Child> launchIn(const ScratchDir& where, Env env, const Launch& launch) {
    env.emplace("SLHOST_INPUT", "ramp");
    env.emplace("SLHOST_RING_MS", testing_support::kGenerousRingMs);
    env.emplace("SLHOST_TRACE", where.file("trace"));
    std::vector<std::string> command = launch.prefix;
    for (const std::string& word : testing_support::launchCommand(RECORDER_PATH)) {
      command.push_back(word);
    }
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    const std::string workDir = where.path();
    Child::Options options;
    options.fileSizeLimit = launch.fileSizeLimit;
    options.stdoutFd = launch.stdoutFd;
    options.stderrFd = launch.stderrFd;
    return std::make_unique<Child>(
        [=] {
          if (chdir(workDir.c_str()) != 0) _exit(126);
          for (const char* name :
               {"SLHOST_INPUT", "SLHOST_SPEED", "SLHOST_PERIOD_MS", "SLHOST_RING_MS", "SLHOST_FAIL",
                "SLHOST_TRACE", "IO_SHIM_HOLD", "IO_SHIM_MARK", "IO_SHIM_FAIL", "IO_SHIM_LOG",
                "IO_SHIM_PACE_MS"}) {
            unsetenv(name);
          }
          for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
          if (launch.inChild) launch.inChild();
          testing_support::execCommand(command);
        },
        options);
  }

  // The exit code, or -1 when the recorder did not exit by itself with one.
  int exitCode() {
    const int status = child->wait(kPatience);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string rawFile() const { return readFile(dir.file("rawFile.pcm")); }

  std::vector<std::string> destroys() const {
    std::vector<std::string> result;
    for (const std::string& line : lines(readFile(dir.file("trace")))) {
      if (line.rfind("Destroy ", 0) == 0) result.push_back(line);
    }
    return result;
  }

  // A run that got as far as recording: n blocks for n callback lines, holding the ramp.
  void expectCleanRecording() {
    const int callbacks = child->countLines("Recorder callback!");
    const std::string data = rawFile();
    EXPECT_EQ(data.size(), callbacks * kBlockBytes) << "callback lines: " << callbacks;
    EXPECT_EQ(rampMismatch(data), "");
    EXPECT_EQ(child->err(), "");
    EXPECT_EQ(destroys(), (std::vector<std::string>{"Destroy recorder", "Destroy engine"}));
  }

  ScratchDir dir;
  std::unique_ptr<Child> child;
};

}  // namespace recorder_tests

#endif
