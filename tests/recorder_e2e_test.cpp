// The built recorder from the outside: its standard streams, signals, exit status, the raw file
// it leaves, and the stand-in's trace of the platform calls it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recorder_fixture.h"

namespace {

using namespace recorder_tests;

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

// The end of input ends the last token too: a "q" typed last is a "q", and a recording stopped
// so is no input that ended too soon.
struct LastTokenCase {
  const char* name;
  const char* input;
  bool quits;
};

void PrintTo(const LastTokenCase& each, std::ostream* out) { *out << each.name; }

class LastTokenTest : public RecorderTest, public ::testing::WithParamInterface<LastTokenCase> {};

TEST_P(LastTokenTest, EndOfInputEndsTheLastToken) {
  start({{"SLHOST_SPEED", "1"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->write(GetParam().input);
  child->closeInput();
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(), GetParam().quits
                              ? ""
                              : "recorder: nothing was recorded: standard input ended before the "
                                "first block; keep it open while recording (see the README for an "
                                "unattended recording)\n");
}

INSTANTIATE_TEST_SUITE_P(Tokens, LastTokenTest,
                         ::testing::Values(LastTokenCase{"Q", "q", true},
                                           LastTokenCase{"QAfterOthers", "a b\tq", true},
                                           LastTokenCase{"Doubled", "qq", false},
                                           LastTokenCase{"Other", "x", false}),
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
  start(atSpeed(stop.speed));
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
                      StopCase{"EndOfInputUnpaced", "0", 1, StopCase::kEndOfInput},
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

// An input that ends before the first block (`recorder </dev/null`, `adb shell -n`, a closed
// stdin) records nothing, and says so: a user who meant an unattended recording learns why.
struct EndedInputCase {
  const char* name;
  std::function<void()> inChild;
};

void PrintTo(const EndedInputCase& each, std::ostream* out) { *out << each.name; }

class EndedInputTest : public RecorderTest, public ::testing::WithParamInterface<EndedInputCase> {};

TEST_P(EndedInputTest, NothingRecordedIsSaid) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start({{"SLHOST_SPEED", "1"}}, runningFirst(GetParam().inChild));
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(),
            "recorder: nothing was recorded: standard input ended before the first block; keep "
            "it open while recording (see the README for an unattended recording)\n");
  EXPECT_EQ(rawFile(), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndedInputTest,
                         ::testing::Values(EndedInputCase{"Closed", [] { close(STDIN_FILENO); }},
                                           EndedInputCase{"DevNull",
                                                          [] {
                                                            const int null =
                                                                open("/dev/null", O_RDONLY);
                                                            dup2(null, STDIN_FILENO);
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, InterruptStopsABackgroundJobToo) {
  // As a shell starts a background job.
  start(unpaced(), runningFirst([] { signal(SIGINT, SIG_IGN); }));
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
  const char* name;
  const char* fail;  // SLHOST_FAIL
  const char* message;
  std::vector<std::string> destroys;
  bool fileOpened;  // the older file was truncated before the platform refused
};

void PrintTo(const SetupFailureCase& each, std::ostream* out) { *out << each.name; }

class SetupFailureTest : public RecorderTest,
                         public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailureTest, ReportsAndReleasesWhatWasMade) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start(unpaced({{"SLHOST_FAIL", GetParam().fail}}));
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), std::string(GetParam().message) + "\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
  EXPECT_EQ(destroys(), GetParam().destroys);
  EXPECT_EQ(rawFile(), GetParam().fileOpened ? "" : "an older recording");
}

const std::vector<std::string> kBoth = {"Destroy recorder", "Destroy engine"};

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailureTest,
    ::testing::Values(
        SetupFailureCase{"Engine",
                         "engine",
                         "recorder: cannot create the audio engine: resource error (result 4)",
                         {},
                         false},
        SetupFailureCase{"Recorder",
                         "recorder",
                         "recorder: cannot create the audio recorder: resource error (result 4)",
                         {"Destroy engine"},
                         false},
        // A device refuses a capture it cannot set up (a microphone it withholds) so.
        SetupFailureCase{
            "Realize", "realize",
            "recorder: cannot realize the audio recorder: content unsupported (result 9)", kBoth,
            false},
        SetupFailureCase{"Start", "start",
                         "recorder: cannot start recording: resource error (result 4)", kBoth,
                         true},
        SetupFailureCase{
            "FirstEnqueue", "enqueue:1",
            "recorder: cannot queue the capture buffer: buffer insufficient (result 7)", kBoth,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, UnwritableTraceFailsTheEngine) {
  start({{"SLHOST_TRACE", dir.file("absent/trace")}});
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), "slhost: cannot open trace file " + dir.file("absent/trace") +
                              ": No such file or directory\n"
                              "recorder: cannot create the audio engine: I/O error (result 6)\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
}

// A trace that names the recording itself stops once the recorder takes the file over (its
// truncation shows), so the recording stays whole blocks of the ramp.
TEST_F(RecorderTest, TraceIntoTheRecordingStopsAndLeavesItWhole) {
  start(unpaced({{"SLHOST_TRACE", dir.file("rawFile.pcm")}}));
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->err(), "slhost: trace file " + dir.file("rawFile.pcm") +
                              " is written by something else as well; tracing stops\n");
  const std::string data = rawFile();
  EXPECT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
}

TEST_F(RecorderTest, OutputThatCannotBeOpenedFailsBeforeRecording) {
  ASSERT_EQ(mkdir(dir.file("rawFile.pcm").c_str(), 0755), 0);
  start(unpaced());
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), "recorder: cannot open rawFile.pcm: Is a directory\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
  EXPECT_EQ(destroys(), kBoth);
}

// A second recorder on the same file refuses before it truncates what the first is writing.
TEST_F(RecorderTest, SecondRecorderOnTheSameFileRefuses) {
  start({{"SLHOST_SPEED", "20"}});
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  ScratchDir otherTrace;
  auto second = launchIn(dir, {{"SLHOST_TRACE", otherTrace.file("trace")}}, {});
  const int status = second->wait(kPatience);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second->err(),
            "recorder: cannot record to rawFile.pcm: another recorder is writing it\n");
  EXPECT_EQ(second->out(), "Creating audio recorder.\n");

  ASSERT_TRUE(child->waitForLines("Recorder callback!", 3, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  expectCleanRecording();
}

// One recorder per file is a rule for files: a device is no file to keep, and two recorders
// that both write /dev/null both record.
TEST_F(RecorderTest, TwoRecordersOnADeviceBothRecord) {
  ASSERT_EQ(symlink("/dev/null", dir.file("rawFile.pcm").c_str()), 0);
  start({{"SLHOST_SPEED", "20"}});
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  ScratchDir other;
  ASSERT_EQ(symlink("/dev/null", other.file("rawFile.pcm").c_str()), 0);
  auto second = launchIn(other, {{"SLHOST_SPEED", "20"}}, {});
  ASSERT_TRUE(second->waitForLines("Recorder callback!", 1, kPatience)) << second->err();
  for (Child* each : {child.get(), second.get()}) {
    each->write("q\n");
    const int status = each->wait(kPatience);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << each->err();
    EXPECT_EQ(each->err(), "");
  }
}

TEST_F(RecorderTest, ReadErrorOnStandardInputStopsWithStatusOne) {
  start(unpaced(), runningFirst([] {
          const int directory = open("/", O_RDONLY);
          dup2(directory, STDIN_FILENO);
        }));
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), "recorder: cannot read standard input: Is a directory\n");
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  const std::string data = rawFile();
  EXPECT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
}

// A recording that cannot go on stops by itself: one line, whole blocks, status 1.

struct RecordingFailureCase {
  const char* name;
  const char* fail;  // SLHOST_FAIL
  int64_t fileSizeLimit;
  bool fullDevice;  // the output is /dev/full
  const char* message;
  size_t keptBlocks;
};

void PrintTo(const RecordingFailureCase& each, std::ostream* out) { *out << each.name; }

class RecordingFailureTest : public RecorderTest,
                             public ::testing::WithParamInterface<RecordingFailureCase> {};

TEST_P(RecordingFailureTest, StopsByItselfKeepingWholeBlocks) {
  const RecordingFailureCase& failure = GetParam();
  if (failure.fullDevice) {
    ASSERT_EQ(symlink("/dev/full", dir.file("rawFile.pcm").c_str()), 0);
  }
  start(unpaced({{"SLHOST_FAIL", failure.fail}}), limitedTo(failure.fileSizeLimit));
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  // Standard input stays open: the recorder must stop on its own.
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), std::string(failure.message) + "\n");
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  EXPECT_EQ(child->countLines("Recorder callback!"),
            int(failure.keptBlocks) + (*failure.fail == '\0'));
  if (!failure.fullDevice) {
    const std::string data = rawFile();
    EXPECT_EQ(data.size(), failure.keptBlocks * kBlockBytes);
    EXPECT_EQ(rampMismatch(data), "");
  }
  EXPECT_EQ(destroys(), kBoth);
}

const int64_t kNoLimit = testing_support::kDefaultFileSizeLimit;
const char* const kTooLarge = "recorder: cannot write rawFile.pcm: File too large";

INSTANTIATE_TEST_SUITE_P(
    Failures, RecordingFailureTest,
    ::testing::Values(
        RecordingFailureCase{"SizeLimitMidBlock", "", int64_t(2.5 * kBlockBytes), false, kTooLarge,
                             2},
        RecordingFailureCase{"SizeLimitAtBlockEnd", "", int64_t(kBlockBytes), false, kTooLarge, 1},
        RecordingFailureCase{"FullDevice", "", kNoLimit, true,
                             "recorder: cannot write rawFile.pcm: No space left on device", 0},
        // The start queues the buffer once; the second callback's re-queue is refused.
        RecordingFailureCase{
            "RefusedRequeue", "enqueue:3", kNoLimit, false,
            "recorder: cannot queue the capture buffer again: buffer insufficient (result 7)", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Run as root, the recorder must not follow a link another user planted at the output: it would
// overwrite whatever the link names, or create a root-owned file where it points.
struct PlantedLinkCase {
  const char* name;
  bool targetExists;
};

void PrintTo(const PlantedLinkCase& each, std::ostream* out) { *out << each.name; }

class PlantedLinkTest : public RecorderTest,
                        public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(PlantedLinkTest, IsRefusedAndItsTargetLeftAlone) {
  ScratchDir elsewhere;
  const std::string target = elsewhere.file("victim");
  if (GetParam().targetExists) writeFile(target, "someone else's file");
  ASSERT_EQ(symlink(target.c_str(), dir.file("rawFile.pcm").c_str()), 0);
  const uid_t otherUser = 12345;
  if (lchown(dir.file("rawFile.pcm").c_str(), otherUser, otherUser) != 0) {
    GTEST_SKIP() << "only root can give a link to another user here";
  }
  start(unpaced());
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(),
            "recorder: cannot record to rawFile.pcm: it is a symbolic link owned by another user "
            "(uid 12345)\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
  struct stat status;
  if (GetParam().targetExists) {
    EXPECT_EQ(readFile(target), "someone else's file");
  } else {
    EXPECT_NE(lstat(target.c_str(), &status), 0) << "a file was made where the link points";
  }
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{"ToAFile", true},
                                           PlantedLinkCase{"Dangling", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link swapped for another between the recorder's check and its open is refused: the file
// opened is not the one checked, and neither it nor the one checked is touched.
TEST_F(RecorderTest, LinkSwappedWhileOpeningIsRefused) {
  ScratchDir elsewhere;
  const std::string mine = elsewhere.file("mine"), victim = elsewhere.file("victim");
  writeFile(mine, "my older recording");
  writeFile(victim, "someone else's file");
  ASSERT_EQ(symlink(mine.c_str(), dir.file("rawFile.pcm").c_str()), 0);
  Env env = {{"IO_SHIM_SWAP_LINK", victim}};
  preloadIoShim(env);
  start(env);
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(),
            "recorder: cannot record to rawFile.pcm: it was replaced while being opened\n");
  EXPECT_EQ(readFile(mine), "my older recording");
  EXPECT_EQ(readFile(victim), "someone else's file");
}

// A file cut short by another process (a log rotation that copies, then truncates) goes on after
// what it then holds: no hole of zeros where the blocks before the cut were, and one line.
struct CutShortCase {
  const char* name;
  off_t cutTo;
};

void PrintTo(const CutShortCase& each, std::ostream* out) { *out << each.name; }

class CutShortTest : public RecorderTest, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShortTest, RecordingGoesOnAfterWhatTheFileHolds) {
  const off_t cutTo = GetParam().cutTo;
  start({{"SLHOST_SPEED", "4"}});
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  // A block's write takes well under a millisecond of its 1.25 s.
  ASSERT_EQ(truncate(dir.file("rawFile.pcm").c_str(), cutTo), 0);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 4, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);

  const int blocks = child->countLines("Recorder callback!");
  const std::string data = rawFile();
  ASSERT_EQ(data.size(), size_t(cutTo) + (blocks - 2) * kBlockBytes);
  // What was left of the first block, then the third block on.
  EXPECT_EQ(rampMismatch(data.substr(0, size_t(cutTo))), "");
  EXPECT_EQ(rampMismatch(data.substr(size_t(cutTo)), 2 * kBlockSamples), "");
  EXPECT_EQ(child->err(), "recorder: rawFile.pcm was cut to " + std::to_string(cutTo) +
                              " bytes by another process while recording: the recording goes on "
                              "after what it holds\n");
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutShortTest,
                         ::testing::Values(CutShortCase{"ToNothing", 0},
                                           CutShortCase{"IntoTheFirstBlock", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file deleted while recording would take every block and keep none: the recorder says so
// after the next write and stops by itself.
TEST_F(RecorderTest, DeletedOutputStopsTheRecording) {
  start({{"SLHOST_SPEED", "20"}});
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  ASSERT_EQ(unlink(dir.file("rawFile.pcm").c_str()), 0);
  // Standard input stays open: the recorder must stop on its own.
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), "recorder: cannot write rawFile.pcm: it was deleted while recording\n");
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  EXPECT_GE(child->countLines("Recorder callback!"), 2);
  EXPECT_EQ(destroys(), kBoth);
}

// A platform that withholds the microphone gives exact zeros, not an error: the recorder says
// so when the recording turns silent and when sound comes back, and keeps every byte as given.
TEST_F(RecorderTest, DigitalSilenceIsToldWhenItStartsAndEnds) {
  // The input file: a block of the ramp, two blocks of zeros, a block with one sample that is
  // not zero, and then the stand-in's silence after the end of the file.
  std::string input;
  for (size_t i = 0; i < kBlockSamples; ++i) {
    input += char(i & 0xff);
    input += char(i >> 8 & 0xff);
  }
  input += std::string(2 * kBlockBytes, '\0');
  std::string nearlySilent(kBlockBytes, '\0');
  nearlySilent[kBlockBytes - 1] = 1;
  input += nearlySilent;
  writeFile(dir.file("input.pcm"), input);

  start(unpaced({{"SLHOST_INPUT", "file:" + dir.file("input.pcm")}}));
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 6, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const char* silent =
      "recorder: the input gives only silence (exact zeros): the platform may be withholding the "
      "microphone\n";
  EXPECT_EQ(child->err(), std::string(silent) + "recorder: the input gives sound again\n" + silent);
  const std::string data = rawFile();
  ASSERT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  EXPECT_EQ(data.substr(0, input.size()), input);
  EXPECT_EQ(data.find_first_not_of('\0', input.size()), std::string::npos);
}

}  // namespace

namespace {

// The recorder takes no arguments; one is not a go-ahead: a usage line, status 2, and the last
// recording is left as it was (nothing opened, so not even the platform is asked).
class ArgumentTest : public RecorderTest,
                     public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ArgumentTest, AreRefusedAndTouchNothing) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  Launch launch;
  launch.args = GetParam();
  start(unpaced(), launch);
  EXPECT_EQ(exitCode(), 2);
  EXPECT_EQ(child->out(), "");
  EXPECT_EQ(child->err(),
            "usage: recorder (no arguments): records the default audio input to rawFile.pcm "
            "(16000 Hz mono 16-bit PCM, whole 5 s blocks) until \"q\" and Enter, the end of "
            "input, Ctrl-C or SIGTERM\n");
  EXPECT_EQ(rawFile(), "an older recording");
  EXPECT_EQ(readFile(dir.file("trace")), "") << "the platform was asked";
}

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentTest,
                         ::testing::Values(std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"q"},
                                           std::vector<std::string>{"one", "two"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Each block goes to the file in one write of the whole buffer, as the platform hands it over.
TEST_F(RecorderTest, EachBlockIsOneWrite) {
  const Env env = unpaced({{"IO_SHIM_LOG", dir.file("writes")}});
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 5, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const std::vector<std::string> writes = lines(readFile(dir.file("writes")));
  EXPECT_EQ(writes.size(), rawFile().size() / kBlockBytes);
  for (const std::string& write : writes) EXPECT_EQ(write, "write 160000");
  expectCleanRecording();
}

// Storage behind a write-back cache (FUSE on /sdcard) tells a failure only when told to write
// out or at the close: the recorder asks, and a recording storage did not keep is not a
// success.
struct StorageFailureCase {
  const char* name;
  const char* call;  // IO_SHIM_FAIL
  const char* speed;
  bool stopsByItself;  // else "q" after the first block
  const char* message;
};

void PrintTo(const StorageFailureCase& each, std::ostream* out) { *out << each.name; }

class StorageFailureTest : public RecorderTest,
                           public ::testing::WithParamInterface<StorageFailureCase> {};

TEST_P(StorageFailureTest, IsToldWithStatusOne) {
  const StorageFailureCase& failure = GetParam();
  Env env = atSpeed(failure.speed, {{"IO_SHIM_FAIL", failure.call}});
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  if (!failure.stopsByItself) child->write("q\n");
  // Standard input stays open otherwise: the recorder must stop on its own.
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err(), std::string(failure.message) + "\n");
  EXPECT_EQ(child->countLines("Shutting down!"), 1);
  const std::string data = rawFile();
  EXPECT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
  if (failure.stopsByItself) {
    EXPECT_GE(data.size(), 12 * kBlockBytes);  // told after a minute of audio
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, StorageFailureTest,
    ::testing::Values(
        StorageFailureCase{"FlushAtTheEnd", "fsync", "0", false,
                           "recorder: cannot write rawFile.pcm to storage: Input/output error"},
        StorageFailureCase{"Close", "fclose", "0", false,
                           "recorder: cannot close rawFile.pcm: Input/output error"},
        StorageFailureCase{"WritebackWhileRecording", "fdatasync", "20", true,
                           "recorder: cannot write rawFile.pcm to storage: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A file system that fails at writeback, as storage behind a write-back cache can: ext4 on a
// loop device whose backing store (a small tmpfs) fills long before the file system seems
// full. Every write is taken; only flushing tells. Needs root, losetup and mkfs.ext4.
class WritebackFailureTest : public RecorderTest {
 protected:
  void SetUp() override {
    if (getenv("RECORDER_LAUNCHER") != nullptr) GTEST_SKIP() << "mounts from an emulator";
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    backing = dir.file("backing");
    fs = dir.file("fs");
    if (!sh("command -v losetup && command -v mkfs.ext4")) {
      GTEST_SKIP() << "needs losetup and mkfs.ext4";
    }
    if (!sh("mkdir " + backing + " " + fs + " && mount -t tmpfs -o size=2m tmpfs " + backing)) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted = true;
    const std::string image = backing + "/image";
    if (!sh("truncate -s 64M " + image + " && losetup -f --show " + image + " > " +
            dir.file("loop")) ||
        lines(readFile(dir.file("loop"))).empty()) {
      GTEST_SKIP() << "no loop device here";
    }
    loop = lines(readFile(dir.file("loop")))[0];
    if (!sh("mkfs.ext4 -q -O ^has_journal " + loop + " && mount " + loop + " " + fs)) {
      GTEST_SKIP() << "cannot make and mount ext4 on " << loop;
    }
    fsMounted = true;
  }

  void TearDown() override {
    child.reset();  // a recorder still running would hold the file system
    if (fsMounted) sh("umount " + fs);
    if (!loop.empty()) sh("losetup -d " + loop);
    if (mounted) sh("umount " + backing);
  }

  static bool sh(const std::string& command) {
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
  }

  std::string backing, fs, loop;
  bool mounted = false, fsMounted = false;
};

TEST_F(WritebackFailureTest, IsToldAndTheRecordingStops) {
  ASSERT_EQ(symlink((fs + "/rawFile.pcm").c_str(), dir.file("rawFile.pcm").c_str()), 0);
  // Four blocks a second: the file system, 64 MB to the eye, would take 100 s to fill.
  start({{"SLHOST_SPEED", "20"}});
  // Standard input stays open: the recorder must stop on its own, once told at a flush.
  EXPECT_EQ(exitCode(), 1);
  EXPECT_EQ(child->err().rfind("recorder: cannot write rawFile.pcm to storage: ", 0), 0u)
      << child->err();
  EXPECT_EQ(lines(child->err()).size(), 1u) << child->err();
  EXPECT_GE(child->countLines("Recorder callback!"), 12);  // told at a flush, after 60 s of audio
}

}  // namespace
