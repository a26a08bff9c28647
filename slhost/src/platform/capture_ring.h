// A fixed-size first-in first-out store of samples, filled and emptied by one thread: the
// device-side buffer that holds input while no buffer is queued, where input that does not fit
// is dropped so that a consumer that falls behind sees a gap, as on a device.
#ifndef SLHOST_CAPTURE_RING_H
#define SLHOST_CAPTURE_RING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace slhost {

// 400 ms at 16000 Hz: the default size (SLHOST_RING_MS sets another).
constexpr size_t kRingFrames = 6400;

class CaptureRing {
 public:
  explicit CaptureRing(size_t capacity = kRingFrames) : samples_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return samples_.size(); }
  size_t room() const { return samples_.size() - size_; }
  uint64_t dropped() const { return dropped_; }
  void clear() { head_ = size_ = 0; }

  // Keeps what fits of `frames` samples, which need not be aligned, and drops the rest;
  // returns how many samples were dropped.
  size_t push(const void* samples, size_t frames) {
    const size_t kept = std::min(frames, room());
    const size_t tail = (head_ + size_) % samples_.size();
    const size_t first = std::min(kept, samples_.size() - tail);
    const auto* bytes = static_cast<const uint8_t*>(samples);
    std::memcpy(samples_.data() + tail, bytes, first * sizeof(int16_t));
    std::memcpy(samples_.data(), bytes + first * sizeof(int16_t), (kept - first) * sizeof(int16_t));
    size_ += kept;
    dropped_ += frames - kept;
    return frames - kept;
  }

  // Moves up to `frames` of the oldest samples out; returns how many.
  size_t pop(int16_t* samples, size_t frames) {
    const size_t taken = std::min(frames, size_);
    const size_t first = std::min(taken, samples_.size() - head_);
    std::copy(samples_.begin() + head_, samples_.begin() + head_ + first, samples);
    std::copy(samples_.begin(), samples_.begin() + (taken - first), samples + first);
    head_ = (head_ + taken) % samples_.size();
    size_ -= taken;
    return taken;
  }

 private:
  std::vector<int16_t> samples_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace slhost

#endif
