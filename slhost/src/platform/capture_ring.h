// A fixed-size first-in first-out store of samples, filled and emptied by one thread: the
// platform's buffer that holds input while the reader is away, where input that does not fit
// pushes out the oldest, as a phone's does, so that a reader that falls behind sees a gap.
#ifndef SLHOST_CAPTURE_RING_H
#define SLHOST_CAPTURE_RING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace slhost {

class CaptureRing {
 public:
  explicit CaptureRing(size_t capacity) : samples_(std::max<size_t>(capacity, 1)) {}

  size_t size() const { return size_; }
  size_t capacity() const { return samples_.size(); }
  size_t room() const { return samples_.size() - size_; }
  uint64_t dropped() const { return dropped_; }
  void clear() { head_ = size_ = 0; }

  // Drops up to `frames` of the oldest samples, counted as lost; returns how many.
  size_t dropOldest(size_t frames) {
    const size_t count = std::min(frames, size_);
    head_ = (head_ + count) % samples_.size();
    size_ -= count;
    dropped_ += count;
    return count;
  }

  // Keeps `frames` samples, which need not be aligned; what does not fit pushes out the oldest.
  // Returns how many samples were dropped.
  size_t push(const void* samples, size_t frames) {
    const auto* bytes = static_cast<const uint8_t*>(samples);
    const size_t skipped = frames > samples_.size() ? frames - samples_.size() : 0;
    bytes += skipped * sizeof(int16_t);
    frames -= skipped;
    dropped_ += skipped;
    const size_t pushedOut = dropOldest(frames > room() ? frames - room() : 0);
    const size_t tail = (head_ + size_) % samples_.size();
    const size_t first = std::min(frames, samples_.size() - tail);
    std::memcpy(samples_.data() + tail, bytes, first * sizeof(int16_t));
    std::memcpy(samples_.data(), bytes + first * sizeof(int16_t),
                (frames - first) * sizeof(int16_t));
    size_ += frames;
    return skipped + pushedOut;
  }

  // Moves up to `frames` of the oldest samples out, to a place that need not be aligned;
  // returns how many.
  size_t pop(void* samples, size_t frames) {
    auto* bytes = static_cast<uint8_t*>(samples);
    const size_t taken = std::min(frames, size_);
    const size_t first = std::min(taken, samples_.size() - head_);
    std::memcpy(bytes, samples_.data() + head_, first * sizeof(int16_t));
    std::memcpy(bytes + first * sizeof(int16_t), samples_.data(),
                (taken - first) * sizeof(int16_t));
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
