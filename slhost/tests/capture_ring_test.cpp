#include "platform/capture_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <ostream>
#include <vector>

#include "platform/device_buffer.h"

namespace {

using slhost::CaptureRing;
using slhost::DeviceBuffer;

std::vector<int16_t> counting(int16_t from, size_t count) {
  std::vector<int16_t> samples(count);
  std::iota(samples.begin(), samples.end(), from);
  return samples;
}

TEST(CaptureRing, KeepsOrderAcrossTheWrap) {
  CaptureRing ring(8);
  std::vector<int16_t> out(8);
  ASSERT_EQ(ring.push(counting(0, 6).data(), 6), 0u);
  ASSERT_EQ(ring.pop(out.data(), 4), 4u);              // 0..3 out, 4..5 left
  ASSERT_EQ(ring.push(counting(6, 6).data(), 6), 0u);  // wraps
  ASSERT_EQ(ring.size(), 8u);
  ASSERT_EQ(ring.pop(out.data(), 100), 8u);
  EXPECT_EQ(out, counting(4, 8));
  EXPECT_EQ(ring.size(), 0u);
}

// As a phone's platform buffer: what does not fit pushes out the oldest.
TEST(CaptureRing, WhatDoesNotFitPushesOutTheOldest) {
  CaptureRing ring(8);
  EXPECT_EQ(ring.push(counting(0, 5).data(), 5), 0u);
  EXPECT_EQ(ring.push(counting(5, 5).data(), 5), 2u);
  EXPECT_EQ(ring.push(counting(10, 3).data(), 3), 3u);
  EXPECT_EQ(ring.dropped(), 5u);
  std::vector<int16_t> out(8);
  ASSERT_EQ(ring.pop(out.data(), 8), 8u);
  EXPECT_EQ(out, counting(5, 8));
}

// A push longer than the whole ring keeps only its own newest samples.
TEST(CaptureRing, PushLongerThanTheRingKeepsItsNewest) {
  CaptureRing ring(4);
  EXPECT_EQ(ring.push(counting(0, 2).data(), 2), 0u);
  EXPECT_EQ(ring.push(counting(2, 7).data(), 7), 5u);
  std::vector<int16_t> out(4);
  ASSERT_EQ(ring.pop(out.data(), 4), 4u);
  EXPECT_EQ(out, counting(5, 4));
  EXPECT_EQ(ring.dropOldest(3), 0u);
  EXPECT_EQ(ring.dropped(), 5u);
}

// Pushes that wrap around the end, from a source that is not 2-byte aligned.
TEST(CaptureRing, KeepsOrderAcrossTheEndFromUnalignedSources) {
  CaptureRing ring(5);
  std::vector<uint8_t> bytes(1 + 2 * 4);
  const int16_t first[] = {1, 2, 3, 4};
  std::memcpy(bytes.data() + 1, first, sizeof first);
  EXPECT_EQ(ring.push(bytes.data() + 1, 4), 0u);
  int16_t out[5] = {};
  EXPECT_EQ(ring.pop(out, 3), 3u);
  const int16_t second[] = {5, 6, 7, 8, 9};
  EXPECT_EQ(ring.push(second, 5), 1u);  // room for four: 4 is pushed out
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.pop(out, 5), 5u);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(ring.size(), 0u);
}

// The device's buffer: a track of 4 samples, and a ring of 6 behind it. Counting samples are
// pushed, then popped, then more pushed and popped: what comes out is in order, with the gap
// (when the ring lapped) right after what the track kept, and the track is full again whenever
// the ring holds any.
struct DeviceBufferCase {
  const char* name;
  size_t pushed, popped, pushedAfter, poppedAfter;
  std::vector<int16_t> out;  // both pops, in order
  size_t left;               // what the buffer holds at the end
  bool ringHolds;            // at the end
  uint64_t dropped;
  friend void PrintTo(const DeviceBufferCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceBufferTest : public testing::TestWithParam<DeviceBufferCase> {};

TEST_P(DeviceBufferTest, GivesItsSamplesInOrder) {
  const DeviceBufferCase& c = GetParam();
  DeviceBuffer buffer(4, 6);
  std::vector<int16_t> out(c.popped + c.poppedAfter);
  const std::vector<int16_t> first = counting(0, c.pushed);
  const std::vector<int16_t> after = counting(int16_t(c.pushed), c.pushedAfter + 1);
  buffer.push(first.data(), c.pushed);
  size_t got = buffer.pop(out.data(), c.popped);
  buffer.push(after.data(), c.pushedAfter);  // one to spare: never a null pointer
  // Into an odd address, as a buffer's second half can start.
  std::vector<uint8_t> odd(1 + 2 * c.poppedAfter);
  const size_t second = buffer.pop(odd.data() + 1, c.poppedAfter);
  std::memcpy(out.data() + got, odd.data() + 1, second * sizeof(int16_t));
  got += second;
  out.resize(got);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(buffer.size(), c.left);
  EXPECT_EQ(buffer.ringHolds(), c.ringHolds);
  EXPECT_EQ(buffer.trackRoom() == 0, c.left >= 4);
  EXPECT_EQ(buffer.dropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Pops, DeviceBufferTest,
    testing::Values(
        DeviceBufferCase{"WithinTheTrack", 10, 3, 0, 0, {0, 1, 2}, 7, true, 0},
        DeviceBufferCase{"AcrossBothStages", 10, 7, 0, 0, {0, 1, 2, 3, 4, 5, 6}, 3, false, 0},
        DeviceBufferCase{"MoreThanItHolds", 10, 12, 0, 0, counting(0, 10), 0, false, 0},
        DeviceBufferCase{
            "AfterTheRingLapped", 14, 10, 0, 0, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13}, 0, false, 4},
        DeviceBufferCase{"PushedBetweenPops", 10, 5, 3, 8, counting(0, 13), 0, false, 0},
        DeviceBufferCase{
            "RingEmptiedThenRefilled", 6, 6, 9, 2, {0, 1, 2, 3, 4, 5, 6, 7}, 7, true, 0}),
    [](const testing::TestParamInfo<DeviceBufferCase>& info) { return info.param.name; });

}  // namespace
