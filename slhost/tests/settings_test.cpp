// The stand-in's settings: inputs, injected failures, malformed values and the call trace.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "stand_in.h"

namespace {

// The running test's name is part of the path, so tests that use the same short name don't share a
// file. It only builds the path and creates nothing, and it needs a running test, as
// current_test_info() is null outside one.
std::string scratchPath(const char* name) {
  return ::testing::TempDir() + "/slhost-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

// A file that cannot be opened gives an empty list, the same as an empty file. Line ends are
// stripped, and a last line without one still counts.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The flags stand in the order of the steps. A failed step ends the test, so at most one of them
// is true in a case.
struct FailCase {
  const char* value;
  bool engineFails, recorderFails, realizeFails;
};

void PrintTo(const FailCase& each, std::ostream* out) { *out << each.value; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FailTest : public StandInTest, public ::testing::WithParamInterface<FailCase> {};

// Walks engine, recorder and realise in turn and stops at the first failure, since each step needs
// the object made by the one before. With "recorder", the engine must be made, creation must fail,
// and Realize is not reached.
TEST_P(FailTest, OnlyTheNamedStepFails) {
  set("SLHOST_FAIL", GetParam().value);
  const bool engineMade = makeEngine();
  EXPECT_EQ(!engineMade, GetParam().engineFails);
  if (!engineMade) return;
  const SLresult created = createRecorder();
  EXPECT_EQ(created != SL_RESULT_SUCCESS, GetParam().recorderFails);
  if (created != SL_RESULT_SUCCESS) return;
  // A recorder that fails to realise still exists and is destroyed by the fixture. As on a
  // device, a capture that cannot be set up is refused as unsupported content.
  EXPECT_EQ((*recorder)->Realize(recorder, SL_BOOLEAN_FALSE),
            GetParam().realizeFails ? SL_RESULT_CONTENT_UNSUPPORTED : SL_RESULT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailTest,
                         ::testing::Values(FailCase{"engine", true, false, false},
                                           FailCase{"recorder", false, true, false},
                                           FailCase{"realize", false, false, true},
                                           FailCase{"silent-start", false, false, false}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "silent-start" becomes "silent_start".
                           std::string name = info.param.value;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

struct BadSetting {
  const char* name;
  const char* value;
};

class BadSettingTest : public StandInTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, RefusesToMakeAnEngine) {
  set(GetParam().name, GetParam().value);
  // Called directly, not through makeEngine(), which turns the result into a bool and clears the
  // pointer itself: both are checked here.
  EXPECT_EQ(slCreateEngine(&engine, 0, nullptr, 0, nullptr, nullptr), SL_RESULT_PARAMETER_INVALID);
  EXPECT_EQ(engine, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadSettingTest,
    ::testing::Values(BadSetting{"SLHOST_INPUT", "noise"}, BadSetting{"SLHOST_INPUT", "file:"},
                      BadSetting{"SLHOST_SPEED", "fast"}, BadSetting{"SLHOST_SPEED", "-1"},
                      BadSetting{"SLHOST_SPEED", "2x"}, BadSetting{"SLHOST_SPEED", "inf"},
                      // Outside 0.01..10000 a recording would crawl, stall or overflow the clock.
                      BadSetting{"SLHOST_SPEED", "1e-12"}, BadSetting{"SLHOST_SPEED", "0.009"},
                      BadSetting{"SLHOST_SPEED", "10001"}, BadSetting{"SLHOST_SPEED", "1e308"},
                      BadSetting{"SLHOST_SPEED", "nan"}, BadSetting{"SLHOST_RING_MS", "9"},
                      BadSetting{"SLHOST_RING_MS", "60001"}, BadSetting{"SLHOST_RING_MS", "1.5"},
                      BadSetting{"SLHOST_PERIOD_MS", "0"}, BadSetting{"SLHOST_PERIOD_MS", "41"},
                      BadSetting{"SLHOST_PERIOD_MS", "2.5"},
                      BadSetting{"SLHOST_FAIL", "everything"},
                      BadSetting{"SLHOST_FAIL", "enqueue:"}, BadSetting{"SLHOST_FAIL", "enqueue:0"},
                      BadSetting{"SLHOST_FAIL", "enqueue:-1"},
                      BadSetting{"SLHOST_FAIL", "enqueue:2x"},
                      BadSetting{"SLHOST_FAIL", "enqueue:99999999999999999999"}));

// Zero is accepted although it lies below 0.01, the smallest other speed taken.
TEST_F(StandInTest, SpeedsAtTheEndsOfTheRangeAreTaken) {
  for (const char* speed : {"0", "0.01", "10000"}) {
    set("SLHOST_SPEED", speed);
    ASSERT_EQ(slCreateEngine(&engine, 0, nullptr, 0, nullptr, nullptr), SL_RESULT_SUCCESS) << speed;
    (*engine)->Destroy(engine);
    // Cleared so that TearDown() does not destroy this engine again if the next round stops at its
    // ASSERT.
    engine = nullptr;
  }
}

// The directory is never created, so opening the trace inside it fails, and slCreateEngine already
// reports that.
TEST_F(StandInTest, UnwritableTraceFailsEngineCreation) {
  set("SLHOST_TRACE", scratchPath("no-such-dir") + "/trace");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(slCreateEngine(&engine, 0, nullptr, 0, nullptr, nullptr), SL_RESULT_IO_ERROR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "slhost: cannot open trace file " +
                                                          scratchPath("no-such-dir") +
                                                          "/trace: No such file or directory\n");
  EXPECT_EQ(engine, nullptr);
}

// The samples start as -1, so a zero found later was written by the recorder and not left over.
// The flag is atomic because the callback may set it on another thread while the test polls.
struct FilledBuffer {
  std::vector<int16_t> samples = std::vector<int16_t>(1000, -1);
  std::atomic<bool> filled{false};
  static void callback(SLAndroidSimpleBufferQueueItf, void* context) {
    static_cast<FilledBuffer*>(context)->filled = true;
  }
  // Polls every 10 ms, up to 1000 times: after about 10 s it gives false, so a callback that never
  // comes fails the test instead of hanging it.
  bool waitUntilFilled() {
    for (int i = 0; i < 1000 && !filled; ++i) usleep(10000);
    return filled;
  }
};

TEST_F(StandInTest, FileInputIsPlayedThenSilence) {
  const std::string path = scratchPath("input.raw");
  const int16_t content[] = {1, -2, 300, -32768, 32767};
  // The temporary stream closes at the end of this statement, so the samples are in the file
  // before the recorder is made.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content), sizeof content);
  set("SLHOST_INPUT", "file:" + path);
  set("SLHOST_SPEED", "0");
  FilledBuffer buffer;
  makeRecorder(FilledBuffer::callback, &buffer);
  // The size is in bytes: 1000 samples of 2 bytes each.
  ASSERT_EQ((*queue)->Enqueue(queue, buffer.samples.data(), 2000), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  ASSERT_TRUE(buffer.waitUntilFilled());
  remove(path.c_str());

  // The five samples of the file come first, and the other 995 must be zeros.
  std::vector<int16_t> expected(1000, 0);
  std::copy(std::begin(content), std::end(content), expected.begin());
  EXPECT_EQ(buffer.samples, expected);
}

TEST_F(StandInTest, InputFileThatCannotBeReadFailsRealize) {
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& each : {Case{scratchPath("absent.raw"), "No such file or directory"},
                           Case{::testing::TempDir(), "Is a directory"}}) {
    set("SLHOST_INPUT", "file:" + each.path);
    ASSERT_TRUE(makeEngine());
    ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
    ::testing::internal::CaptureStderr();
    // The engine and the recorder are made even with a bad path; only realising the recorder
    // reports it.
    EXPECT_EQ((*recorder)->Realize(recorder, SL_BOOLEAN_FALSE), SL_RESULT_CONTENT_UNSUPPORTED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "slhost: cannot open input file " + each.path + ": " + each.reason + "\n");
    // Run by hand so that the next round makes its engine under the new setting. The pointers are
    // then cleared, because the fixture calls TearDown() once more after the test.
    TearDown();
    engine = recorder = nullptr;
  }
}

// A trace that cannot be written is said once, and tracing stops; the platform goes on.
TEST_F(StandInTest, TraceThatCannotBeWrittenIsSaidOnce) {
  set("SLHOST_TRACE", "/dev/full");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(makeEngine());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // /dev/full opens but refuses every write. makeEngine() makes three traced calls, so an exact
  // match with one line shows that the later ones added no message.
  EXPECT_EQ(said, "slhost: cannot write trace file /dev/full: No space left on device\n");
}

TEST_F(StandInTest, TraceHasOneLinePerCall) {
  const std::string path = scratchPath("trace");
  // Clears what an earlier run may have left, so that only this test's calls are compared.
  remove(path.c_str());
  set("SLHOST_TRACE", path);
  FilledBuffer buffer;
  makeRecorder(FilledBuffer::callback, &buffer);
  (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
  (*queue)->Clear(queue);
  (*queue)->Enqueue(queue, buffer.samples.data(), 2000);
  // Destroys both objects now, so that their two lines are in the trace before it is read.
  TearDown();
  engine = recorder = nullptr;

  // The calls of makeRecorder() come first, then the three made above, then the recorder's end
  // before the engine's. The 1 after SetRecordState is SL_RECORDSTATE_STOPPED, and 2000 is the
  // size in bytes.
  EXPECT_EQ(fileLines(path),
            (std::vector<std::string>{
                "slCreateEngine engine 0 0", "Realize engine 0",
                "GetInterface engine SL_IID_ENGINE", "CreateAudioRecorder engine 1",
                "Realize recorder 0", "GetInterface recorder SL_IID_RECORD",
                "GetInterface recorder SL_IID_ANDROIDSIMPLEBUFFERQUEUE",
                "RegisterCallback recorder", "SetRecordState recorder 1", "Clear recorder",
                "Enqueue recorder 2000", "Destroy recorder", "Destroy engine"}));
  remove(path.c_str());
}

}  // namespace
