// The sound server's input without a server (the refusal, the fallback to ALSA), where libasound
// gets loaded, and the FIFO that holds drained samples. LiveServerTest needs a running sound
// server (tests/real_input/run.sh provides one), so ctest leaves it out.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "inputs/input.h"
#include "inputs/pulse_input.h"
#include "interrupted_read.h"
#include "libraries/pulse_library.h"
#include "stand_in.h"
#include "support/settings.h"

namespace {

bool mapped(const char* library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

bool alsaMapped() { return mapped("libasound.so"); }
bool pulseMapped() { return mapped("libpulse.so"); }

// A PULSE_SERVER with nobody behind it.
class NoServerTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    set("PULSE_SERVER", "unix:" + ::testing::TempDir() + "/slhost-no-server/native");
    std::string reason;
    if (slhost::pulseLibrary(&reason) == nullptr) GTEST_SKIP() << reason;
  }
  void TearDown() override {
    StandInTest::TearDown();
    unsetenv("PULSE_SERVER");
  }
};

TEST_F(NoServerTest, ServerInputFailsRealizeWithOneLine) {
  set("SLHOST_INPUT", "server");
  ASSERT_TRUE(makeEngine());
  ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((*recorder)->Realize(recorder, SL_BOOLEAN_FALSE), SL_RESULT_CONTENT_UNSUPPORTED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "slhost: cannot connect to the sound server: Connection refused\n");
}

TEST_F(NoServerTest, ServerInputSaysNoServerAnswered) {
  const auto input = slhost::makeServerInput("");
  std::string reason;
  EXPECT_FALSE(input->open(&reason));
  EXPECT_FALSE(input->serverAnswered());
  EXPECT_EQ(reason, "cannot connect to the sound server: Connection refused");
}

// The default input with no server is the ALSA device the settings name, here a file played
// through ALSA's file plugin.
TEST_F(NoServerTest, DefaultFallsBackToTheAlsaDevice) {
  const std::string home = ::testing::TempDir() + "/slhost-fallback";
  std::filesystem::create_directories(home);
  std::vector<int16_t> played(3200 * 3);
  std::iota(played.begin(), played.end(), int16_t(-4800));
  std::ofstream(home + "/device.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(played.data()), played.size() * sizeof(int16_t));
  std::ofstream(home + "/.asoundrc") << "pcm.slhost_fallback {\n  type file\n  slave.pcm \"null\"\n"
                                        "  file \"/dev/null\"\n  infile \""
                                     << home << "/device.raw\"\n  format \"raw\"\n}\n";
  // ALSA reads ~/.asoundrc once per process; its PulseAudio hook leaves files in these.
  set("HOME", home);
  set("XDG_RUNTIME_DIR", home);

  slhost::Settings settings;
  settings.input = slhost::InputKind::kDevice;
  settings.route = slhost::DeviceRoute::kServerOrAlsa;
  settings.device = "slhost_fallback";
  const auto input = slhost::makeDeviceInput(settings);
  std::string reason;
  ASSERT_TRUE(input->open(&reason)) << reason;
  input->start();
  std::vector<int16_t> got(played.size());
  for (size_t at = 0; at < got.size(); at += input->periodFrames()) {
    ASSERT_EQ(input->read(got.data() + at, input->periodFrames()), input->periodFrames());
  }
  std::filesystem::remove_all(home);
  EXPECT_EQ(got, played);
}

// A server that takes the connection and never answers (stopped, or a socket that only
// listens): the input gives up after a few seconds and says so, and the default input does not
// fall back to ALSA, which would only reach the same server.
class SilentServerTest : public NoServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    NoServerTest::SetUp();
    if (IsSkipped()) return;
    path = ::testing::TempDir() + "/slhost-silent-" + std::to_string(getpid());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    set("PULSE_SERVER", "unix:" + path);
  }
  void TearDown() override {
    NoServerTest::TearDown();
    if (listener >= 0) close(listener);
    unlink(path.c_str());
  }
  std::string path;
  int listener = -1;
};

TEST_P(SilentServerTest, GivesUpAndSaysTheServerDoesNotAnswer) {
  slhost::Settings settings;
  settings.input = slhost::InputKind::kDevice;
  settings.route = GetParam() ? slhost::DeviceRoute::kServerOrAlsa : slhost::DeviceRoute::kServer;
  const auto input = slhost::makeDeviceInput(settings);
  std::string reason;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(input->open(&reason));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(reason, "cannot connect to the sound server: it does not answer (waited 5 s)");
  EXPECT_GE(took.count(), 4.9);
  EXPECT_LT(took.count(), 15);
  EXPECT_FALSE(alsaMapped()) << "the default input fell back to ALSA";
}

INSTANTIATE_TEST_SUITE_P(Inputs, SilentServerTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "Default" : "ServerOnly");
                         });

// Each test runs in a process of its own under ctest, so nothing has loaded ALSA before.
TEST(LibraryTest, EachLibraryIsLoadedOnlyWhenItsInputIsOpened) {
  ASSERT_FALSE(alsaMapped()) << "libasound is mapped before any input exists";
  ASSERT_FALSE(pulseMapped()) << "libpulse is mapped before any input exists";
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  {
    const auto server = slhost::makeServerInput("");
    std::string reason;
    server->open(&reason);
  }
  unsetenv("PULSE_SERVER");
  EXPECT_FALSE(alsaMapped()) << "the server input loaded libasound";
  std::string reason;
  if (slhost::pulseLibrary(&reason) != nullptr) {
    EXPECT_TRUE(pulseMapped()) << "the server input did not load libpulse";
  }
  const auto alsa = slhost::makeAlsaInput("null");
  alsa->open(&reason);
  EXPECT_TRUE(alsaMapped()) << "opening an ALSA device did not load libasound";
}

// The live tests need a server: tests/real_input/run.sh starts one.
std::unique_ptr<slhost::Input> openServer() {
  auto input = slhost::makeServerInput("");
  std::string reason;
  EXPECT_TRUE(input->open(&reason)) << reason;
  return input;
}

// A stop ends the wait at once; what the server had sent by then is still given out, and no read
// waits again.
TEST(LiveServerTest, InterruptWakesABlockedRead) {
  const auto input = openServer();
  input->start();
  const InterruptedRead read =
      interruptBlockedRead(*input, 5 * slhost::kSampleRate, std::chrono::milliseconds(500));
  EXPECT_LT(read.got, read.wanted);
  EXPECT_LT(read.returnedMs, 100.0);
  std::printf("read returned %.1f ms after interrupt(), with %zu samples\n", read.returnedMs,
              read.got);
  std::vector<int16_t> samples(read.wanted);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_LT(input->read(samples.data(), samples.size()), samples.size());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

// The reader says it takes a whole buffer: the first read sleeps until all of it is due, and the
// rest of the buffer is then served at once.
TEST(LiveServerTest, ReadsOfAWholeBufferWaitOnce) {
  const auto input = openServer();
  input->start();
  const size_t period = input->periodFrames();
  ASSERT_GT(period, 0u);
  std::vector<int16_t> samples(period);
  const auto start = std::chrono::steady_clock::now();
  input->willRead(5 * period);
  ASSERT_EQ(input->read(samples.data(), period), period);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited.count(), 5.0 * period / slhost::kSampleRate);
  int atOnce = 0;
  for (int i = 1; i < 5; ++i) {
    const auto before = std::chrono::steady_clock::now();
    input->willRead((5 - i) * period);
    ASSERT_EQ(input->read(samples.data(), period), period);
    atOnce += std::chrono::steady_clock::now() - before < std::chrono::milliseconds(5);
  }
  EXPECT_EQ(atOnce, 4);
  EXPECT_EQ(input->framesLost(), 0u);
}

}  // namespace
