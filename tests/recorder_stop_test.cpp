// A stop request works at every moment: while a shutdown waits on a stalled output, while a block
// is being written, asked twice at once, on a hang-up, and after the process was stopped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "recorder_fixture.h"

namespace {

using namespace recorder_tests;
using Clock = std::chrono::steady_clock;

class StopRequestTest : public RecorderTest {
 protected:
  // Stops the recorder with SIGSTOP and waits until it is stopped, so that the signals sent
  // next are pending together when it goes on.
  void stopAndWait() {
    child->signal(SIGSTOP);
    const std::string stat = "/proc/" + std::to_string(child->pid()) + "/stat";
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      const std::string text = readFile(stat);
      const size_t end = text.rfind(')');
      if (end != std::string::npos && text.compare(end, 4, ") T ") == 0) return;
      ASSERT_LT(Clock::now(), deadline) << "never stopped: " << text;
      usleep(1000);
    }
  }

  // Run `run` of a loop ended in one clean stop: status 0, "Shutting down!" once, nothing on
  // stderr, and a file of whole blocks of the ramp, one per callback line.
  static void expectOneCleanStop(Child& recorder, const ScratchDir& where, int run) {
    const int status = recorder.wait(kPatience);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run << ": " << recorder.err();
    EXPECT_EQ(recorder.countLines("Shutting down!"), 1) << "run " << run;
    EXPECT_EQ(recorder.err(), "") << "run " << run;
    const std::string data = readFile(where.file("rawFile.pcm"));
    EXPECT_EQ(data.size(), recorder.countLines("Recorder callback!") * kBlockBytes)
        << "run " << run;
    EXPECT_EQ(rampMismatch(data), "") << "run " << run;
  }

  // The raw wait status, which must come within a prompt stop of `asked`.
  int promptStatus(Clock::time_point asked) {
    const int status = child->wait(kPatience);
    EXPECT_LT(Clock::now() - asked, promptStop());
    return status;
  }
};

// A FIFO that nobody reads would hold the recorder in its open, deaf to "q": it is refused at
// once instead.
TEST_F(StopRequestTest, OutputFifoThatNobodyReadsIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(dir.file("rawFile.pcm").c_str(), 0644), 0);
  const auto started = Clock::now();
  start({{"SLHOST_SPEED", "1"}});
  const int status = child->wait(kPatience);
  EXPECT_LT(Clock::now() - started, milliseconds(3000) + promptStop());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(child->err(),
            "recorder: cannot record to rawFile.pcm: it is a FIFO that no process has open for "
            "reading\n");
  EXPECT_EQ(child->out(), "Creating audio recorder.\n");
  EXPECT_EQ(destroys(), (std::vector<std::string>{"Destroy recorder", "Destroy engine"}));
}

// The exit at once says which stop did not finish: the first signal, or "q".
struct StalledStop {
  const char* name;
  int firstSignal;  // 0: "q"
  const char* begunBy;
};

void PrintTo(const StalledStop& each, std::ostream* out) { *out << each.name; }

class StalledStopTest : public StopRequestTest,
                        public ::testing::WithParamInterface<StalledStop> {};

TEST_P(StalledStopTest, SecondSignalEndsAStalledShutdownAtOnce) {
  // A reader that opens the FIFO and never reads: the first block's write never finishes.
  ASSERT_EQ(mkfifo(dir.file("rawFile.pcm").c_str(), 0644), 0);
  const int reader = open(dir.file("rawFile.pcm").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start(unpaced());
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  // The FIFO is full, so the callback's write of the first block waits for ever.
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  int unread = 0;
  for (int i = 0; i < 3000 && unread < capacity; ++i) {
    child->collect(milliseconds(10));
    ASSERT_EQ(ioctl(reader, FIONREAD, &unread), 0);
  }
  ASSERT_EQ(unread, capacity);
  if (GetParam().firstSignal != 0) {
    child->signal(GetParam().firstSignal);
  } else {
    child->write("q\n");
  }
  ASSERT_TRUE(child->waitForLines("Shutting down!", 1, kPatience)) << child->err();
  child->collect(milliseconds(300));
  ASSERT_FALSE(child->exited()) << "the shutdown did not wait for the stalled write";

  const auto asked = Clock::now();
  child->signal(SIGTERM);
  const int status = promptStatus(asked);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(child->err(), std::string("recorder: stopped at once by a second stop signal: the stop "
                                      "begun by ") +
                              GetParam().begunBy +
                              " had not finished; the file keeps its whole blocks\n");
  close(reader);
}

INSTANTIATE_TEST_SUITE_P(SecondSignal, StalledStopTest,
                         ::testing::Values(StalledStop{"AfterTerminate", SIGTERM, "SIGTERM"},
                                           StalledStop{"AfterInterrupt", SIGINT, "SIGINT"},
                                           StalledStop{"AfterQ", 0, "\"q\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exit at once waits briefly for a block being written to a file, so that block is kept,
// then cuts the file back to whole blocks: a write held longer leaves no part of its block, and
// a file that another process cut meanwhile is never lengthened with zeros.
struct HeldWriteCase {
  const char* name;
  int holdMs;          // the second block's write, half written
  bool bCutMeanwhile;  // the file is truncated to nothing while that write is held
  size_t keptBlocks;
};

void PrintTo(const HeldWriteCase& each, std::ostream* out) { *out << each.name; }

class HeldWriteTest : public StopRequestTest,
                      public ::testing::WithParamInterface<HeldWriteCase> {};

TEST_P(HeldWriteTest, SecondSignalCutsToWholeBlocks) {
  Env env = unpaced({{"IO_SHIM_HOLD", "2:" + std::to_string(GetParam().holdMs)},
                     {"IO_SHIM_MARK", dir.file("held")}});
  // The exit at once leaves the platform's thread unjoined on purpose.
  const char* tsan = getenv("TSAN_OPTIONS");
  env["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "") + " report_thread_leaks=0";
  start(env);
  const auto deadline = Clock::now() + kPatience;
  while (readFile(dir.file("held")).empty() && Clock::now() < deadline) {
    child->collect(milliseconds(5));
  }
  ASSERT_FALSE(readFile(dir.file("held")).empty()) << child->err();
  if (GetParam().bCutMeanwhile) {
    ASSERT_EQ(truncate(dir.file("rawFile.pcm").c_str(), 0), 0);
  }
  child->signal(SIGTERM);
  ASSERT_TRUE(child->waitForLines("Shutting down!", 1, kPatience)) << child->err();
  usleep(150000);  // past the repeated-stop grace, within the write's hold
  child->signal(SIGTERM);
  const int status = child->wait(kPatience);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << child->err();
  const std::string data = rawFile();
  EXPECT_EQ(data.size(), GetParam().keptBlocks * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
}

INSTANTIATE_TEST_SUITE_P(SecondSignal, HeldWriteTest,
                         ::testing::Values(HeldWriteCase{"WriteEndsWithinTheWait", 300, false, 2},
                                           HeldWriteCase{"WriteOutlastsTheWait", 5000, false, 1},
                                           HeldWriteCase{"FileCutMeanwhile", 5000, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop signal that lands after the wait for input last looked, and before it sleeps, still
// ends the wait: the wait sleeps otherwise until the next thing it watches, which with blocks
// coming may be never.
TEST_F(StopRequestTest, SignalJustBeforeTheWaitStopsAtOnce) {
  Env env = {{"SLHOST_SPEED", "1"}, {"IO_SHIM_SIGNAL_BEFORE_WAIT", std::to_string(SIGTERM)}};
  preloadIoShim(env);
  const auto started = Clock::now();
  start(env);
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  const int status = promptStatus(started);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nRecording!\nShutting down!\n");
  EXPECT_EQ(child->err(), "");
}

// A stop signal while the finished recording is flushed to storage is the same stop, however
// long storage takes: the file holds whole blocks already, and the flush is left to end.
TEST_F(StopRequestTest, SignalDuringTheFinalFlushIsTheSameStop) {
  Env env = {
      {"SLHOST_SPEED", "20"}, {"IO_SHIM_FSYNC_MS", "1000"}, {"IO_SHIM_MARK", dir.file("held")}};
  preloadIoShim(env);
  start(env);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  child->write("q\n");
  const auto deadline = Clock::now() + kPatience;
  while (readFile(dir.file("held")).empty() && Clock::now() < deadline) {
    child->collect(milliseconds(5));
  }
  ASSERT_FALSE(readFile(dir.file("held")).empty()) << child->err();
  usleep(150000);  // past the repeated-stop grace, within the flush
  child->signal(SIGTERM);
  EXPECT_EQ(exitCode(), 0);
  expectCleanRecording();
}

// A console nobody reads from the very start holds up neither the start nor the stop.
TEST_F(StopRequestTest, FullStdoutAtStartStillStops) {
  int out[2];
  ASSERT_TRUE(openFullPipe(out));
  Launch launch;
  launch.stdoutFd = out[1];
  start({{"SLHOST_SPEED", "20"}}, launch);
  close(out[1]);
  const auto deadline = Clock::now() + milliseconds(5000);
  while (rawFile().size() < kBlockBytes && Clock::now() < deadline) {
    child->collect(milliseconds(20));
  }
  EXPECT_GE(rawFile().size(), kBlockBytes) << "no recording with stdout full";
  const auto asked = Clock::now();
  child->signal(SIGTERM);
  const int status = promptStatus(asked);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(rampMismatch(rawFile()), "");
  close(out[0]);
}

// A stop asked for during set-up (here pending from before the recorder ran, as it would be
// while the stop signals are held) ends it before it starts: the last recording is untouched.
TEST_F(StopRequestTest, StopDuringSetUpSkipsTheStart) {
  writeFile(dir.file("rawFile.pcm"), "an older recording");
  start(unpaced(), runningFirst([] {
          sigset_t terminate;
          sigemptyset(&terminate);
          sigaddset(&terminate, SIGTERM);
          sigprocmask(SIG_BLOCK, &terminate, nullptr);
          raise(SIGTERM);  // pending across exec
        }));
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(child->out(), "Creating audio recorder.\nShutting down!\n");
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(rawFile(), "an older recording");
  EXPECT_EQ(readFile(dir.file("trace")).find("SetRecordState"), std::string::npos);
}

// The platform's threads are made while the stop signals are blocked, and keep exactly that
// block: a stop signal never lands on them, and every other signal still can.
TEST_F(StopRequestTest, PlatformThreadBlocksOnlyTheStopSignals) {
  if (getenv("RECORDER_LAUNCHER") != nullptr) {
    GTEST_SKIP() << "/proc shows the launcher's masks, not the recorder's";
  }
  start({{"SLHOST_SPEED", "20"}});
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  const std::string tasks = "/proc/" + std::to_string(child->pid()) + "/task/";
  const auto blocked = [&](const std::string& task) {
    const std::string status = readFile(tasks + task + "/status");
    const size_t at = status.find("SigBlk:");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 7), nullptr, 16);
  };
  const unsigned long long stopSignals =
      1ull << (SIGHUP - 1) | 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
  int captureThreads = 0;
  DIR* list = opendir(tasks.c_str());
  ASSERT_NE(list, nullptr);
  while (const dirent* entry = readdir(list)) {
    const std::string task = entry->d_name;
    if (readFile(tasks + task + "/comm") == "slhost capture\n") {
      ++captureThreads;
      EXPECT_EQ(blocked(task), stopSignals);
    }
  }
  closedir(list);
  EXPECT_EQ(captureThreads, 1);
  EXPECT_EQ(blocked(std::to_string(child->pid())) & stopSignals, 0ull) << "the main thread";
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
}

// Stop signals are the main thread's: one that comes while the platform's thread writes a
// block never interrupts that write. The output is a terminal whose output is suspended, so the
// write waits with nothing written yet; two signals pending at once make the kernel hand the
// second to another thread while the main one handles the first.
TEST_F(StopRequestTest, StopSignalsNeverInterruptTheWriteOfABlock) {
  int master = -1, terminal = -1;
  ASSERT_TRUE(openRawTerminal(&master, &terminal));
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  ASSERT_EQ(symlink(name, dir.file("rawFile.pcm").c_str()), 0);
  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);

  start(unpaced());
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->collect(milliseconds(300));  // into the first block's write, which waits
  stopAndWait();
  child->signal(SIGINT);
  child->signal(SIGTERM);
  child->signal(SIGCONT);
  ASSERT_TRUE(child->waitForLines("Shutting down!", 1, kPatience)) << child->err();
  child->collect(milliseconds(300));
  EXPECT_FALSE(child->exited()) << "the stop did not wait for the block being written";
  EXPECT_EQ(child->err(), "");

  ASSERT_EQ(tcflow(terminal, TCOON), 0);
  close(terminal);
  std::string data;
  const auto deadline = Clock::now() + kPatience;
  while (!child->exited() && Clock::now() < deadline) {
    child->collect(milliseconds(10));
    char chunk[65536];
    for (ssize_t count; (count = read(master, chunk, sizeof chunk)) > 0;) data.append(chunk, count);
  }
  const int status = child->wait(kPatience);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << child->err();
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
  close(master);
}

// One stop asked twice within moments, as `timeout`, shells and supervisors deliver it (to the
// process, then to its group), is one clean stop, also while the writer is always busy.
struct RepeatedStop {
  const char* name;
  int first;
  int second;
  bool secondToGroup;
  int gapStepUs;  // the second comes run x this after the first
};

void PrintTo(const RepeatedStop& each, std::ostream* out) { *out << each.name; }

class RepeatedStopTest : public StopRequestTest,
                         public ::testing::WithParamInterface<RepeatedStop> {};

TEST_P(RepeatedStopTest, IsOneCleanStop) {
  const RepeatedStop& stop = GetParam();
  for (int run = 0; run < 10; ++run) {
    ScratchDir where;
    auto recorder = launchIn(where, unpaced(), runningFirst([] { setpgid(0, 0); }));
    ASSERT_TRUE(recorder->waitForLines("Recording!", 1, kPatience)) << recorder->err();
    usleep(useconds_t(run) * 1000);
    recorder->signal(stop.first);
    if (stop.gapStepUs > 0) usleep(useconds_t(run * stop.gapStepUs));
    if (stop.secondToGroup) {
      kill(-recorder->pid(), stop.second);
    } else {
      recorder->signal(stop.second);
    }
    expectOneCleanStop(*recorder, where, run);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RepeatedStopTest,
    ::testing::Values(RepeatedStop{"ToProcessAndGroupAtOnce", SIGINT, SIGINT, true, 0},
                      RepeatedStop{"ToProcessThenGroup", SIGINT, SIGINT, true, 100},
                      RepeatedStop{"InterruptThenTerminateAtOnce", SIGINT, SIGTERM, false, 0},
                      RepeatedStop{"TerminateThenHangUpSoonAfter", SIGTERM, SIGHUP, false, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// `timeout -s INT` itself: the recorder is its child, in its process group. The recorder reads
// the test's pipe, so it ends with the test even if `timeout` is killed.
TEST_F(StopRequestTest, TimeoutsInterruptIsOneCleanStop) {
  // The signal must come once the recorder has its handlers: later under an emulator.
  const bool slowed = promptStop() > milliseconds(1000);
  for (int run = 0; run < (slowed ? 4 : 8); ++run) {
    ScratchDir where;
    Launch launch;
    launch.prefix = {"timeout", "--preserve-status", "-k", "20", "-s", "INT", slowed ? "3" : "0.4"};
    auto recorder = launchIn(where, {{"SLHOST_SPEED", "20"}}, launch);
    expectOneCleanStop(*recorder, where, run);
    if (HasFailure()) break;
  }
}

TEST_F(StopRequestTest, HangUpStopsCleanlyAtAnyMoment) {
  for (int run = 0; run < 40; ++run) {
    ScratchDir where;
    auto recorder = launchIn(where, unpaced(), {});
    ASSERT_TRUE(recorder->waitForLines("Recording!", 1, kPatience)) << recorder->err();
    usleep(useconds_t(run % 10) * 2000);  // 0 to 18 ms into the recording
    recorder->signal(SIGHUP);
    expectOneCleanStop(*recorder, where, run);
    if (HasFailure()) break;
  }
}

TEST_F(StopRequestTest, HangUpIgnoredByNohupIsLeftIgnored) {
  start({{"SLHOST_SPEED", "1"}}, runningFirst([] { signal(SIGHUP, SIG_IGN); }));
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  child->signal(SIGHUP);
  EXPECT_FALSE(child->waitForLines("Shutting down!", 1, milliseconds(300)));
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);
  expectCleanRecording();
}

// A device keeps its own time: a recorder stopped for 2 s loses what a 400 ms buffer cannot
// hold, as one gap, and says so once the next block has measured it.
TEST_F(StopRequestTest, StoppedRecorderLosesOneGapAndSaysSo) {
  start({{"SLHOST_SPEED", "1"}, {"SLHOST_RING_MS", "400"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  usleep(500000);
  child->signal(SIGSTOP);
  usleep(2000000);
  child->signal(SIGCONT);
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 2, kPatience)) << child->err();
  child->write("q\n");
  EXPECT_EQ(exitCode(), 0);

  const std::string data = rawFile();
  ASSERT_EQ(data.size(), child->countLines("Recorder callback!") * kBlockBytes);
  const std::string firstBreak = rampMismatch(data);
  ASSERT_NE(firstBreak, "") << "nothing was lost";
  // "sample K is V": the gap starts at K and V comes next.
  unsigned long at = 0, value = 0;
  ASSERT_EQ(std::sscanf(firstBreak.c_str(), "sample %lu is %lu", &at, &value), 2) << firstBreak;
  const unsigned long gap = (value - at) % 65536;
  EXPECT_EQ(rampMismatch(data.substr(2 * at), value), "") << "more than one gap";
  // 2 s stopped, less the 400 ms buffer, give or take the scheduling around the stop.
  EXPECT_GT(gap, 16000ul * 14 / 10);
  EXPECT_LT(gap, 16000ul * 19 / 10);
  const std::vector<std::string> said = lines(child->err());
  ASSERT_EQ(said.size(), 3u) << child->err();
  double seconds = 0;
  EXPECT_EQ(std::sscanf(said[0].c_str(),
                        "recorder: audio was lost in block 1 (0 s into the recording): about %lf s "
                        "is missing; the recorder was held up",
                        &seconds),
            1)
      << said[0];
  EXPECT_NEAR(seconds, gap / 16000.0, 0.05 + (promptStop() > milliseconds(1000) ? 0.1 : 0));
  EXPECT_EQ(said[1], standInLossLine(gap));
  EXPECT_EQ(said[2], "recorder: audio was lost 1 time while recording: each is named above");
}

// A stop that is already waiting when a stopped recorder goes on (a hang-up while stopped, as a
// shell sends its stopped jobs when its terminal closes) keeps what the platform delivers at
// once, and says how many blocks complete by the clock it could not keep.
TEST_F(StopRequestTest, StopWaitingAtResumeSaysWhatItLeft) {
  // The ramp keeps up to a minute for a reader that is away, as a server or a sound card does.
  start({{"SLHOST_SPEED", "4"}, {"SLHOST_RING_MS", "input"}});
  ASSERT_TRUE(child->waitForLines("Recording!", 1, kPatience)) << child->err();
  const auto recording = Clock::now();
  ASSERT_TRUE(child->waitForLines("Recorder callback!", 1, kPatience)) << child->err();
  stopAndWait();
  usleep(9000000);
  child->signal(SIGHUP);
  const double heardSeconds = std::chrono::duration<double>(Clock::now() - recording).count() * 4;
  child->signal(SIGCONT);
  EXPECT_EQ(exitCode(), 0);

  const int kept = child->countLines("Recorder callback!");
  const std::string data = rawFile();
  EXPECT_EQ(data.size(), kept * kBlockBytes);
  EXPECT_EQ(rampMismatch(data), "");
  unsigned long left = 0, seconds = 0;
  ASSERT_EQ(std::sscanf(child->err().c_str(),
                        "recorder: %lu blocks (%lu s) complete by the clock when the stop came "
                        "were not kept: the recorder had been stopped or starved, and the "
                        "platform still held them\n",
                        &left, &seconds),
            2)
      << child->err();
  EXPECT_EQ(seconds, 5 * left);
  // Every block complete by the clock is kept or counted, give or take the one the stop's own
  // margin leaves out.
  const long due = long(heardSeconds / 5);
  EXPECT_LE(long(kept + left), due);
  EXPECT_GE(long(kept + left), due - 1);
  EXPECT_EQ(lines(child->err()).size(), 1u) << child->err();
}

}  // namespace
