// The built recorder from the outside: its standard streams, signals, exit status, the raw file
// it leaves, and the stand-in's trace of the platform calls it made.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testing_support::Child;
using testing_support::lines;
using testing_support::milliseconds;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

constexpr size_t kBlockBytes = 160000;
const milliseconds kPatience(30000);  // generous: the suite also runs under emulators

using Env = std::map<std::string, std::string>;

// RECORDER_LAUNCHER, when set, is a command prefix such as an emulator or valgrind.
std::vector<std::string> recorderCommand() {
  std::vector<std::string> command;
  if (const char* launcher = getenv("RECORDER_LAUNCHER")) {
    std::istringstream words(launcher);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.push_back(RECORDER_PATH);
  return command;
}

// Empty when `data` is whole samples k, k+1, ... of the ramp from `first`; otherwise where not.
std::string rampMismatch(const std::string& data, uint64_t first = 0) {
  if (data.size() % 2 != 0) return "odd size " + std::to_string(data.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < data.size() / 2; ++i) {
    const unsigned sample = bytes[2 * i] | bytes[2 * i + 1] << 8;
    if (sample != (first + i) % 65536) {
      return "sample " + std::to_string(i) + " is " + std::to_string(sample);
    }
  }
  return "";
}

class RecorderTest : public ::testing::Test {
 protected:
  // Starts the recorder in a scratch directory with the stand-in set by `env` (ramp input and a
  // trace unless overridden) and, when `fileSizeLimit` >= 0, that limit on file size.
  void start(Env env, int64_t fileSizeLimit = -1, bool closedInput = false,
             bool interruptIgnored = false) {
    env.emplace("SLHOST_INPUT", "ramp");
    env.emplace("SLHOST_TRACE", dir.file("trace"));
    const std::vector<std::string> command = recorderCommand();
    const std::string workDir = dir.path();
    child = std::make_unique<Child>([=] {
      if (chdir(workDir.c_str()) != 0) _exit(126);
      for (const char* name : {"SLHOST_INPUT", "SLHOST_SPEED", "SLHOST_FAIL", "SLHOST_TRACE"}) {
        unsetenv(name);
      }
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (closedInput) close(STDIN_FILENO);
      if (interruptIgnored) signal(SIGINT, SIG_IGN);  // as a shell starts a background job
      if (fileSizeLimit >= 0) {
        const rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    });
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

// Token rules of the command loop.

struct TokenCase {
  const char* name;
  std::string input;
  bool quits;
};

void PrintTo(const TokenCase& each, std::ostream* out) { *out << each.name; }

class TokenTest : public RecorderTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTest, QuitsOnlyOnTheTokenQ) {
  start({{"SLHOST_SPEED", "1"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->write(GetParam().input);  // standard input stays open: only a token may end the loop

  if (GetParam().quits) {
    EXPECT_EQ(exitCode(), 0);
  } else {
    // Once the input is read, a wrong quit would show within moments.
    for (int i = 0; i < 1000 && child->unreadInput() > 0; ++i) usleep(10000);
    EXPECT_FALSE(child->waitForLines("Shutting down!", 1, milliseconds(300)));
    child->write("\nq\n");
    EXPECT_EQ(exitCode(), 0);
  }
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    ::testing::Values(
        TokenCase{"FirstLineQ", "q\n", true}, TokenCase{"SpacesAndTabsAround", " \t q \t \n", true},
        TokenCase{"ThirdTokenOfALine", "one two q three four\n", true},
        TokenCase{"AfterTokensOnManyLines", "a\nbb  ccc\n\n\td\nq\n", true},
        TokenCase{"EndsAtAnyWhitespace", "x\rq\r", true}, TokenCase{"UpperCase", "Q\n", false},
        TokenCase{"Doubled", "qq\n", false}, TokenCase{"Word", "quit\n", false},
        TokenCase{"FullStop", "q.\n", false}, TokenCase{"Prefixed", "xq\n", false},
        TokenCase{"EmptyLines", "\n\n\n", false},
        TokenCase{"WhitespaceLines", "   \n\t\t\n \t \n", false},
        TokenCase{"OtherTokens", "a b c\nd e\n", false}, TokenCase{"NotYetEnded", "q", false},
        TokenCase{"NulInside", std::string("q\0\n", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way of stopping keeps exactly the whole blocks reported, at any speed.

struct StopCase {
  const char* name;
  const char* speed;
  int blocksBeforeStop;
  enum { kQuit, kEndOfInput, kInterrupt, kTerminate } how;
};

void PrintTo(const StopCase& each, std::ostream* out) { *out << each.name; }

class StopTest : public RecorderTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, KeepsEveryReportedBlockOfTheRamp) {
  const StopCase& stop = GetParam();
  start({{"SLHOST_SPEED", stop.speed}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  ASSERT_TRUE(child->waitForLines("Recorder callback!", stop.blocksBeforeStop, kPatience));
  switch (stop.how) {
    case StopCase::kQuit:
      child->write("q\n");
      break;
    case StopCase::kEndOfInput:
      child->closeInput();
      break;
    case StopCase::kInterrupt:
      child->signal(SIGINT);
      break;
    case StopCase::kTerminate:
      child->signal(SIGTERM);
      break;
  }
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  EXPECT_GE(child->countLines("Recorder callback!"), stop.blocksBeforeStop);
  expectCleanRecording();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    ::testing::Values(StopCase{"QuitUnpaced", "0", 0, StopCase::kQuit},
                      StopCase{"EndOfInputUnpaced", "0", 0, StopCase::kEndOfInput},
                      StopCase{"InterruptUnpaced", "0", 0, StopCase::kInterrupt},
                      StopCase{"TerminateUnpaced", "0", 0, StopCase::kTerminate},
                      StopCase{"QuitRealTime", "1", 1, StopCase::kQuit},
                      StopCase{"EndOfInputRealTime", "1", 1, StopCase::kEndOfInput},
                      StopCase{"InterruptRealTime", "1", 1, StopCase::kInterrupt},
                      StopCase{"TerminateRealTime", "1", 1, StopCase::kTerminate},
                      StopCase{"QuitFast", "20", 2, StopCase::kQuit},
                      StopCase{"EndOfInputFast", "20", 2, StopCase::kEndOfInput},
                      StopCase{"InterruptFast", "20", 2, StopCase::kInterrupt},
                      StopCase{"TerminateFast", "20", 2, StopCase::kTerminate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, ClosedStandardInputIsAnInputThatHasEnded) {
  start({{"SLHOST_SPEED", "0"}}, -1, true);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  expectCleanRecording();
}

TEST_F(RecorderTest, InterruptStopsABackgroundJobToo) {
  start({{"SLHOST_SPEED", "0"}}, -1, false, true);
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->signal(SIGINT);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  expectCleanRecording();
}

TEST_F(RecorderTest, StopBeforeTheFirstBlockLeavesAnEmptyFile) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start({{"SLHOST_SPEED", "1"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->countLines("Recorder callback!"), 0);
  EXPECT_EQ(rawFile(), "");
}

TEST_F(RecorderTest, KillLeavesWholeBlocksOfAnUnbrokenRamp) {
  start({{"SLHOST_SPEED", "20"}});  // a block every 250 ms
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  usleep(50000);  // between two blocks
  child->signal(SIGKILL);
  const int status = child->wait(kPatience);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string data = rawFile();
  const size_t callbacks = child->countLines("Recorder callback!");
  EXPECT_EQ(data.size() % kBlockBytes, 0u);
  EXPECT_GE(data.size() / kBlockBytes + 1, callbacks);  // the last one may still be writing
  EXPECT_LE(data.size() / kBlockBytes, callbacks);
  EXPECT_GE(data.size(), 2 * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
}

// Failures: one line on stderr, no "Recording!", status 1, and whatever was created released
// with the recorder before the engine.

struct SetupFailureCase {
  const char* step;
  const char* message;
  std::vector<std::string> destroys;
};

void PrintTo(const SetupFailureCase& each, std::ostream* out) { *out << each.step; }

class SetupFailureTest : public RecorderTest,
                         public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailureTest, ReportsAndReleasesWhatWasMade) {
  start({{"SLHOST_FAIL", GetParam().step}});
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), std::string(GetParam().message) + "\n");
  EXPECT_EQ(child->countLines("Recording!"), 0);
  EXPECT_EQ(destroys(), GetParam().destroys);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailureTest,
    ::testing::Values(
        SetupFailureCase{
            "engine", "recorder: cannot create the audio engine: resource error (result 4)", {}},
        SetupFailureCase{"recorder",
                         "recorder: cannot create the audio recorder: resource error (result 4)",
                         {"Destroy engine"}},
        SetupFailureCase{"realize",
                         "recorder: cannot realize the audio recorder: resource error (result 4)",
                         {"Destroy recorder", "Destroy engine"}}),
    [](const auto& info) { return std::string(info.param.step); });

TEST_F(RecorderTest, OutputThatCannotBeOpenedFailsBeforeRecording) {
  ASSERT_EQ(mkdir(dir.file("rawFile.pcm").c_str(), 0755), 0);
  start({{"SLHOST_SPEED", "0"}});
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), "recorder: cannot open rawFile.pcm: Is a directory\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
  EXPECT_EQ(destroys(), (std::vector<std::string>{"Destroy recorder", "Destroy engine"}));
}

struct WriteFailureCase {
  const char* name;
  int64_t fileSizeLimit;  // -1: none
  bool fullDevice;        // the output is /dev/full
  const char* reason;
  size_t keptBlocks;
};

void PrintTo(const WriteFailureCase& each, std::ostream* out) { *out << each.name; }

class WriteFailureTest : public RecorderTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailureTest, StopsByItselfKeepingWholeBlocks) {
  const WriteFailureCase& failure = GetParam();
  if (failure.fullDevice) {
    ASSERT_EQ(symlink("/dev/full", dir.file("rawFile.pcm").c_str()), 0);
  }
  start({{"SLHOST_SPEED", "0"}}, failure.fileSizeLimit);
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  // Standard input stays open: the recorder must stop on its own.
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(),
            std::string("recorder: cannot write rawFile.pcm: ") + failure.reason + "\n");
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  EXPECT_EQ(child->countLines("Recorder callback!"), int(failure.keptBlocks) + 1);
  if (!failure.fullDevice) {
    const std::string data = rawFile();
    EXPECT_EQ(data.size(), failure.keptBlocks * kBlockBytes);
    EXPECT_EQ(rampMismatch(data), "");
  }
  EXPECT_EQ(destroys(), (std::vector<std::string>{"Destroy recorder", "Destroy engine"}));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"SizeLimitMidBlock", long(2.5 * kBlockBytes), false, "File too large", 2},
        WriteFailureCase{"SizeLimitAtBlockEnd", long(kBlockBytes), false, "File too large", 1},
        WriteFailureCase{"FullDevice", -1, true, "No space left on device", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
