// A console that takes no output holds up neither the audio nor the stop: stdout a pipe nobody
// reads, and a terminal whose output is suspended.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "recorder_fixture.h"

namespace {

using namespace recorder_tests;
using Clock = std::chrono::steady_clock;

// Whatever `fd` (non-blocking) holds now.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, count);
  return text;
}

// Reads `fd` until `text` has appeared in what was read.
bool readUntil(int fd, const std::string& text, std::string* seen) {
  const auto deadline = Clock::now() + kPatience;
  while (seen->find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pollfd in = {fd, POLLIN, 0};
    poll(&in, 1, 50);
    *seen += drain(fd);
  }
  return true;
}

// The figure in kB that a /proc status line named `name` gives.
long statusKiB(const std::string& status, const std::string& name) {
  const size_t at = status.find(name);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size()));
}

// The user and system time that process `pid` has used so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

std::string withoutFiller(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '#'), text.end());
  return text;
}

class ConsoleTest : public RecorderTest {
 protected:
  // Waits while the recorder goes on recording with its console stuck.
  void waitForBlocks(size_t blocks) {
    const auto deadline = Clock::now() + kPatience;
    while (rawFile().size() < blocks * kBlockBytes && Clock::now() < deadline) {
      child->collect(milliseconds(20));
    }
    ASSERT_GE(rawFile().size(), blocks * kBlockBytes) << child->err();
  }

  // "q" ends the recording at once, stdout stuck or not: status 0, every block of the ramp.
  void expectPromptCleanStop(const std::string& stderrText = "") {
    const auto asked = Clock::now();
    child->write("q\n");
    EXPECT_EQ(exitCode(), 0);
    EXPECT_LT(Clock::now() - asked, promptStop());
    const std::string data = rawFile();
    EXPECT_EQ(data.size() % kBlockBytes, 0u);
    EXPECT_EQ(rampMismatch(data), "");
    EXPECT_EQ(child->err(), stderrText);
  }
};

struct StuckPipeCase {
  const char* name;
  enum { kNever, kBeforeStop, kAfterStop } readAgain;  // every line owed comes out
};

void PrintTo(const StuckPipeCase& each, std::ostream* out) { *out << each.name; }

class StuckPipeTest : public ConsoleTest, public ::testing::WithParamInterface<StuckPipeCase> {};

TEST_P(StuckPipeTest, RecordingGoesOnAndLinesAreOwed) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  Launch launch;
  launch.stdoutFd = out[1];
  start({{"SLHOST_SPEED", "20"}}, launch);  // a block every 250 ms
  std::string seen;
  ASSERT_TRUE(readUntil(out[0], "Recording!\n", &seen)) << seen;

  // Nobody reads stdout from here on, and it is full.
  ASSERT_TRUE(fillPipe(out[1]));
  close(out[1]);
  waitForBlocks(6);

  if (GetParam().readAgain == StuckPipeCase::kBeforeStop) {
    const auto deadline = Clock::now() + kPatience;
    std::string printed;
    while (Clock::now() < deadline) {
      pollfd in = {out[0], POLLIN, 0};
      poll(&in, 1, 50);
      seen += drain(out[0]);
      printed = withoutFiller(seen);
      if (testing_support::lines(printed).size() >= 2 + rawFile().size() / kBlockBytes) break;
    }
    // The reader keeps reading through the stop: one that stopped here would leave the last
    // lines owed (a one-page pipe holding a line is not writable to poll) and then dropped.
    fcntl(out[0], F_SETFL, 0);
    std::string rest;
    std::thread reader([&] {
      char chunk[4096];
      for (ssize_t count; (count = read(out[0], chunk, sizeof chunk)) > 0;)
        rest.append(chunk, count);
    });
    expectPromptCleanStop();
    reader.join();
    printed = withoutFiller(seen + rest);
    std::string expected = "Creating audio recorder.\nRecording!\n";
    for (size_t i = 0; i < rawFile().size() / kBlockBytes; ++i) expected += "Recorder callback!\n";
    EXPECT_EQ(printed, expected + "Shutting down!\n");
  } else if (GetParam().readAgain == StuckPipeCase::kAfterStop) {
    // The reader comes back only once "q" is sent: what is owed still comes out, in order,
    // "Shutting down!" after the lines of the blocks heard before it.
    child->write("q\n");
    usleep(200000);  // the recorder is done by now, but for the lines owed
    fcntl(out[0], F_SETFL, 0);
    char chunk[4096];
    for (ssize_t count; (count = read(out[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, count);
    EXPECT_EQ(exitCode(), 0);
    std::vector<std::string> printed = testing_support::lines(withoutFiller(seen));
    const size_t blocks = rawFile().size() / kBlockBytes;
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(printed[0], "Creating audio recorder.");
    EXPECT_EQ(printed[1], "Recording!");
    size_t callbacks = 0, shutdowns = 0;
    for (size_t i = 2; i < printed.size(); ++i) {
      if (printed[i] == "Recorder callback!") ++callbacks;
      if (printed[i] != "Shutting down!") continue;
      ++shutdowns;
      EXPECT_GE(callbacks, 6u) << "before the owed lines";
    }
    EXPECT_EQ(callbacks, blocks);
    EXPECT_EQ(shutdowns, 1u);
    EXPECT_EQ(callbacks + shutdowns + 2, printed.size());
  } else {
    expectPromptCleanStop();
    EXPECT_GE(rawFile().size(), 6 * kBlockBytes);
  }
  close(out[0]);
}

INSTANTIATE_TEST_SUITE_P(Stdout, StuckPipeTest,
                         ::testing::Values(StuckPipeCase{"NeverReadAgain", StuckPipeCase::kNever},
                                           StuckPipeCase{"ReadAgain", StuckPipeCase::kBeforeStop},
                                           StuckPipeCase{"ReadAfterTheStop",
                                                         StuckPipeCase::kAfterStop}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line the platform's thread could not write is written by the main thread as soon as the
// stream takes it, not left for the next block's callback.
TEST_F(ConsoleTest, OwedLineGoesOutOnceTheStreamTakesIt) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  Launch launch;
  launch.stdoutFd = out[1];
  start({{"SLHOST_SPEED", "1"}}, launch);
  std::string seen;
  ASSERT_TRUE(readUntil(out[0], "Recording!\n", &seen)) << seen;
  ASSERT_TRUE(fillPipe(out[1]));
  close(out[1]);
  waitForBlocks(1);
  child->collect(milliseconds(200));  // the first block's line is owed now
  // One read of what the full pipe holds: a read past it may already find the owed line, which
  // the recorder writes as soon as the pipe has room.
  char held[4096];
  const ssize_t count = read(out[0], held, sizeof held);
  ASSERT_EQ(count, ssize_t(sizeof held));
  ASSERT_EQ(withoutFiller(seen + std::string(held, size_t(count))),
            "Creating audio recorder.\nRecording!\n");
  seen.clear();
  ASSERT_TRUE(readUntil(out[0], "Recorder callback!\n", &seen)) << seen;
  EXPECT_LT(rawFile().size(), 2 * kBlockBytes) << "written only by the next block's callback";
  expectPromptCleanStop();
  close(out[0]);
}

// A stderr nobody reads holds up nothing either: a silent input goes on recording, and a
// write that fails still ends the recording by itself.
struct StuckStderrCase {
  const char* name;
  bool silentInput;       // the silence line is owed
  int64_t fileSizeLimit;  // a write fails past it, and that line is owed
  int expectedStatus;
};

void PrintTo(const StuckStderrCase& each, std::ostream* out) { *out << each.name; }

class StuckStderrTest : public ConsoleTest,
                        public ::testing::WithParamInterface<StuckStderrCase> {};

TEST_P(StuckStderrTest, HoldsUpNothing) {
  const StuckStderrCase& stuck = GetParam();
  int err[2];
  ASSERT_TRUE(openFullPipe(err));
  writeFile(dir.file("zeros.pcm"), std::string(kBlockBytes, '\0'));
  Env env = {{"SLHOST_SPEED", "20"}};
  if (stuck.silentInput) env["SLHOST_INPUT"] = "file:" + dir.file("zeros.pcm");
  Launch launch = limitedTo(stuck.fileSizeLimit);
  launch.stderrFd = err[1];
  start(env, launch);
  close(err[1]);
  if (stuck.expectedStatus == 0) {
    waitForBlocks(6);
    child->write("q\n");
  }
  // Otherwise standard input stays open: the recorder must stop on its own.
  EXPECT_EQ(exitCode(), stuck.expectedStatus);
  EXPECT_EQ(rawFile().size() % kBlockBytes, 0u);
  close(err[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Stderr, StuckStderrTest,
    ::testing::Values(StuckStderrCase{"SilenceLineOwed", true,
                                      testing_support::kDefaultFileSizeLimit, 0},
                      StuckStderrCase{"FailedWriteLineOwed", false, int64_t(2.5 * kBlockBytes), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines that a stderr nobody reads has no room for are dropped and counted, and the count is
// said once it takes lines again: none is lost without a word.
TEST_F(ConsoleTest, DroppedErrorLinesAreCounted) {
  // Blocks of silence and of sound in turn, each said in a line; then the file's end, silence,
  // said once more.
  constexpr int kBlocks = 60;
  std::string input;
  for (int block = 0; block < kBlocks; ++block) {
    input += std::string(kBlockBytes, block % 2 == 0 ? '\0' : '\1');
  }
  writeFile(dir.file("input.pcm"), input);
  int err[2];
  ASSERT_TRUE(openFullPipe(err));
  Launch launch;
  launch.stderrFd = err[1];
  start(unpaced({{"SLHOST_INPUT", "file:" + dir.file("input.pcm")}}), launch);
  close(err[1]);
  waitForBlocks(kBlocks + 2);
  // Every line is said by now. Once stderr is read again, the kept lines and the note come;
  // the stop waits for them, so that it finds the room empty and its own line has a place.
  const std::string kNoteEnd = " lines were dropped: stderr was not taking them\n";
  std::string said;
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(readUntil(err[0], kNoteEnd, &said)) << said;
  fcntl(err[0], F_SETFL, 0);  // the reader below waits for the rest
  char chunk[4096];
  std::thread reader([&] {
    for (ssize_t count; (count = read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, count);
  });
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  reader.join();
  close(err[0]);
  unsigned long dropped = 0, toggles = 0, notes = 0;
  for (const std::string& line : lines(withoutFiller(said))) {
    unsigned long count = 0;
    int end = 0;
    if (std::sscanf(line.c_str(), "recorder: %lu lines were dropped: stderr was not taking them%n",
                    &count, &end) == 1 &&
        size_t(end) == line.size()) {
      dropped = count;
      ++notes;
    } else if (line.rfind("recorder: the input gives ", 0) == 0) {
      ++toggles;
    } else if (line.find(" complete by the clock when the stop came ") == std::string::npos) {
      // That one is the stand-in's own: unpaced, a slow machine falls behind its clock.
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(notes, 1u) << said;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(toggles + dropped, unsigned(kBlocks + 1)) << said;
}

// "Recording!" comes before any callback's line, however soon the first block is filled: on one
// core the platform's thread often runs before the start has returned.
TEST_F(ConsoleTest, RecordingComesBeforeAnyCallbackLine) {
  for (int run = 0; run < 20; ++run) {
    ScratchDir where;
    auto recorder = launchIn(where, unpaced(), runningFirst([] {
                               cpu_set_t one;
                               CPU_ZERO(&one);
                               sched_getaffinity(0, sizeof one, &one);
                               int first = 0;
                               while (!CPU_ISSET(first, &one)) ++first;
                               CPU_ZERO(&one);
                               CPU_SET(first, &one);
                               sched_setaffinity(0, sizeof one, &one);
                             }));
    ASSERT_TRUE(recorder->waitForLines("Recorder callback!", 2, kPatience)) << recorder->err();
    recorder->write("q\n");
    const int status = recorder->wait(kPatience);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": " << status;
    const std::vector<std::string> printed = lines(recorder->out());
    ASSERT_GE(printed.size(), 2u) << "run " << run;
    EXPECT_EQ(printed[0], "Creating audio recorder.") << "run " << run;
    EXPECT_EQ(printed[1], "Recording!") << "run " << run;
    if (HasFailure()) break;
  }
}

TEST_F(ConsoleTest, ClosedStdoutIsSaidOnceAndRecordingGoesOn) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // as `recorder | head -0`
  Launch launch;
  launch.stdoutFd = out[1];
  start({{"SLHOST_SPEED", "20"}}, launch);
  close(out[1]);
  waitForBlocks(2);
  // With nobody to read them, the lines cost nothing: the recorder sleeps between blocks.
  const double before = cpuSeconds(child->pid());
  const auto measured = Clock::now();
  child->collect(milliseconds(1000));
  const std::chrono::duration<double> wall = Clock::now() - measured;
  EXPECT_LT(cpuSeconds(child->pid()) - before, 0.25 * wall.count());
  expectPromptCleanStop("recorder: cannot write progress lines: Broken pipe\n");
}

// Lines owed to a stdout nobody reads are a count: thousands of them take no memory.
TEST_F(ConsoleTest, OwedLinesTakeNoMemory) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's own memory would be measured";
#endif
  if (getenv("RECORDER_LAUNCHER") != nullptr) {
    GTEST_SKIP() << "the launcher's own memory (an emulator, valgrind) would be measured";
  }
  ASSERT_EQ(symlink("/dev/null", dir.file("rawFile.pcm").c_str()), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Launch launch;
  launch.stdoutFd = out[1];
  start(unpaced(), launch);
  close(out[1]);
  const auto blocks = [&] {
    const std::string trace = readFile(dir.file("trace"));
    long count = 0;
    for (size_t at = 0; (at = trace.find("Enqueue recorder", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  const std::string status = "/proc/" + std::to_string(child->pid()) + "/status";
  // Past the lines a pipe holds (64 KiB of them, 3449 lines), and past the recorder's start.
  const auto deadline = Clock::now() + kPatience;
  while (blocks() < 4000 && Clock::now() < deadline) child->collect(milliseconds(50));
  ASSERT_GE(blocks(), 4000) << child->err();
  const long rssBefore = statusKiB(readFile(status), "VmRSS:");
  const long blocksBefore = blocks();
  child->collect(milliseconds(3000));
  const long rssGrowth = statusKiB(readFile(status), "VmRSS:") - rssBefore;
  const long owed = blocks() - blocksBefore;
  // A line is 19 bytes; allow a few bytes a line and a little noise.
  EXPECT_LT(rssGrowth, owed * 4 / 1024 + 64) << owed << " lines owed";
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->err(), "");
  close(out[0]);
}

TEST_F(ConsoleTest, TerminalWithOutputSuspendedHoldsUpNothing) {
  int master = -1, terminal = -1;
  ASSERT_TRUE(openRawTerminal(&master, &terminal));
  Launch launch;
  launch.stdoutFd = terminal;
  start({{"SLHOST_SPEED", "20"}}, launch);
  std::string seen;
  ASSERT_TRUE(readUntil(master, "Recording!\n", &seen)) << seen;

  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);  // as Ctrl-S does
  waitForBlocks(5);
  expectPromptCleanStop();
  EXPECT_GE(rawFile().size(), 5 * kBlockBytes);
  tcflow(terminal, TCOON);
  close(terminal);
  close(master);
}

}  // namespace
