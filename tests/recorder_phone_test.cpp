// The phone's timing: the platform's buffer holds only about 200 ms while the callback writes a
// block, so a slow write loses audio as it would on a phone, and the recorder says where; a
// start that the platform refuses delivers nothing, and the recorder says that too.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "recorder_fixture.h"

namespace {

using namespace recorder_tests;
using Clock = std::chrono::steady_clock;

const char* const kOverrunLine =
    "recorder: audio was lost after block 2 (10 s into the recording): the platform's buffer "
    "overflowed while the block was written\n";
const char* const kOverrunCountLine =
    "recorder: audio was lost 1 time while recording: the file has a gap after each block named "
    "above\n";

bool slowedByALauncher() { return promptStop() > milliseconds(1000); }

// Collects output until stderr holds `text`, or the time runs out.
bool waitForErr(Child& child, const std::string& text, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (child.err().find(text) == std::string::npos && Clock::now() < deadline) {
    child.collect(milliseconds(50));
  }
  return child.err().find(text) != std::string::npos;
}

// The second block's write is held by storage for `holdMs` while the platform keeps 200 ms; at
// speed 4 a millisecond of real time is 64 samples.
struct SlowWriteCase {
  const char* name;
  int holdMs;
  long lostSamples;  // about; 0: nothing is lost
};

void PrintTo(const SlowWriteCase& each, std::ostream* out) { *out << each.name; }

class SlowWriteTest : public RecorderTest, public ::testing::WithParamInterface<SlowWriteCase> {};

TEST_P(SlowWriteTest, LosesWhatAPhoneWouldAndSaysWhere) {
  const SlowWriteCase& slow = GetParam();
  Env env = {{"SLHOST_SPEED", "4"},
             {"SLHOST_RING_MS", "200"},
             {"IO_SHIM_HOLD", "2:" + std::to_string(slow.holdMs)}};
  // A launcher slows the recorder's own work too: the case that must lose nothing gets room.
  if (slow.lostSamples == 0 && slowedByALauncher()) env["SLHOST_RING_MS"] = "400";
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 4, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);

  const std::string data = rawFile();
  ASSERT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  if (slow.lostSamples == 0) {
    EXPECT_EQ(rampMismatch(data), "");
    EXPECT_EQ(child->err(), "");
    return;
  }
  // One gap, right after the second block: the platform drops the oldest it holds.
  const std::string firstBreak = rampMismatch(data);
  unsigned long at = 0, value = 0;
  ASSERT_EQ(std::sscanf(firstBreak.c_str(), "sample %lu is %lu", &at, &value), 2) << firstBreak;
  EXPECT_EQ(at, 2 * kBlockSamples);
  const unsigned long gap = (value - at) % 65536;
  EXPECT_EQ(rampMismatch(data.substr(2 * at), value), "") << "more than one gap";
  // Within 30 ms of real time of the hold less the buffer, more under a launcher.
  const long margin = 64 * (slowedByALauncher() ? 150 : 30);
  EXPECT_GT(long(gap), slow.lostSamples - margin);
  EXPECT_LT(long(gap), slow.lostSamples + margin);
  char lossLine[128];
  std::snprintf(lossLine, sizeof lossLine, "slhost: audio was lost: %lu samples (%.3f s)\n", gap,
                gap / 16000.0);
  EXPECT_EQ(child->err(), std::string(kOverrunLine) + lossLine + kOverrunCountLine);
}

INSTANTIATE_TEST_SUITE_P(Holds, SlowWriteTest,
                         ::testing::Values(SlowWriteCase{"Hold50ms", 50, 0},
                                           SlowWriteCase{"Hold300ms", 300, 64 * 100},
                                           SlowWriteCase{"Hold1s", 1000, 64 * 800}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start the platform refuses looks like success and then delivers nothing: said within
// about twice a block's time; "q" still stops cleanly.
TEST_F(RecorderTest, StartThatDeliversNothingIsSaid) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start({{"SLHOST_SPEED", "1"}, {"SLHOST_FAIL", "silent-start"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  const auto recording = Clock::now();
  const std::string noAudio = "recorder: no audio has come for 10 s";
  ASSERT_TRUE(waitForErr(*child, noAudio, milliseconds(20000))) << child->err();
  EXPECT_GT(Clock::now() - recording, milliseconds(9500));
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(),
            noAudio +
                ": the platform gives none (another app may hold the microphone, or it is "
                "withheld); recording goes on\n");
  EXPECT_EQ(rawFile(), "");
}

// A callback that holds the platform's thread past 10 s stops the audio as a refusal does;
// the recorder says so, and says when blocks come again.
TEST_F(RecorderTest, AudioThatStopsAndComesAgainIsSaid) {
  Env env = {{"SLHOST_SPEED", "20"}, {"IO_SHIM_HOLD", "1:11000"}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(waitForErr(*child, "the platform gives audio again", milliseconds(20000)))
      << child->err();
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 3, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const std::vector<std::string> said = lines(child->err());
  ASSERT_GE(said.size(), 3u) << child->err();
  EXPECT_EQ(said[0].rfind("recorder: no audio has come for 10 s", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "recorder: the platform gives audio again");
  EXPECT_EQ(said[2].rfind("recorder: audio was lost after block 1 ", 0), 0u) << said[2];
}

// A recorder stopped past 10 s (kill -STOP) finds its deadline passed when it goes on: that is
// its own pause, not the platform's, and the blocks held meanwhile come at once.
TEST_F(RecorderTest, StoppedRecorderDoesNotTellNoAudio) {
  start({{"SLHOST_SPEED", "4"}, {"SLHOST_RING_MS", "input"}});  // 44 s of audio held: all kept
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  child->signal(SIGSTOP);
  usleep(11000000);
  child->signal(SIGCONT);
  const int before = child->countLines("Recorder callback!");
  ASSERT_TRUE(child->waitForLines("Recorder callback!", before + 1, kPatience)) << child->err();
  child->collect(milliseconds(2500));  // past the moment given to the platform
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  expectCleanRecording();
}

}  // namespace
