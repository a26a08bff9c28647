// The recorder's buffer queue and capture thread.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_ring.h"
#include "stand_in.h"

namespace {

using std::chrono::milliseconds;

// The bytes of address space this process has mapped.
rlim_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Threads that ended earlier in this process leave their stacks in the C library's cache, where
// a new thread finds one without asking for address space. These take every cached stack (the
// cache keeps at most 40 MiB of them) until they are destroyed.
class CachedStacksInUse {
 public:
  CachedStacksInUse() {
    for (int i = 0; i < 8; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return release_; });
      });
    }
  }
  ~CachedStacksInUse() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<std::thread> threads_;
};

// Counts filled buffers reported through the callback, and runs `onBuffer` in it.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::function<void(SLAndroidSimpleBufferQueueItf)> onBuffer;

  bool waitFor(int wanted, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return count >= wanted; });
  }
  int seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }

  static void callback(SLAndroidSimpleBufferQueueItf queue, void* context) {
    auto* self = static_cast<Deliveries*>(context);
    if (self->onBuffer) self->onBuffer(queue);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->changed.notify_all();
  }
};

// Where the samples stop counting up by one from `first`, or -1 if they never do.
long firstBreak(const std::vector<int16_t>& samples, uint16_t first) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (static_cast<uint16_t>(samples[i]) != static_cast<uint16_t>(first + i)) return long(i);
  }
  return -1;
}

class RecorderTest : public StandInTest {
 protected:
  void start() { ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), 0u); }
  SLresult enqueue(std::vector<int16_t>& buffer) {
    return (*queue)->Enqueue(queue, buffer.data(), SLuint32(buffer.size() * sizeof(int16_t)));
  }

  // The one line the recorder's Destroy says about a loss: exactly the gap in the ramp.
  void expectLossReportedAtDestroy(const std::vector<int16_t>& samples, uint16_t first,
                                   long gapAt) {
    ::testing::internal::CaptureStderr();
    destroyRecorder();
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (gapAt < 0) {
      EXPECT_EQ(said, "");
      return;
    }
    const unsigned gap = uint16_t(uint16_t(samples[gapAt]) - uint16_t(first + gapAt));
    char line[128];
    std::snprintf(line, sizeof line, "slhost: audio was lost: %u samples (%.3f s)\n", gap,
                  gap / 16000.0);
    EXPECT_EQ(said, line);
  }

  Deliveries deliveries;
};

TEST_F(RecorderTest, InjectedRefusalsHitOnlyTheirCall) {
  set("SLHOST_FAIL", "enqueue:2");
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> buffer(16);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
}

// Out of address space, realising fails with a result instead of ending the process.
TEST_F(RecorderTest, RealizeWithoutMemoryForTheCaptureThreadFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer needs address space of its own at any moment";
#endif
  ASSERT_TRUE(makeEngine());
  ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
  const CachedStacksInUse stacks;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // Room for small allocations, none for a thread's stack.
  const rlimit tight = {addressSpaceInUse() + (2 << 20), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  void* probe = mmap(nullptr, 8 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe != MAP_FAILED) {
    munmap(probe, 8 << 20);
    setrlimit(RLIMIT_AS, &saved);
    GTEST_SKIP() << "the address-space limit is not enforced here (an emulator)";
  }
  ::testing::internal::CaptureStderr();
  const SLresult result = (*recorder)->Realize(recorder, SL_BOOLEAN_FALSE);
  const std::string said = ::testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_TRUE(result == SL_RESULT_RESOURCE_ERROR || result == SL_RESULT_MEMORY_FAILURE) << result;
  EXPECT_NE(said, "");
}

TEST_F(RecorderTest, InjectedStartRefusalLeavesTheRecorderStopped) {
  set("SLHOST_FAIL", "start");
  makeRecorder(Deliveries::callback, &deliveries);
  EXPECT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_RESOURCE_ERROR);
  SLuint32 state = 0;
  ASSERT_EQ((*record)->GetRecordState(record, &state), SL_RESULT_SUCCESS);
  EXPECT_EQ(state, SL_RECORDSTATE_STOPPED);
  EXPECT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED), SL_RESULT_SUCCESS);
}

// A platform's refused start says success and then delivers nothing, ever.
TEST_F(RecorderTest, RefusedStartSaysSuccessAndDeliversNothing) {
  set("SLHOST_FAIL", "silent-start");
  set("SLHOST_SPEED", "100");
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> buffer(160);
  ASSERT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_RECORDING), SL_RESULT_SUCCESS);
  SLuint32 state = 0;
  ASSERT_EQ((*record)->GetRecordState(record, &state), SL_RESULT_SUCCESS);
  EXPECT_EQ(state, SL_RECORDSTATE_RECORDING);
  EXPECT_FALSE(deliveries.waitFor(1, milliseconds(300)));  // 30 s of audio at speed 100
}

// The record interface has the standard's whole table; what is not modelled says so.
TEST_F(RecorderTest, RecordInterfaceHasEveryMethod) {
  makeRecorder(Deliveries::callback, &deliveries);
  SLuint32 mask = 1;
  EXPECT_EQ((*record)->GetCallbackEventsMask(record, &mask), SL_RESULT_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ((*record)->SetCallbackEventsMask(record, SL_RECORDEVENT_HEADSTALLED),
            SL_RESULT_SUCCESS);
  EXPECT_EQ((*record)->GetCallbackEventsMask(record, &mask), SL_RESULT_SUCCESS);
  EXPECT_EQ(mask, SL_RECORDEVENT_HEADSTALLED);
  SLmillisecond position = 1;
  EXPECT_EQ((*record)->GetPosition(record, &position), SL_RESULT_SUCCESS);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ((*record)->SetDurationLimit(record, 1000), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*record)->SetMarkerPosition(record, 1000), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*record)->ClearMarkerPosition(record), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*record)->GetMarkerPosition(record, &position), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*record)->SetPositionUpdatePeriod(record, 1000), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*record)->GetPositionUpdatePeriod(record, &position), SL_RESULT_FEATURE_UNSUPPORTED);
}

// The events of one recording, in the order the capture thread gave them.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  static void onRecordEvent(SLRecordItf, void* context, SLuint32 event) {
    static_cast<Events*>(context)->add(event == SL_RECORDEVENT_HEADSTALLED ? "stalled" : "other");
  }
};

// An overrun is told once, after the buffer-queue callback during which it happened, and only
// when the mask asks for it.
struct OverrunCase {
  const char* name;
  SLuint32 mask;
  milliseconds hold;  // the first callback's
  std::vector<std::string> expected;
};

void PrintTo(const OverrunCase& each, std::ostream* out) { *out << each.name; }

class OverrunTest : public RecorderTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(OverrunTest, HeadStalledOncePerOverrunAfterTheCallback) {
  // Real time: after the overrun the ring is full, and each buffer of 100 ms makes room for
  // as much before more is lost, even on a slow machine.
  set("SLHOST_SPEED", "1");
  request.queue.numBuffers = 1;
  Events events;
  std::vector<int16_t> buffer(1600);
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf q) {
    const int number = deliveries.seen() + 1;
    events.add("buffer " + std::to_string(number));
    if (number == 1) usleep(useconds_t(GetParam().hold.count() * 1000));
    if (number == 3) {
      (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
      return;
    }
    (*q)->Enqueue(q, buffer.data(), SLuint32(buffer.size() * sizeof(int16_t)));
  };
  makeRecorder(Deliveries::callback, &deliveries);
  ASSERT_EQ((*record)->RegisterCallback(record, Events::onRecordEvent, &events), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetCallbackEventsMask(record, GetParam().mask), SL_RESULT_SUCCESS);
  ASSERT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(3));
  ::testing::internal::CaptureStderr();
  destroyRecorder();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events.all(), GetParam().expected);
  EXPECT_EQ(said.empty(), GetParam().hold < milliseconds(200)) << said;
}

const std::vector<std::string> kStalledAfterTheFirst = {"buffer 1", "stalled", "buffer 2",
                                                        "buffer 3"};
const std::vector<std::string> kBuffersOnly = {"buffer 1", "buffer 2", "buffer 3"};

INSTANTIATE_TEST_SUITE_P(Overruns, OverrunTest,
                         ::testing::Values(OverrunCase{"LongHold", SL_RECORDEVENT_HEADSTALLED,
                                                       milliseconds(600), kStalledAfterTheFirst},
                                           OverrunCase{"LongHoldOtherEvents",
                                                       SL_RECORDEVENT_HEADATNEWPOS,
                                                       milliseconds(600), kBuffersOnly},
                                           OverrunCase{"ShortHold", SL_RECORDEVENT_HEADSTALLED,
                                                       milliseconds(20), kBuffersOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, QueueHoldsAtMostTheDeclaredNumberOfBuffers) {
  request.queue.numBuffers = 2;
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> buffer(16);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_BUFFER_INSUFFICIENT);
  SLAndroidSimpleBufferQueueState state = {};
  ASSERT_EQ((*queue)->GetState(queue, &state), SL_RESULT_SUCCESS);
  EXPECT_EQ(state.count, 2u);

  ASSERT_EQ((*queue)->Clear(queue), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->GetState(queue, &state), SL_RESULT_SUCCESS);
  EXPECT_EQ(state.count, 0u);
  EXPECT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);

  // Only whole 16-bit samples.
  EXPECT_EQ((*queue)->Enqueue(queue, nullptr, 32), SL_RESULT_PARAMETER_INVALID);
  EXPECT_EQ((*queue)->Enqueue(queue, buffer.data(), 0), SL_RESULT_PARAMETER_INVALID);
  EXPECT_EQ((*queue)->Enqueue(queue, buffer.data(), 31), SL_RESULT_PARAMETER_INVALID);
}

TEST_F(RecorderTest, ClearedBuffersAreNeverFilled) {
  set("SLHOST_SPEED", "0");
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> cleared(1600, -1), kept(1600, -1);
  ASSERT_EQ(enqueue(cleared), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->Clear(queue), SL_RESULT_SUCCESS);
  start();
  ASSERT_EQ(enqueue(kept), SL_RESULT_SUCCESS);
  ASSERT_TRUE(deliveries.waitFor(1));
  EXPECT_FALSE(deliveries.waitFor(2, milliseconds(100)));
  EXPECT_EQ(cleared, std::vector<int16_t>(1600, -1));
  EXPECT_EQ(firstBreak(kept, 0), -1);
}

TEST_F(RecorderTest, RampRunsOnAcrossBuffersAndWraps) {
  set("SLHOST_SPEED", "0");
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> first(40000), second(40000);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  ASSERT_EQ(enqueue(second), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(2));
  EXPECT_EQ(firstBreak(first, 0), -1);
  EXPECT_EQ(firstBreak(second, 40000), -1);  // 65535 then 0 inside
}

TEST_F(RecorderTest, CallbackRunsOutsideTheStandInsLocks) {
  set("SLHOST_SPEED", "0");
  std::vector<int16_t> buffer(320);
  SLresult inCallback = SL_RESULT_SUCCESS;
  // Each of these would deadlock if the capture thread held its lock around the callback.
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf q) {
    SLAndroidSimpleBufferQueueState state;
    SLuint32 recordState;
    inCallback |= (*q)->GetState(q, &state);
    inCallback |= (*record)->GetRecordState(record, &recordState);
    inCallback |= (*q)->Enqueue(q, buffer.data(), SLuint32(buffer.size() * 2));
  };
  makeRecorder(Deliveries::callback, &deliveries);
  ASSERT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  start();
  EXPECT_TRUE(deliveries.waitFor(20));
  destroyRecorder();
  EXPECT_EQ(inCallback, SL_RESULT_SUCCESS);
}

TEST_F(RecorderTest, DestroyReturnsOnlyAfterTheRunningCallback) {
  set("SLHOST_SPEED", "0");
  std::atomic<bool> started{false}, finished{false};
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf) {
    started = true;
    usleep(300000);
    finished = true;
  };
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> first(320), second(320);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  ASSERT_EQ(enqueue(second), SL_RESULT_SUCCESS);
  start();
  while (!started) usleep(1000);
  destroyRecorder();
  EXPECT_TRUE(finished);
  // The second buffer was queued, but no callback may come once Destroy has returned.
  const int seen = deliveries.seen();
  usleep(100000);
  EXPECT_EQ(deliveries.seen(), seen);
  EXPECT_EQ(seen, 1);
}

// The platform's rules about a stop and a start, which the program relies on.

TEST_F(RecorderTest, NothingHeardAfterAStopIsKept) {
  set("SLHOST_SPEED", "1");
  makeRecorder(Deliveries::callback, &deliveries);
  start();
  usleep(50000);  // the capture thread is reading a period, with no buffer queued
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED), SL_RESULT_SUCCESS);
  std::vector<int16_t> buffer(320, -1);
  ASSERT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  EXPECT_FALSE(deliveries.waitFor(1, milliseconds(300)));
  EXPECT_EQ(buffer, std::vector<int16_t>(320, -1));
  destroyRecorder();
  EXPECT_EQ(buffer, std::vector<int16_t>(320, -1));
}

// A start after a stop begins afresh: what the device held at the stop is gone, and the time
// spent stopped is not audio that came due.
TEST_F(RecorderTest, AStartAfterAStopHearsNothingFromBefore) {
  set("SLHOST_SPEED", "1");
  request.queue.numBuffers = 1;
  // The callback queues nothing; after the second buffer it stops the device for good.
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf) {
    if (deliveries.seen() == 1) (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
  };
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> first(1600), next(1600);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(1));
  usleep(100000);  // about 1600 samples wait in the ring
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED), SL_RESULT_SUCCESS);
  usleep(600000);  // longer than the ring holds
  start();
  ASSERT_EQ(enqueue(next), SL_RESULT_SUCCESS);
  ASSERT_TRUE(deliveries.waitFor(2));

  EXPECT_EQ(firstBreak(first, 0), -1);
  EXPECT_GT(uint16_t(next[0]), 1600) << "the ring's audio from before the stop was delivered";
  EXPECT_EQ(firstBreak(next, uint16_t(next[0])), -1);
  expectLossReportedAtDestroy(next, uint16_t(next[0]), -1);
}

// Buffers completed by one read each get their callback.
TEST_F(RecorderTest, EachFilledBufferGetsACallback) {
  set("SLHOST_SPEED", "1");
  request.queue.numBuffers = 4;
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<std::vector<int16_t>> buffers(4, std::vector<int16_t>(80));
  for (auto& buffer : buffers) ASSERT_EQ(enqueue(buffer), SL_RESULT_SUCCESS);
  start();
  EXPECT_TRUE(deliveries.waitFor(4, milliseconds(2000))) << deliveries.seen() << " callbacks";
  SLAndroidSimpleBufferQueueState state = {};
  ASSERT_EQ((*queue)->GetState(queue, &state), SL_RESULT_SUCCESS);
  EXPECT_EQ(state.count, 0u);
  EXPECT_EQ(state.index, 4u);
  EXPECT_EQ(deliveries.seen(), 4);
  for (size_t i = 0; i < buffers.size(); ++i)
    EXPECT_EQ(firstBreak(buffers[i], uint16_t(80 * i)), -1);
}

// While no buffer is queued, input waits in the platform's buffer (the ring), which keeps the
// newest: what overflows it pushes out the oldest, as on a phone, so the next buffer starts
// with the gap and runs on unbroken. The next buffer is short (300 ms) and the shortest ring
// 100 ms, so that a loaded machine's stall while it fills cannot make a second gap.
struct PauseCase {
  const char* name;
  const char* speed;
  const char* ringMs;  // SLHOST_RING_MS, real time; empty: the default 200 ms
  milliseconds pause;  // with no buffer queued
  bool loses;
};

void PrintTo(const PauseCase& each, std::ostream* out) { *out << each.name; }

class PauseTest : public RecorderTest, public ::testing::WithParamInterface<PauseCase> {
 protected:
  void expectGapAtTheStartOrNone(const std::vector<int16_t>& next) {
    if (!GetParam().loses) {
      EXPECT_EQ(firstBreak(next, 1600), -1);
      expectLossReportedAtDestroy(next, 1600, -1);
      return;
    }
    EXPECT_EQ(firstBreak(next, 1600), 0);
    EXPECT_EQ(firstBreak(next, uint16_t(next[0])), -1) << "more than one gap";
    expectLossReportedAtDestroy(next, 1600, 0);
  }
};

TEST_P(PauseTest, InputWithNoBufferQueuedWaitsInTheRing) {
  set("SLHOST_SPEED", GetParam().speed);
  if (*GetParam().ringMs != '\0') set("SLHOST_RING_MS", GetParam().ringMs);
  request.queue.numBuffers = 1;
  // The callback queues nothing, and stops the device after the second buffer: what it hears
  // later is lost as well, and the loss line would count it.
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf) {
    if (deliveries.seen() == 1) (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
  };
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<int16_t> first(1600), next(4800);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(1));
  usleep(useconds_t(GetParam().pause.count() * 1000));
  ASSERT_EQ(enqueue(next), SL_RESULT_SUCCESS);
  ASSERT_TRUE(deliveries.waitFor(2));

  EXPECT_EQ(firstBreak(first, 0), -1);
  expectGapAtTheStartOrNone(next);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PauseTest,
    ::testing::Values(
        // 50 ms fits in the platform's 200 ms, with room for a slow machine.
        PauseCase{"ShorterThanTheRing", "1", "", milliseconds(50), false},
        // 1.5 s at speed 2: the ring of 200 ms real time keeps the newest 400 ms of audio.
        PauseCase{"LongerThanTheRing", "2", "", milliseconds(1500), true},
        // Unpaced, input is read only into a queued buffer: nothing is lost.
        PauseCase{"Unpaced", "0", "", milliseconds(300), false},
        // A longer ring set: 1.5 s still overflows 500 ms.
        PauseCase{"LongerThanASetRing", "2", "500", milliseconds(1500), true},
        // Without the phone model the ramp keeps up to a minute of audio.
        PauseCase{"InputsOwnBuffer", "2", "input", milliseconds(1500), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A callback that takes long to return is the same: what is heard meanwhile waits in the ring,
// and what a phone's buffer cannot hold is lost at the start of the next buffer.
class SlowCallbackTest : public PauseTest {};

TEST_P(SlowCallbackTest, InputHeardDuringTheCallbackWaitsInTheRing) {
  set("SLHOST_SPEED", GetParam().speed);
  if (*GetParam().ringMs != '\0') set("SLHOST_RING_MS", GetParam().ringMs);
  request.queue.numBuffers = 1;
  std::vector<int16_t> first(1600), next(4800);
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf q) {
    if (deliveries.seen() > 0) {
      // Nothing is queued after this buffer: stop, or what comes next would be lost too.
      (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
      return;
    }
    usleep(useconds_t(GetParam().pause.count() * 1000));
    (*q)->Enqueue(q, next.data(), SLuint32(next.size() * sizeof(int16_t)));
  };
  makeRecorder(Deliveries::callback, &deliveries);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(2));

  EXPECT_EQ(firstBreak(first, 0), -1);
  expectGapAtTheStartOrNone(next);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SlowCallbackTest,
    ::testing::Values(PauseCase{"ShorterThanTheRing", "1", "", milliseconds(50), false},
                      PauseCase{"LongerThanTheRing", "2", "", milliseconds(1500), true},
                      PauseCase{"LongerThanAShortRing", "1", "100", milliseconds(400), true},
                      PauseCase{"Unpaced", "0", "", milliseconds(300), false}),
    [](const auto& info) { return std::string(info.param.name); });
