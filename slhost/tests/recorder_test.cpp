// The recorder's buffer queue and capture thread.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Where the samples from `from` on stop counting up by one from `first` at index 0, or -1 if
// they never do.
long firstBreak(const std::vector<int16_t>& samples, uint16_t first, size_t from = 0) {
  for (size_t i = from; i < samples.size(); ++i) {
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
  // The queued buffer is this test's: the recorder goes before it does.
  destroyRecorder();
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

// The platform's buffer in Android's two stages, at speed 1: a callback that holds the thread
// past the track (60 ms at every period) finds it full, told as HEADSTALLED after the callback,
// with nothing lost; audio is lost only past the record thread's ring of 7 hardware periods
// behind it (200, 130 and 95 ms in all at 20, 10 and 5 ms), and then the oldest behind the
// track goes, so the next buffer runs on unbroken for the track's 960 samples and then skips.
// Each release that finds the track full again tells it again.
struct HoldCase {
  const char* name;
  const char* periodMs;  // SLHOST_PERIOD_MS; empty: the default 20 ms
  const char* ringMs;    // SLHOST_RING_MS; empty: from the period
  SLuint32 mask;
  int holdMs;  // the first callback's
  bool told;   // HEADSTALLED between the two buffers: then more than once, as the track refills
  int lostMs;  // about; 0: nothing
};

void PrintTo(const HoldCase& each, std::ostream* out) { *out << each.name; }

class HoldTest : public RecorderTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, TrackThenRingThenLoss) {
  const HoldCase& hold = GetParam();
  set("SLHOST_SPEED", "1");
  if (*hold.periodMs != '\0') set("SLHOST_PERIOD_MS", hold.periodMs);
  if (*hold.ringMs != '\0') set("SLHOST_RING_MS", hold.ringMs);
  request.queue.numBuffers = 1;
  Events events;
  std::vector<int16_t> first(1600), next(8000);
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf q) {
    const int number = deliveries.seen() + 1;
    events.add("buffer " + std::to_string(number));
    if (number > 1) {
      // Nothing is queued after this buffer: stop, or what comes next would be lost too.
      (*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED);
      return;
    }
    usleep(useconds_t(hold.holdMs * 1000));
    (*q)->Enqueue(q, next.data(), SLuint32(next.size() * sizeof(int16_t)));
  };
  makeRecorder(Deliveries::callback, &deliveries);
  ASSERT_EQ((*record)->RegisterCallback(record, Events::onRecordEvent, &events), SL_RESULT_SUCCESS);
  ASSERT_EQ((*record)->SetCallbackEventsMask(record, hold.mask), SL_RESULT_SUCCESS);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(2));

  const std::vector<std::string> seen = events.all();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "buffer 1");
  EXPECT_EQ(seen.back(), "buffer 2");
  const long stalled = std::count(seen.begin(), seen.end(), "stalled");
  EXPECT_EQ(stalled > 0, hold.told);
  if (hold.told) {
    EXPECT_GE(stalled, 2);
  }
  EXPECT_EQ(firstBreak(first, 0), -1);
  if (hold.lostMs == 0) {
    EXPECT_EQ(firstBreak(next, 1600), -1);
    expectLossReportedAtDestroy(next, 1600, -1);
    return;
  }
  EXPECT_EQ(firstBreak(next, 1600), 960) << "the gap follows what the track kept";
  const long gap = long(uint16_t(uint16_t(next[960]) - uint16_t(1600 + 960)));
  EXPECT_EQ(firstBreak(next, uint16_t(next[960] - 960), 960), -1) << "more than one gap";
  // A sleep overshoots, by more on a loaded machine.
  EXPECT_GT(gap, (hold.lostMs - 10) * 16);
  EXPECT_LT(gap, (hold.lostMs + 40) * 16);
  expectLossReportedAtDestroy(next, 1600, 960);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HoldTest,
    ::testing::Values(
        HoldCase{"WithinTheTrack", "", "", SL_RECORDEVENT_HEADSTALLED, 30, false, 0},
        HoldCase{"TrackFullNothingLost", "", "", SL_RECORDEVENT_HEADSTALLED, 120, true, 0},
        HoldCase{"PastBothAt20ms", "", "", SL_RECORDEVENT_HEADSTALLED, 500, true, 300},
        HoldCase{"PastBothAt10ms", "10", "", SL_RECORDEVENT_HEADSTALLED, 500, true, 370},
        HoldCase{"PastBothAt5ms", "5", "", SL_RECORDEVENT_HEADSTALLED, 400, true, 305},
        // A set size is that of both stages, shared as the period shares them: 300 ms and 700.
        HoldCase{"WithinASetSize", "", "1000", SL_RECORDEVENT_HEADSTALLED, 500, true, 0},
        HoldCase{"PastBothUnasked", "", "", SL_RECORDEVENT_HEADATNEWPOS, 500, false, 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, CallbackIsRegisteredOnlyWhileStopped) {
  makeRecorder(Deliveries::callback, &deliveries);
  start();
  EXPECT_EQ((*queue)->RegisterCallback(queue, Deliveries::callback, &deliveries),
            SL_RESULT_PRECONDITIONS_VIOLATED);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_PAUSED), SL_RESULT_SUCCESS);
  EXPECT_EQ((*queue)->RegisterCallback(queue, Deliveries::callback, &deliveries),
            SL_RESULT_PRECONDITIONS_VIOLATED);
  ASSERT_EQ((*record)->SetRecordState(record, SL_RECORDSTATE_STOPPED), SL_RESULT_SUCCESS);
  EXPECT_EQ((*queue)->RegisterCallback(queue, Deliveries::callback, &deliveries),
            SL_RESULT_SUCCESS);
}

// Any nonzero size is taken, as on Android: a sample split across two buffers goes on in the
// next one.
TEST_F(RecorderTest, BuffersOfOddSizesTakeTheStreamByteByByte) {
  set("SLHOST_SPEED", "0");
  makeRecorder(Deliveries::callback, &deliveries);
  std::vector<uint8_t> three(3, 0xff), five(5, 0xff);
  ASSERT_EQ((*queue)->Enqueue(queue, three.data(), 3), SL_RESULT_SUCCESS);
  ASSERT_EQ((*queue)->Enqueue(queue, five.data(), 5), SL_RESULT_SUCCESS);
  start();
  ASSERT_TRUE(deliveries.waitFor(2));
  // Samples 0, 1, 2, 3 little-endian: 00 00 01 | 00 02 00 03 00.
  EXPECT_EQ(three, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(five, (std::vector<uint8_t>{0, 2, 0, 3, 0}));
}

// Destroy delivers what was complete by the clock when it was called, however late, and no
// buffer that was not. The first callback holds the thread while Destroy is called.
struct DestroyCase {
  const char* name;
  size_t nextFrames;  // the buffer queued by the first callback, after its first 100 ms
  bool delivered;
};

void PrintTo(const DestroyCase& each, std::ostream* out) { *out << each.name; }

class DestroyTest : public RecorderTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyTest, DeliversOnlyWhatWasCompleteByTheClock) {
  set("SLHOST_SPEED", "1");
  set("SLHOST_RING_MS", "2000");  // nothing is lost during the hold
  request.queue.numBuffers = 1;
  std::vector<int16_t> first(1600), next(GetParam().nextFrames);
  std::atomic<bool> holding{false};
  deliveries.onBuffer = [&](SLAndroidSimpleBufferQueueItf q) {
    if (deliveries.seen() > 0) return;
    (*q)->Enqueue(q, next.data(), SLuint32(next.size() * sizeof(int16_t)));
    holding = true;
    usleep(400000);
  };
  makeRecorder(Deliveries::callback, &deliveries);
  ASSERT_EQ(enqueue(first), SL_RESULT_SUCCESS);
  start();
  while (!holding) usleep(1000);
  usleep(200000);  // 300 ms of audio in: the next buffer's first 200 ms are complete
  destroyRecorder();
  EXPECT_EQ(deliveries.seen(), GetParam().delivered ? 2 : 1);
  if (GetParam().delivered) {
    EXPECT_EQ(firstBreak(next, 1600), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, DestroyTest,
                         ::testing::Values(DestroyCase{"CompleteByTheClock", 1600, true},
                                           DestroyCase{"NotYetComplete", 8000, false}),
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

  EXPECT_EQ((*queue)->Enqueue(queue, nullptr, 32), SL_RESULT_PARAMETER_INVALID);
  EXPECT_EQ((*queue)->Enqueue(queue, buffer.data(), 0), SL_RESULT_PARAMETER_INVALID);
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

// While no buffer is queued, input waits in the platform's buffer, which keeps what its track
// took and the newest: what overflows it pushes out the oldest behind the track, as on a phone,
// so the next buffer starts with the track's 60 ms, then the gap, and runs on unbroken. The next
// buffer is short (300 ms) and the shortest ring 100 ms, so that a loaded machine's stall while it
// fills cannot make a second gap.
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
  // The track's 60 ms of real time come first, then the gap.
  void expectGapAfterTheTrackOrNone(const std::vector<int16_t>& next) {
    if (!GetParam().loses) {
      EXPECT_EQ(firstBreak(next, 1600), -1);
      expectLossReportedAtDestroy(next, 1600, -1);
      return;
    }
    // A set size is shared as the default period shares its 200 ms: 60 to the track.
    const double trackMs = *GetParam().ringMs != '\0' ? std::stod(GetParam().ringMs) * 0.3 : 60;
    const long track = long(trackMs * 16 * std::stod(GetParam().speed));
    EXPECT_EQ(firstBreak(next, 1600), track);
    EXPECT_EQ(firstBreak(next, uint16_t(next[track] - track), track), -1) << "more than one gap";
    expectLossReportedAtDestroy(next, 1600, track);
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
  expectGapAfterTheTrackOrNone(next);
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
        // A longer buffer set: 1.5 s still overflows 300 ms.
        PauseCase{"LongerThanASetRing", "2", "300", milliseconds(1500), true},
        // Without the phone model the ramp keeps up to a minute of audio.
        PauseCase{"InputsOwnBuffer", "2", "input", milliseconds(1500), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A callback that takes long to return is the same: what is heard meanwhile waits in the
// platform's buffer, and what a phone's cannot hold is lost after the track's share.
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
  expectGapAfterTheTrackOrNone(next);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SlowCallbackTest,
    ::testing::Values(PauseCase{"ShorterThanTheRing", "1", "", milliseconds(50), false},
                      PauseCase{"LongerThanTheRing", "2", "", milliseconds(1500), true},
                      PauseCase{"LongerThanAShortRing", "1", "100", milliseconds(400), true},
                      PauseCase{"Unpaced", "0", "", milliseconds(300), false}),
    [](const auto& info) { return std::string(info.param.name); });
