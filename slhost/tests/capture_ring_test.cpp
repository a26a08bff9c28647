#include "platform/capture_ring.h"

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
