#include "capture_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using slhost::CaptureRing;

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

TEST(CaptureRing, DropsWhatDoesNotFitAndKeepsTheOldest) {
  CaptureRing ring(8);
  EXPECT_EQ(ring.push(counting(0, 5).data(), 5), 0u);
  EXPECT_EQ(ring.push(counting(5, 5).data(), 5), 2u);
  EXPECT_EQ(ring.push(counting(10, 3).data(), 3), 3u);
  EXPECT_EQ(ring.dropped(), 5u);
  std::vector<int16_t> out(8);
  ASSERT_EQ(ring.pop(out.data(), 8), 8u);
  EXPECT_EQ(out, counting(0, 8));
}

TEST(CaptureRing, DocumentedSizeIs400MillisecondsAt16kHz) {
  EXPECT_EQ(slhost::kRingFrames, 16000u * 400 / 1000);
  EXPECT_EQ(CaptureRing().push(counting(0, 7000).data(), 7000), 7000u - slhost::kRingFrames);
}

}  // namespace
