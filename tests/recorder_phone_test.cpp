// The phone's timing: while the callback writes a block, the platform's buffer holds about
// 60 ms in its track and then, behind it, a ring of 7 hardware periods. A full track is told as
// an overrun with nothing lost; the recorder tells a loss only once it has measured one, in the
// block that holds it, with how much is missing and why. A start that the platform refuses
// delivers nothing, and the recorder says that too.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "recorder_fixture.h"

namespace {

using namespace recorder_tests;
using Clock = std::chrono::steady_clock;

bool slowedByALauncher() { return promptStop() > milliseconds(1000); }

// Collects output until stderr holds `text`, or the time runs out.
bool waitForErr(Child& child, const std::string& text, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (child.err().find(text) == std::string::npos && Clock::now() < deadline) {
    child.collect(milliseconds(50));
  }
  return child.err().find(text) != std::string::npos;
}

// The one gap in a ramp file: where it starts and how many samples it skips; {-1, 0} for none.
struct Gap {
  long at;
  unsigned long samples;
};

Gap onlyGap(const std::string& data) {
  const std::string firstBreak = rampMismatch(data);
  if (firstBreak.empty()) return {-1, 0};
  unsigned long at = 0, value = 0;
  if (std::sscanf(firstBreak.c_str(), "sample %lu is %lu", &at, &value) != 2) return {-2, 0};
  if (!rampMismatch(data.substr(2 * at), value).empty()) return {-3, 0};  // more than one
  return {long(at), (value - at) % 65536};
}

// The seconds that a loss line says are missing, or -1.
double secondsSaid(const std::string& line) {
  const size_t about = line.find("about ");
  double seconds = -1;
  if (about == std::string::npos ||
      std::sscanf(line.c_str() + about, "about %lf s", &seconds) != 1) {
    return -1;
  }
  return seconds;
}

// How long the `n`-th callback (from 1) held the platform's thread, as the stand-in timed it,
// in milliseconds; -1 when it was not timed.
double callbackHeldMs(const std::string& trace, int n) {
  for (const std::string& line : lines(trace)) {
    long long us = 0;
    if (std::sscanf(line.c_str(), "Callback recorder held %lld us", &us) == 1 && --n == 0) {
      return us / 1000.0;
    }
  }
  return -1;
}

int eventsTold(const std::string& trace) {
  int count = 0;
  for (const std::string& line : lines(trace)) count += line == "RecordEvent recorder headstalled";
  return count;
}

// The second block's write is held by storage for `holdMs`, in real time: the hardware period
// sizes the platform's buffer (a 60 ms track, and 200 ms in all at 20 ms, 95 ms at 5 ms).
struct HoldCase {
  const char* name;
  const char* periodMs;
  int holdMs;
  bool full;   // the track is found full
  int lostMs;  // about; 0: nothing is lost
};

void PrintTo(const HoldCase& each, std::ostream* out) { *out << each.name; }

class WriteHoldTest : public RecorderTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(WriteHoldTest, SaysOnlyWhatWasLost) {
  const HoldCase& hold = GetParam();
  Env env = {{"SLHOST_SPEED", "1"},
             {"SLHOST_PERIOD_MS", hold.periodMs},
             {"SLHOST_RING_MS", ""},  // empty: the platform's own size, from the period
             {"IO_SHIM_HOLD", "2:" + std::to_string(hold.holdMs)}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 4, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);

  const std::string data = rawFile();
  ASSERT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  const Gap gap = onlyGap(data);
  const std::vector<std::string> said = lines(child->err());
  const std::string trace = readFile(dir.file("trace"));
  const int events = eventsTold(trace);
  // A loaded machine may hold the write past the next of the platform's times itself.
  const double heldMs = callbackHeldMs(trace, 2);
  if ((!hold.full && heldMs > 60) || (hold.full && hold.lostMs == 0 && heldMs > 190)) {
    GTEST_SKIP() << "the write was held " << heldMs << " ms here, not " << hold.holdMs;
  }
  // A launcher slows the recorder's own work too: a short hold may find the track full.
  if (!slowedByALauncher() || hold.full) {
    EXPECT_EQ(events > 0, hold.full) << events;
  }
  if (hold.lostMs == 0) {
    EXPECT_EQ(gap.at, -1) << "lost " << gap.samples;
    const std::vector<std::string> hint = {
        "recorder: 1 block write filled the platform's buffer, losing less than 0.04 s: "
        "storage is slow (see the README)"};
    if (hold.full) {
      EXPECT_EQ(said, hint);
    } else if (!slowedByALauncher()) {
      EXPECT_EQ(said, std::vector<std::string>{});
    }
    return;
  }
  // One gap, in the third block after the track's 60 ms: the platform drops the oldest it holds
  // behind its track. Told once, however many times the platform said its buffer was full.
  EXPECT_GE(events, 2);
  ASSERT_EQ(gap.at, long(2 * kBlockSamples + 960));
  const long margin = 16 * (slowedByALauncher() ? 150 : 40);
  EXPECT_GT(long(gap.samples), 16 * hold.lostMs - margin);
  EXPECT_LT(long(gap.samples), 16 * hold.lostMs + margin);
  ASSERT_EQ(said.size(), 3u) << child->err();
  char held[32];
  std::snprintf(held, sizeof held, "%.2f", hold.holdMs / 1000.0);
  EXPECT_EQ(
      said[0].rfind("recorder: audio was lost in block 3 (10 s into the recording): about ", 0), 0u)
      << said[0];
  EXPECT_NE(said[0].find("; block 2's write held the platform's thread for "), std::string::npos)
      << said[0];
  EXPECT_NEAR(secondsSaid(said[0]), gap.samples / 16000.0, slowedByALauncher() ? 0.15 : 0.05)
      << said[0];
  EXPECT_EQ(said[1], standInLossLine(gap.samples));
  EXPECT_EQ(said[2], "recorder: audio was lost 1 time while recording: each is named above");
}

INSTANTIATE_TEST_SUITE_P(Holds, WriteHoldTest,
                         ::testing::Values(HoldCase{"Period20Hold40ms", "20", 40, false, 0},
                                           HoldCase{"Period20Hold100ms", "20", 100, true, 0},
                                           HoldCase{"Period20Hold1s", "20", 1000, true, 800},
                                           HoldCase{"Period5Hold40ms", "5", 40, false, 0},
                                           HoldCase{"Period5Hold200ms", "5", 200, true, 105}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recorder stopped (kill -STOP) for 1 s in the middle of its first block, with no write under
// way: that block holds the gap, and the recorder says it was held up.
TEST_F(RecorderTest, StoppedRecorderIsToldHeldUpInItsBlock) {
  start({{"SLHOST_SPEED", "1"}, {"SLHOST_RING_MS", "200"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  usleep(2000000);
  child->signal(SIGSTOP);
  usleep(1000000);
  child->signal(SIGCONT);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);

  const Gap gap = onlyGap(rawFile());
  ASSERT_GT(gap.at, 0) << "no gap, or more than one";
  EXPECT_LT(gap.at, long(kBlockSamples));
  // 1 s stopped, less the 200 ms the platform holds, give or take the scheduling.
  EXPECT_GT(gap.samples, 16000ul * 6 / 10);
  EXPECT_LT(gap.samples, 16000ul * 12 / 10);
  const std::vector<std::string> said = lines(child->err());
  ASSERT_EQ(said.size(), 3u) << child->err();
  EXPECT_EQ(
      said[0].rfind("recorder: audio was lost in block 1 (0 s into the recording): about ", 0), 0u)
      << said[0];
  EXPECT_NE(said[0].find("; the recorder was held up (stopped or starved) while no block was "
                         "being written"),
            std::string::npos)
      << said[0];
  EXPECT_NEAR(secondsSaid(said[0]), gap.samples / 16000.0, slowedByALauncher() ? 0.15 : 0.05);
  EXPECT_EQ(said[1], standInLossLine(gap.samples));
  EXPECT_EQ(said[2], "recorder: audio was lost 1 time while recording: each is named above");
}

// A stall that ends just after a block's end, shorter than the platform's buffer: the block
// completes late from what the platform kept, nothing is lost, and nothing is said.
TEST_F(RecorderTest, StallAcrossABlocksEndThatLosesNothingIsNotTold) {
  // A launcher slows the catch-up after the stall too: there the platform keeps more.
  start({{"SLHOST_SPEED", "1"}, {"SLHOST_RING_MS", slowedByALauncher() ? "2000" : "200"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  usleep(4950000);
  child->signal(SIGSTOP);
  usleep(100000);
  child->signal(SIGCONT);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 3, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  if (!slowedByALauncher()) {
    EXPECT_GT(eventsTold(readFile(dir.file("trace"))), 0) << "the track was never full";
  }
  EXPECT_EQ(onlyGap(rawFile()).at, -1);
  EXPECT_EQ(child->err(), "");
}

// The recorder stopped (SIGSTOP) from `fromMs` after "Recording!" for `forMs`, at speed 1.
void stallAt(Child& recorder, Clock::time_point recording, int fromMs, int forMs) {
  std::this_thread::sleep_until(recording + milliseconds(fromMs));
  recorder.signal(SIGSTOP);
  usleep(useconds_t(forMs) * 1000);
  recorder.signal(SIGCONT);
}

// After a full buffer that lost nothing, the block that measures it comes late for a reason of
// its own (here a stall shorter than the track, which raises no event): the next block, on
// time, shows there was no loss.
TEST_F(RecorderTest, OneLateBlockAfterAFullBufferIsNoLoss) {
  // A 300 ms track and 700 ms behind it: the write's 400 ms fill the track and lose nothing.
  Env env = {{"SLHOST_SPEED", "1"}, {"SLHOST_RING_MS", "1000"}, {"IO_SHIM_HOLD", "2:400"}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  stallAt(*child, Clock::now(), 14800, 250);  // across the third block's end
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 4, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(onlyGap(rawFile()).at, -1);
  if (slowedByALauncher()) return;  // the stall's timing is not a launcher's
  EXPECT_EQ(lines(child->err()),
            std::vector<std::string>{
                "recorder: 1 block write filled the platform's buffer, losing less than 0.04 s: "
                "storage is slow (see the README)"});
}

// The interval after a block that came late from what the platform kept is short by that
// lateness: the cadence leaves it out, or every loss after it would be told too large, and a
// stall that lost nothing told as a loss.
TEST_F(RecorderTest, CadenceLeavesOutTheIntervalAfterALateBlock) {
  // A 300 ms track and 700 ms behind it: the stall's 400 ms lose nothing (and the platform is
  // done catching up with the late block), the write's 1.5 s lose about 0.5 s.
  Env env = {{"SLHOST_SPEED", "1"}, {"SLHOST_RING_MS", "1000"}, {"IO_SHIM_HOLD", "3:1500"}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  stallAt(*child, Clock::now(), 4700, 400);  // the first block comes 100 ms late
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 5, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const Gap gap = onlyGap(rawFile());
  ASSERT_GT(gap.at, long(3 * kBlockSamples)) << "the stall lost audio";
  if (slowedByALauncher()) return;
  const std::vector<std::string> said = lines(child->err());
  ASSERT_EQ(said.size(), 3u) << child->err();
  EXPECT_EQ(
      said[0].rfind("recorder: audio was lost in block 4 (15 s into the recording): about ", 0), 0u)
      << said[0];
  EXPECT_NEAR(secondsSaid(said[0]), gap.samples / 16000.0, 0.05) << said[0];
}

// A full buffer that no block after it could measure, as when "q" follows a held write: said
// as such, with no loss claimed.
TEST_F(RecorderTest, FullBufferJustBeforeTheStopIsToldUnmeasured) {
  Env env = {{"SLHOST_SPEED", "1"},
             {"SLHOST_PERIOD_MS", "20"},
             {"SLHOST_RING_MS", ""},
             {"IO_SHIM_HOLD", "2:1000"}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const std::vector<std::string> said = lines(child->err());
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "recorder: the platform's buffer was found full in block 3 (10 s into the "
                      "recording); the recording ended before the recorder could tell whether "
                      "audio was lost"),
            said.end())
      << child->err();
  for (const std::string& line : said) {
    EXPECT_NE(line.rfind("recorder: audio was lost", 0), 0u) << line;
  }
}

// A start the platform refuses looks like success and then delivers nothing: said within
// about twice a block's time, and a recording that got no block at all then ends with status 1;
// a stop before that is a clean stop.
struct NothingComesCase {
  const char* name;
  bool waitForTheLine;
};

void PrintTo(const NothingComesCase& each, std::ostream* out) { *out << each.name; }

class NothingComesTest : public RecorderTest,
                         public ::testing::WithParamInterface<NothingComesCase> {};

TEST_P(NothingComesTest, IsSaidAndFailsOnceTold) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start({{"SLHOST_SPEED", "1"}, {"SLHOST_FAIL", "silent-start"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  const auto recording = Clock::now();
  const std::string noAudio = "recorder: no audio has come for 10 s";
  if (GetParam().waitForTheLine) {
    ASSERT_TRUE(waitForErr(*child, noAudio, milliseconds(20000))) << child->err();
    EXPECT_GT(Clock::now() - recording, milliseconds(9500));
  }
  child->write("q\n");
  EXPECT_EQ(exitCode(), GetParam().waitForTheLine ? 1 : 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(),
            GetParam().waitForTheLine
                ? noAudio +
                      ": the platform gives none (another app may hold the microphone, or it is "
                      "withheld); recording goes on\nrecorder: nothing was recorded: the platform "
                      "gave no audio at all\n"
                : "");
  EXPECT_EQ(rawFile(), "");
}

INSTANTIATE_TEST_SUITE_P(Starts, NothingComesTest,
                         ::testing::Values(NothingComesCase{"StoppedAfterTheLine", true},
                                           NothingComesCase{"StoppedBefore", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block's write that storage holds past 10 s stops the blocks as a refusal would: the recorder
// says it is storage, not the platform, says when the write returns, and tells the loss.
TEST_F(RecorderTest, StuckWriteIsToldAsStorage) {
  // Twice a phone's buffer, 20 times the audio at speed 20: the track keeps 2.4 s, so the gap
  // is in the second block.
  Env env = {{"SLHOST_SPEED", "20"}, {"SLHOST_RING_MS", "400"}, {"IO_SHIM_HOLD", "1:11000"}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(waitForErr(*child, "storage takes audio again", milliseconds(20000))) << child->err();
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 4, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  const std::vector<std::string> said = lines(child->err());
  ASSERT_GE(said.size(), 3u) << child->err();
  double writingSeconds = 0;
  EXPECT_EQ(std::sscanf(said[0].c_str(),
                        "recorder: no block has come for 10 s: the write of the last one to "
                        "rawFile.pcm has not returned for %lf s, storage holds it up; recording "
                        "goes on",
                        &writingSeconds),
            1)
      << said[0];
  EXPECT_GT(writingSeconds, 9.0);
  EXPECT_LT(writingSeconds, 11.0);
  EXPECT_EQ(said[1],
            "recorder: the block's write to rawFile.pcm returned: storage takes audio again");
  EXPECT_EQ(
      said[2].rfind("recorder: audio was lost in block 2 (5 s into the recording): about ", 0), 0u)
      << said[2];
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
  // Past the moment given to the platform, and with every block it held delivered: a stop
  // that came as it went on would keep only one more.
  for (const auto until = Clock::now() + milliseconds(2500); Clock::now() < until;) {
    child->collect(milliseconds(50));
  }
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  expectCleanRecording();
}

}  // namespace
