// A fixed-size first-in first-out store of samples, filled and emptied by one thread.
#ifndef SLHOST_SAMPLE_FIFO_H
#define SLHOST_SAMPLE_FIFO_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace slhost {

class SampleFifo {
 public:
  explicit SampleFifo(size_t capacity) : samples_(capacity) {}

  size_t size() const { return size_; }
  size_t room() const { return samples_.size() - size_; }
  void clear() { head_ = size_ = 0; }

  // Appends what fits of `frames` samples, which need not be aligned; returns how many it took.
  size_t push(const void* samples, size_t frames) {
    const size_t kept = std::min(frames, room());
    const size_t tail = (head_ + size_) % samples_.size();
    const size_t first = std::min(kept, samples_.size() - tail);
    const auto* bytes = static_cast<const uint8_t*>(samples);
    std::memcpy(samples_.data() + tail, bytes, first * sizeof(int16_t));
    std::memcpy(samples_.data(), bytes + first * sizeof(int16_t), (kept - first) * sizeof(int16_t));
    size_ += kept;
    return kept;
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
};

}  // namespace slhost

#endif
