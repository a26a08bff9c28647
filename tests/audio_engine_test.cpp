// The capture module driven directly, for the cases the program itself never produces. Each
// case runs in a child process of its own, since the module's state lives for the process.
#include "audio_engine.h"

#include <SLES/OpenSLES_Android.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "ramp.h"

void bqRecorderCallback(SLAndroidSimpleBufferQueueItf queue, void* context);

namespace {

using testing_support::Child;
using testing_support::lines;
using testing_support::milliseconds;
using testing_support::readFile;
using testing_support::ScratchDir;

// Runs `scenario` in a child working in `dir`, by default at real-time speed so that no buffer
// completes on its own while it runs; returns the child's exit code.
int runInChild(const ScratchDir& dir, void (*scenario)(), const char* speed = "1") {
  const std::string path = dir.path();
  Child child([&] {
    if (chdir(path.c_str()) != 0) _exit(126);
    setenv("SLHOST_INPUT", "ramp", 1);
    setenv("SLHOST_SPEED", speed, 1);
    setenv("SLHOST_TRACE", "trace", 1);
    unsetenv("SLHOST_FAIL");
    scenario();
    _exit(0);
  });
  const int status = child.wait(milliseconds(30000));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> callsAfter(const std::string& trace, const std::string& first) {
  std::vector<std::string> all = lines(trace), result;
  bool seen = false;
  for (const std::string& line : all) {
    if (seen) result.push_back(line);
    seen = seen || line == first;
  }
  return result;
}

TEST(AudioEngine, SecondStartWhileRecordingChangesNothing) {
  ScratchDir dir;
  ASSERT_EQ(runInChild(dir,
                       [] {
                         createEngine();
                         if (!createAudioRecorder() || !startRecording()) _exit(2);
                         if (!startRecording()) _exit(3);
                         shutdown();
                       }),
            0);
  // Exactly one start: no reopening shows as no second stop, clear or enqueue.
  EXPECT_EQ(callsAfter(readFile(dir.file("trace")), "RegisterCallback recorder"),
            (std::vector<std::string>{
                "RegisterCallback recorder record", "SetCallbackEventsMask recorder 16",
                "SetRecordState recorder 1", "Clear recorder", "Enqueue recorder 160000",
                "SetRecordState recorder 3", "Destroy recorder", "Destroy engine"}));
}

TEST(AudioEngine, CallbackAfterClosingRequestedWritesItsBlockAndStops) {
  ScratchDir dir;
  ASSERT_EQ(runInChild(dir,
                       [] {
                         createEngine();
                         if (!createAudioRecorder() || !startRecording()) _exit(2);
                         // As between shutdown's request and the recorder's destruction.
                         bClosing = true;
                         bqRecorderCallback(nullptr, nullptr);
                         if (rawFile.load() != nullptr) _exit(3);
                         shutdown();
                       }),
            0);
  EXPECT_EQ(readFile(dir.file("rawFile.pcm")).size(), 160000u);
  EXPECT_EQ(callsAfter(readFile(dir.file("trace")), "SetRecordState recorder 3"),
            (std::vector<std::string>{"SetRecordState recorder 1", "Destroy recorder",
                                      "Destroy engine"}));
}

TEST(AudioEngine, ShutdownWithoutARecorderDestroysOnlyTheEngine) {
  ScratchDir dir;
  ASSERT_EQ(runInChild(dir,
                       [] {
                         createEngine();
                         shutdown();
                       }),
            0);
  EXPECT_EQ(callsAfter(readFile(dir.file("trace")), "GetInterface engine SL_IID_ENGINE"),
            (std::vector<std::string>{"Destroy engine"}));
}

// The exit at once cuts the file and ends the process while the platform's thread may be
// writing a block, and an exit kills a write in the middle: whatever that thread is doing, the
// file holds whole blocks of the ramp afterwards.
TEST(AudioEngine, CutHoldsWhateverTheWriterIsDoing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const int runs = 25;  // each child starts slowly
#else
  const int runs = getenv("RECORDER_LAUNCHER") != nullptr ? 25 : 100;
#endif
  for (int run = 0; run < runs; ++run) {
    ScratchDir dir;
    static int delayUs;
    delayUs = 2000 + run * 37;  // unaligned with the writer's own rhythm
    ASSERT_EQ(runInChild(
                  dir,
                  [] {
                    createEngine();
                    if (!createAudioRecorder() || !startRecording()) _exit(2);
                    usleep(useconds_t(delayUs));
                    cutToWholeBlocks();
                    _exit(0);
                  },
                  "0"),
              0)
        << "run " << run;
    const std::string data = readFile(dir.file("rawFile.pcm"));
    EXPECT_EQ(data.size() % 160000, 0u) << "run " << run << ": " << data.size() << " bytes";
    EXPECT_EQ(testing_support::rampMismatch(data), "") << "run " << run;
    if (HasFailure()) break;
  }
}

}  // namespace
