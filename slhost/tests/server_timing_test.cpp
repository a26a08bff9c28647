// The server input's rules of time without a server: the delay it learns from late deliveries,
// what a stop keeps, and the losses its shortfall against the clock shows.
#include "inputs/server_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using slhost::ServerTiming;
using Clock = ServerTiming::Clock;

constexpr int64_t kMs = 16;  // samples per millisecond
constexpr uint64_t kBlock = 80000;
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

Clock::time_point at(int64_t ms) { return kStart + std::chrono::milliseconds(ms); }

int64_t msAfterStart(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - kStart).count();
}

ServerTiming started(uint64_t bufferFrames = 2000 * kMs) {
  ServerTiming timing;
  timing.start(kStart, bufferFrames, true, 0);
  return timing;
}

// One wake-up of the input: what it had taken by `ms`, and whether what it wanted was due and
// had not come.
struct WakeUp {
  int64_t ms;
  uint64_t taken;
  bool late;
};

struct DelayCase {
  const char* name;
  std::vector<WakeUp> wakeUps;
  int64_t delayMs;  // the delay learnt after them
};

void PrintTo(const DelayCase& each, std::ostream* out) { *out << each.name; }

class ServerDelayTest : public ::testing::TestWithParam<DelayCase> {};

// A late delivery raises the expected delay to what was missing, within a bound; on-time ones
// bring it down again, 10 ms a wake-up, never below the margin.
TEST_P(ServerDelayTest, IsLearntBoundedAndComesBack) {
  ServerTiming timing = started();
  uint64_t taken = 0;
  for (const WakeUp& wakeUp : GetParam().wakeUps) {
    timing.took(wakeUp.taken - taken);
    taken = wakeUp.taken;
    timing.caughtUp(at(wakeUp.ms), wakeUp.late);
  }
  EXPECT_EQ(timing.delayFrames(), GetParam().delayMs * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, ServerDelayTest,
    ::testing::Values(
        DelayCase{"FromTheStart", {}, 20}, DelayCase{"OnTime", {{5000, 5000 * kMs, false}}, 20},
        // 100 ms missing when the block was due: 100 ms and the margin.
        DelayCase{"LateBy100ms", {{5000, 4900 * kMs, true}}, 120},
        // pipewire-pulse holding back 2 s: the bound, not 2 s.
        DelayCase{"LateBy2s", {{5000, 3000 * kMs, true}}, 250},
        DelayCase{"LateThenOnTimeFiveTimes",
                  {{5000, 3000 * kMs, true},
                   {10000, 10000 * kMs, false},
                   {15000, 15000 * kMs, false},
                   {20000, 20000 * kMs, false},
                   {25000, 25000 * kMs, false},
                   {30000, 30000 * kMs, false}},
                  200},
        DelayCase{
            "NeverBelowTheMargin",
            {{5000, 4990 * kMs, true}, {10000, 10000 * kMs, false}, {15000, 15000 * kMs, false}},
            20},
        // A second late delivery that misses less keeps the larger delay.
        DelayCase{
            "KeepsTheLargerOfTwoLate", {{5000, 4850 * kMs, true}, {10000, 9950 * kMs, true}}, 170}),
    [](const auto& info) { return std::string(info.param.name); });

// A block is due when its last sample is, plus the delay learnt; after a stop it is kept when
// it is complete by the clock, whatever the delay.
TEST(ServerTimingTest, BlockIsDueByTheClockPlusTheDelay) {
  ServerTiming timing = started();
  EXPECT_EQ(msAfterStart(timing.due(kBlock)), 5020);
  timing.took(3000 * kMs);
  timing.caughtUp(at(5000), true);  // 2 s missing: the delay is now its bound
  EXPECT_EQ(msAfterStart(timing.due(kBlock - 3000 * kMs)), 5250);
  EXPECT_EQ(msAfterStart(timing.due(kBlock - 3000 * kMs, 0)), 5000);
}

struct StopCase {
  const char* name;
  int64_t stopMs;  // when the stop looks at the rest of the first block
  bool kept;
};

void PrintTo(const StopCase& each, std::ostream* out) { *out << each.name; }

class ServerStopTest : public ::testing::TestWithParam<StopCase> {};

// After a late refill the delay is 250 ms; a "q" just after the block's end still keeps it.
TEST_P(ServerStopTest, KeepsWhatIsCompleteByTheClock) {
  ServerTiming timing = started();
  timing.took(3000 * kMs);
  timing.caughtUp(at(4000), true);
  EXPECT_EQ(timing.completeByTheClock(kBlock - 3000 * kMs, 0, at(GetParam().stopMs)),
            GetParam().kept);
}

// A server a little ahead of the clock fills the store past the block's end: the block is
// complete when the clock passes its own end, not that of what is stored.
TEST(ServerTimingTest, StoredPastTheBlockDoesNotDelayItsEnd) {
  ServerTiming timing = started();
  timing.took(kBlock + 40 * kMs);  // 140 ms of it stored: the block's last 100 ms, and 40 more
  EXPECT_FALSE(timing.completeByTheClock(100 * kMs, 140 * kMs, at(4990)));
  EXPECT_TRUE(timing.completeByTheClock(100 * kMs, 140 * kMs, at(5000)));
  // With nothing stored, what is taken is given out: the reader wants what comes after it.
  EXPECT_FALSE(timing.completeByTheClock(100 * kMs, 0, at(5000)));
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerStopTest,
                         ::testing::Values(StopCase{"BeforeTheBlockEnds", 4990, false},
                                           StopCase{"AtItsEnd", 5000, true},
                                           StopCase{"JustAfter", 5050, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LossCase {
  const char* name;
  uint64_t bufferMs;     // what the server keeps for a reader that does not read
  int64_t lastCaughtUp;  // ms: the wake-up before the look
  uint64_t takenThenMs;  // what it had taken by then
  int64_t lookMs;        // when the shortfall is looked into
  uint64_t takenMs;      // what was taken by the look
  int64_t readIndexMs;   // the server's indexes at the look
  int64_t writeIndexMs;
  bool worthALook;
  uint64_t lostMs;   // told at the look
  uint64_t laterMs;  // told once the reader has come to the gap:
  uint64_t gapAtMs;  // the samples given to it by then
};

void PrintTo(const LossCase& each, std::ostream* out) { *out << each.name; }

class ServerLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(ServerLossTest, IsFoundByTheIndexesAndTheClock) {
  const LossCase& loss = GetParam();
  ServerTiming timing = started(loss.bufferMs * kMs);
  timing.took(loss.takenThenMs * kMs);
  timing.caughtUp(at(loss.lastCaughtUp), false);
  timing.took((loss.takenMs - loss.takenThenMs) * kMs);
  EXPECT_EQ(timing.shortfallToLookInto(at(loss.lookMs)), loss.worthALook);
  const uint64_t lost =
      timing.lossFound(at(loss.lookMs), loss.readIndexMs * kMs, loss.writeIndexMs * kMs) +
      timing.dropsReached(loss.takenMs * kMs);
  EXPECT_EQ(lost, loss.lostMs * uint64_t(kMs));
  // Found once: the same indexes a moment later show nothing new.
  EXPECT_EQ(timing.lossFound(at(loss.lookMs), loss.readIndexMs * kMs, loss.writeIndexMs * kMs), 0u);
  // A drop behind what the server still holds is told when the reader comes to it, and once.
  if (loss.laterMs > 0) {
    EXPECT_EQ(timing.dropsReached(loss.gapAtMs * kMs - 1), 0u);
    EXPECT_EQ(timing.dropsReached(loss.gapAtMs * kMs), loss.laterMs * uint64_t(kMs));
  }
  EXPECT_EQ(timing.dropsReached(loss.writeIndexMs * kMs), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shortfalls, ServerLossTest,
    ::testing::Values(
        // Only the usual delay missing: nothing to look into, nothing lost.
        LossCase{"OnlyTheDelay", 2000, 5000, 5000, 10000, 9980, 9980, 9980, false, 0, 0, 0},
        // The server's read index moved 3 s past what was taken (PipeWire skipping).
        LossCase{"SkippedByTheServer", 2000, 5000, 5000, 10000, 7000, 10000, 10000, true, 3000, 0,
                 0},
        // 3 s missing, all still held by the server: late, not lost.
        LossCase{"HeldByTheServer", 10000, 5000, 5000, 10000, 7000, 7000, 10000, true, 0, 0, 0},
        // Away 20 s, longer than the 10 s the server keeps: what it neither sent nor holds was
        // dropped.
        LossCase{"DroppedAfterAStall", 10000, 5000, 5000, 25000, 15000, 15000, 15000, true, 10000,
                 0, 0},
        // The same stall, the server holding its whole 10 s and the usual 20 ms delay: only the
        // rest was dropped, and it is told once those 10 s are taken.
        LossCase{"DroppedPastWhatTheServerHolds", 10000, 5000, 4980, 25000, 4980, 4980, 14980, true,
                 0, 10000, 14980},
        // Away 40 s on a 10 s buffer, 5 s of the backlog taken, 12 s held: the buffer filled
        // 10 s after the last catch-up, so the gap comes 5 s on, within what is held, and what
        // is held beyond it came after it.
        LossCase{"DroppedWithinWhatTheServerHolds", 10000, 5000, 5000, 45000, 10000, 10000, 22000,
                 true, 0, 23000, 15000},
        // As late as at the last wake-up (300 ms, held by the server): nothing new to look into.
        LossCase{"AsLateAsBefore", 2000, 5000, 4700, 10000, 9700, 9700, 10000, false, 0, 0, 0},
        // Away 5 s, shorter than the buffer: the same shortfall is a server that is late.
        LossCase{"ShortStallIsLateness", 10000, 5000, 5000, 10000, 7000, 7000, 7000, true, 0, 0,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the server skips is counted as its read index moves on, each sample once.
TEST(ServerTimingTest, SkipsAreCountedOnceAsTheyGrow) {
  ServerTiming timing = started();
  timing.took(2000 * kMs);
  EXPECT_EQ(timing.lossFound(at(5000), 5000 * kMs, 5000 * kMs), uint64_t(3000 * kMs));
  timing.took(1000 * kMs);
  EXPECT_EQ(timing.lossFound(at(10000), 10000 * kMs, 10000 * kMs), uint64_t(4000 * kMs));
  EXPECT_EQ(timing.accounted(), 10000 * kMs);
}

// A stall's loss is told however soon the stop comes: the look runs at the first wake-up that
// finds the shortfall, before the delay learns anything from it.
TEST(ServerTimingTest, ShortfallIsLookedIntoBeforeTheDelayAbsorbsIt) {
  ServerTiming timing = started(10000 * kMs);
  timing.took(5000 * kMs);
  timing.caughtUp(at(5000), false);
  timing.took(1000 * kMs);
  ASSERT_TRUE(timing.shortfallToLookInto(at(25000)));
  EXPECT_EQ(timing.lossFound(at(25000), 6000 * kMs, 6000 * kMs), 0u);
  EXPECT_EQ(timing.dropsReached(6000 * kMs), uint64_t(19000 * kMs));
  timing.caughtUp(at(25000), true);
  EXPECT_FALSE(timing.shortfallToLookInto(at(25100)));
}

// A look that the server did not answer leaves the shortfall to the next catch-up: the delay
// grows with it as with any lateness, but the loss is still found, and a drop still counted
// from the catch-up before the stall.
TEST(ServerTimingTest, ShortfallNotLookedIntoIsLookedIntoNextTime) {
  ServerTiming timing = started(10000 * kMs);
  timing.took(5000 * kMs);
  timing.caughtUp(at(5000), false);
  timing.took(1000 * kMs);
  ASSERT_TRUE(timing.shortfallToLookInto(at(25000)));
  timing.caughtUp(at(25000), true, false);
  EXPECT_EQ(timing.delayFrames(), ServerTiming::kMaxDelayFrames);
  timing.took(500 * kMs);
  ASSERT_TRUE(timing.shortfallToLookInto(at(25600)));
  // The server still holds 9 s: it kept 10 s from the catch-up at 5 s and dropped the rest.
  EXPECT_EQ(timing.lossFound(at(25600), 6500 * kMs, 15500 * kMs), 0u);
  EXPECT_EQ(timing.dropsReached(14999 * kMs), 0u);
  EXPECT_EQ(timing.dropsReached(15000 * kMs), uint64_t(10100 * kMs));
}

}  // namespace
