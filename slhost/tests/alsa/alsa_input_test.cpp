// The capture device input on ALSA devices of the test's own: a raw file captured through ALSA's
// file plugin, a device that cannot give S16_LE, and the test device of alsa_fake_pcm.c. ALSA reads
// ~/.asoundrc once per process, so the devices are set up before any test runs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "inputs/input.h"
#include "interrupted_read.h"
#include "stand_in.h"
#include "support/settings.h"

namespace {

constexpr size_t kDeviceSamples = 20000;
std::vector<int16_t> deviceSamples;

class AlsaDevices : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string home = ::testing::TempDir() + "/slhost-alsa-XXXXXX";
    ASSERT_NE(mkdtemp(home.data()), nullptr);
    // Noise, so that any lost, repeated or reordered sample shows.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    deviceSamples.clear();
    for (size_t i = 0; i < kDeviceSamples; ++i) deviceSamples.push_back(int16_t(sample(random)));
    std::ofstream(home + "/device.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(deviceSamples.data()),
               deviceSamples.size() * sizeof(int16_t));
    std::ofstream(home + "/.asoundrc")
        << "pcm.slhost_file {\n"
           "  type file\n"
           "  slave.pcm \"null\"\n"
           "  file \"/dev/null\"\n"
           "  infile \""
        << home
        << "/device.raw\"\n"
           "  format \"raw\"\n"
           "}\n"
           "pcm.slhost_mulaw {\n"
           "  type mulaw\n"
           "  slave { pcm \"null\" format S16_LE }\n"
           "}\n"
           "pcm_type.slhost_fake { lib \"" FAKE_PCM_PATH
           "\" }\n"
           "pcm.slhost_xrun { type slhost_fake mode xrun at 16000 }\n"
           "pcm.slhost_fail { type slhost_fake mode fail at 16000 }\n"
           "pcm.slhost_xruns { type slhost_fake mode xruns at 16000 }\n"
           "pcm.slhost_silent { type slhost_fake mode silent }\n"
           "pcm.slhost_stuck { type slhost_fake mode stuck at 20000 }\n";
    // ALSA's PulseAudio hook looks for a server and leaves its files in these.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    home_ = home;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::string home_;
};

const auto* const devices = ::testing::AddGlobalTestEnvironment(new AlsaDevices);

struct InputCase {
  const char* value;  // nullptr: SLHOST_INPUT unset
  bool valid;
  slhost::InputKind kind;
  const char* device;
  slhost::DeviceRoute route = slhost::DeviceRoute::kAlsa;
  const char* serverSource = "";
};

void PrintTo(const InputCase& each, std::ostream* out) {
  *out << (each.value != nullptr ? each.value : "(unset)");
}

class DeviceSettingTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(DeviceSettingTest, ParsesInput) {
  if (GetParam().value != nullptr) {
    setenv("SLHOST_INPUT", GetParam().value, 1);
  } else {
    unsetenv("SLHOST_INPUT");
  }
  slhost::Settings settings;
  std::string error;
  const bool valid = slhost::readSettings(&settings, &error);
  unsetenv("SLHOST_INPUT");
  ASSERT_EQ(valid, GetParam().valid) << error;
  if (!valid) {
    EXPECT_NE(error.find("SLHOST_INPUT"), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(settings.input, GetParam().kind);
  if (GetParam().kind == slhost::InputKind::kDevice) {
    EXPECT_EQ(settings.route, GetParam().route);
    if (settings.route != slhost::DeviceRoute::kServer) {
      EXPECT_EQ(settings.device, GetParam().device);
    }
    EXPECT_EQ(settings.serverSource, GetParam().serverSource);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DeviceSettingTest,
    ::testing::Values(InputCase{nullptr, true, slhost::InputKind::kDevice, "default",
                                slhost::DeviceRoute::kServerOrAlsa},
                      InputCase{"", true, slhost::InputKind::kDevice, "default",
                                slhost::DeviceRoute::kServerOrAlsa},
                      InputCase{"server", true, slhost::InputKind::kDevice, "",
                                slhost::DeviceRoute::kServer},
                      InputCase{"server:mic.monitor", true, slhost::InputKind::kDevice, "",
                                slhost::DeviceRoute::kServer, "mic.monitor"},
                      InputCase{"server:", false, slhost::InputKind::kDevice, ""},
                      InputCase{"servers", false, slhost::InputKind::kDevice, ""},
                      InputCase{"device", true, slhost::InputKind::kDevice, "default"},
                      InputCase{"device:hw:1,0", true, slhost::InputKind::kDevice, "hw:1,0"},
                      InputCase{"ramp", true, slhost::InputKind::kRamp, ""},
                      InputCase{"device:", false, slhost::InputKind::kDevice, ""},
                      InputCase{"Device", false, slhost::InputKind::kDevice, ""},
                      InputCase{"devices", false, slhost::InputKind::kDevice, ""}),
    [](const auto& info) {
      if (info.param.value == nullptr) return std::string("unset");
      std::string name = std::string("value_") + info.param.value;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct Refusal {
  const char* device;
  const char* reason;
};

void PrintTo(const Refusal& each, std::ostream* out) { *out << each.device; }

class RefusalTest : public StandInTest, public ::testing::WithParamInterface<Refusal> {};

// The user sees one line with the device and ALSA's reason, and none of ALSA's own.
TEST_P(RefusalTest, RealizeFailsWithOneLine) {
  set("SLHOST_INPUT", std::string("device:") + GetParam().device);
  ASSERT_TRUE(makeEngine());
  ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
  ::testing::internal::CaptureStderr();
  const SLresult realized = (*recorder)->Realize(recorder, SL_BOOLEAN_FALSE);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(realized, SL_RESULT_CONTENT_UNSUPPORTED);
  EXPECT_EQ(stderrText, std::string("slhost: ") + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RefusalTest,
    ::testing::Values(
        Refusal{"slhost_absent",
                "cannot open capture device slhost_absent: No such file or directory"},
        Refusal{"slhost_mulaw",
                "capture device slhost_mulaw cannot give S16_LE samples: Invalid argument"},
        // Given up after 5 s; the open goes on by itself, and the process still exits at once.
        Refusal{"slhost_stuck",
                "cannot open capture device slhost_stuck: it does not answer (waited 5 s)"}),
    [](const auto& info) { return std::string(info.param.device); });

// An open given up on may still be inside libasound when the process exits; the process then
// ends without tearing libasound down under it, with its own status, and without waiting.
TEST(AlsaInputTest, ExitWithAnOpenLeftRunningKeepsItsStatus) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string reason;
    const bool opened = slhost::makeAlsaInput("slhost_stuck")->open(&reason);
    exit(opened ? 4 : 3);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
  }
  if (ended == 0) kill(child, SIGKILL);
  ASSERT_EQ(ended, child) << "the process waited for the open it left";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(AlsaInputTest, ReadsTheDeviceSamplesInOrder) {
  const auto input = slhost::makeAlsaInput("slhost_file");
  std::string reason;
  ASSERT_TRUE(input->open(&reason)) << reason;
  const size_t period = input->periodFrames();
  ASSERT_GT(period, 0u);
  input->start();
  std::vector<int16_t> samples(kDeviceSamples);
  for (size_t got = 0; got < samples.size();) {
    const size_t frames = std::min(period, samples.size() - got);
    ASSERT_EQ(input->read(samples.data() + got, frames), frames);
    got += frames;
  }
  EXPECT_EQ(samples, deviceSamples);
}

struct Buffers {
  std::vector<int16_t> first = std::vector<int16_t>(kDeviceSamples / 2, 0);
  std::vector<int16_t> second = std::vector<int16_t>(kDeviceSamples / 2, 0);
  std::mutex mutex;
  std::condition_variable changed;
  int filled = 0;

  static void callback(SLAndroidSimpleBufferQueueItf, void* context) {
    auto* self = static_cast<Buffers*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->filled;
    self->changed.notify_all();
  }
  bool waitForBoth(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return filled == 2; });
  }
};

// Buffers that end inside a device period: the rest of the period goes into the next buffer.
TEST_F(StandInTest, RecorderFillsBuffersFromTheDevice) {
  set("SLHOST_INPUT", "device:slhost_file");
  Buffers buffers;
  makeRecorder(Buffers::callback, &buffers);
  const SLuint32 bytes = kDeviceSamples;  // half the samples, two bytes each
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.first.data(), bytes), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.second.data(), bytes), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  ASSERT_TRUE(buffers.waitForBoth());
  destroyRecorder();

  std::vector<int16_t> recorded = buffers.first;
  recorded.insert(recorded.end(), buffers.second.begin(), buffers.second.end());
  EXPECT_EQ(recorded, deviceSamples);
}

// What the device itself lost is an overrun to the program, as a phone's record thread tells its
// device's: the event comes while buffers are still queued (the overrun is 16000 samples in, in
// the second buffer), where a full track alone would raise none.
TEST_F(StandInTest, DeviceOverrunIsToldAsAnEvent) {
  set("SLHOST_INPUT", "device:slhost_xrun");
  Buffers buffers;
  makeRecorder(Buffers::callback, &buffers);
  struct Events {
    Buffers* buffers;
    std::atomic<int> whileQueued{0};
  } events{&buffers};
  ASSERT_EQ((*record)->RegisterCallback(
                record,
                [](SLRecordItf, void* context, SLuint32 event) {
                  auto* self = static_cast<Events*>(context);
                  std::lock_guard<std::mutex> lock(self->buffers->mutex);
                  if ((event & SL_RECORDEVENT_HEADSTALLED) != 0 && self->buffers->filled < 2) {
                    ++self->whileQueued;
                  }
                },
                &events),
            SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetCallbackEventsMask(record, SL_RECORDEVENT_HEADSTALLED),
            SL_RESULT_SUCCESS);
  const SLuint32 bytes = kDeviceSamples;
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.first.data(), bytes), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.second.data(), bytes), SL_RESULT_SUCCESS);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  ASSERT_TRUE(buffers.waitForBoth());
  destroyRecorder();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events.whileQueued.load(), 1);
}

// One buffer queued again from its own callback, as the program does, that ends inside a device
// period: what is left of the period waits for the buffer, even where the ring holds less than
// two periods.
TEST_F(StandInTest, RequeuedBufferTakesTheRestOfThePeriod) {
  set("SLHOST_INPUT", "device:slhost_fail");  // a counter for 16000 samples, then an error
  set("SLHOST_RING_MS", "250");
  struct Requeued {
    std::vector<int16_t> buffer = std::vector<int16_t>(1000);
    std::vector<int16_t> recorded;
    std::atomic<int> filled{0};
    static void callback(SLAndroidSimpleBufferQueueItf queue, void* context) {
      auto* self = static_cast<Requeued*>(context);
      self->recorded.insert(self->recorded.end(), self->buffer.begin(), self->buffer.end());
      ++self->filled;
      (*queue)->Enqueue(queue, self->buffer.data(), SLuint32(self->buffer.size() * 2));
    }
  } requeued;
  makeRecorder(Requeued::callback, &requeued);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ((*queue)->Enqueue(queue, requeued.buffer.data(), 2000), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  for (int i = 0; i < 1000 && requeued.filled < 16; ++i) usleep(10000);
  destroyRecorder();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(requeued.filled.load(), 16);
  std::vector<int16_t> expected(16000);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int16_t>(i);
  EXPECT_EQ(requeued.recorded, expected);
}

// A device keeps delivering what its own buffer held while the callback ran; what a phone's
// platform buffer could not have held meanwhile is dropped, the oldest first, and counted.
struct HeldCallbackCase {
  const char* name;
  const char* ringMs;
  long gap;  // about, in samples
};

void PrintTo(const HeldCallbackCase& each, std::ostream* out) { *out << each.name; }

class HeldCallbackTest : public StandInTest,
                         public ::testing::WithParamInterface<HeldCallbackCase> {};

TEST_P(HeldCallbackTest, LosesWhatAPhoneWould) {
  set("SLHOST_INPUT", "device:slhost_fail");  // a counter for 16000 samples, then an error
  set("SLHOST_RING_MS", GetParam().ringMs);
  struct Held {
    std::vector<int16_t> first = std::vector<int16_t>(3200);  // one device period
    std::vector<int16_t> second = std::vector<int16_t>(8000);
    std::atomic<int> filled{0};
    SLRecordItf record = nullptr;
    static void callback(SLAndroidSimpleBufferQueueItf queue, void* context) {
      auto* self = static_cast<Held*>(context);
      // Nothing is queued after the second: stop, or what comes next would be lost too.
      if (++self->filled > 1) {
        (*self->record)->SetRecordState(self->record, SL_RECORDSTATE_STOPPED);
        return;
      }
      usleep(400000);
      (*queue)->Enqueue(queue, self->second.data(), SLuint32(self->second.size() * 2));
    }
  } held;
  makeRecorder(Held::callback, &held);
  held.record = record;
  ASSERT_EQ((*queue)->Enqueue(queue, held.first.data(), 6400), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  for (int i = 0; i < 1000 && held.filled < 2; ++i) usleep(10000);
  ASSERT_EQ(held.filled.load(), 2);
  ::testing::internal::CaptureStderr();
  destroyRecorder();
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 3200; ++i) ASSERT_EQ(held.first[i], int16_t(i));
  // The phone's track keeps the first 60 ms that came during the hold, then the gap.
  const int track = GetParam().gap == 0 ? 8000 : 960;
  for (int i = 0; i < track; ++i) ASSERT_EQ(held.second[i], int16_t(3200 + i)) << i;
  if (GetParam().gap == 0) {
    EXPECT_EQ(said, "");
    return;
  }
  const long gap = long(uint16_t(held.second[track])) - 3200 - track;
  for (int i = track; i < 8000; ++i) {
    ASSERT_EQ(uint16_t(held.second[i]), uint16_t(held.second[track] + i - track)) << i;
  }
  // 400 ms held, 200 ms kept: 200 ms of audio, within 30 ms.
  EXPECT_GT(gap, GetParam().gap - 480);
  EXPECT_LT(gap, GetParam().gap + 480);
  char line[128];
  std::snprintf(line, sizeof line, "slhost: audio was lost: %ld samples (%.3f s)\n", gap,
                gap / 16000.0);
  EXPECT_EQ(said, line);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldCallbackTest,
                         ::testing::Values(HeldCallbackCase{"PhoneBuffer", "200", 3200},
                                           HeldCallbackCase{"InputsOwnBuffer", "input", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a device error the recorder completes no further buffer, and Destroy still returns.
TEST_F(StandInTest, RecorderDeliversNothingAfterADeviceError) {
  set("SLHOST_INPUT", "device:slhost_fail");
  Buffers buffers;
  makeRecorder(Buffers::callback, &buffers);
  ::testing::internal::CaptureStderr();
  // The device fails after 16000 samples: the first buffer fills, the second cannot.
  const SLuint32 bytes = kDeviceSamples;
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.first.data(), bytes), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->Enqueue(queue, buffers.second.data(), bytes), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  EXPECT_FALSE(buffers.waitForBoth(std::chrono::milliseconds(500)));
  destroyRecorder();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(buffers.mutex);
  EXPECT_EQ(buffers.filled, 1);
  EXPECT_EQ(stderrText, "slhost: capture device slhost_fail failed: Input/output error\n");
}

// Needs a sound server behind "default" that delivers in real time.
TEST(LiveServerTest, InterruptWakesABlockedRead) {
  const auto input = slhost::makeAlsaInput("default");
  std::string reason;
  ASSERT_TRUE(input->open(&reason)) << reason;
  input->start();
  // Ten seconds of audio: the read would block that long.
  const InterruptedRead read =
      interruptBlockedRead(*input, 10 * slhost::kSampleRate, std::chrono::milliseconds(1500));
  EXPECT_LT(read.got, read.wanted);
  std::printf("read returned %.1f ms after interrupt(), with %zu samples\n", read.returnedMs,
              read.got);
  // A later read returns at once too.
  std::vector<int16_t> samples(read.wanted);
  EXPECT_EQ(input->read(samples.data(), samples.size()), 0u);
}

// Reads `count` samples in the input's own periods; stops early when a read comes back short.
std::vector<int16_t> readPeriods(slhost::Input& input, size_t count) {
  std::vector<int16_t> samples(count);
  size_t got = 0;
  while (got < count) {
    const size_t frames = std::min(input.periodFrames(), count - got);
    const size_t read = input.read(samples.data() + got, frames);
    got += read;
    if (read < frames) break;
  }
  samples.resize(got);
  return samples;
}

std::vector<int16_t> counter(size_t count) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i);
  return samples;
}

std::unique_ptr<slhost::Input> openDevice(const char* device) {
  auto input = slhost::makeAlsaInput(device);
  std::string reason;
  EXPECT_TRUE(input->open(&reason)) << reason;
  input->start();
  return input;
}

// Reading goes on after an overrun, quietly; the input counts at least the buffer that the
// recovery dropped as lost, for the recorder to report.
TEST(FakeDeviceTest, RecoversFromAnOverrunAndCountsItsLoss) {
  auto input = openDevice("slhost_xrun");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readPeriods(*input, 32000), counter(32000));
  EXPECT_GE(input->framesLost(), 3200u);
  input.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FakeDeviceTest, NothingIsCountedLostWithoutAnOverrun) {
  auto input = openDevice("slhost_fail");
  ::testing::internal::CaptureStderr();
  readPeriods(*input, 16000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(input->framesLost(), 0u);
}

// A device error ends the input: one line at once, and no sample after it.
TEST(FakeDeviceTest, ErrorEndsTheInput) {
  auto input = openDevice("slhost_fail");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readPeriods(*input, 32000), counter(16000));
  std::vector<int16_t> more(100);
  EXPECT_EQ(input->read(more.data(), more.size()), 0u);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText, "slhost: capture device slhost_fail failed: Input/output error\n");
}

// A device that overruns again right after each recovery is taken as gone, not retried for ever.
TEST(FakeDeviceTest, EndlessOverrunsEndTheInput) {
  auto input = openDevice("slhost_xruns");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readPeriods(*input, 32000), counter(16000));
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText,
            "slhost: capture device slhost_xruns failed: overruns again after each recovery\n");
}

// A device with nothing to give blocks the read until interrupt(), which may come from any
// thread, before or during the read.
TEST(FakeDeviceTest, InterruptWakesABlockedRead) {
  auto input = openDevice("slhost_silent");
  std::vector<int16_t> samples(1600);
  size_t got = samples.size();
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    got = input->read(samples.data(), samples.size());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned) << "read returned with nothing to read";
  input->interrupt();
  reader.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(input->read(samples.data(), samples.size()), 0u);
}

}  // namespace
