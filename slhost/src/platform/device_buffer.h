// The platform's buffer for a reader that is away, in Android's two stages: the record track's
// own buffer, then the record thread's ring behind it. Samples fill the track first and wait in
// the ring once it is full; when the ring laps, its oldest are dropped. What the track kept
// stays, so a gap starts after it.
#ifndef SLHOST_DEVICE_BUFFER_H
#define SLHOST_DEVICE_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/capture_ring.h"

namespace slhost {

// The two stages in milliseconds of real time for a hardware period of `periodMs`: the track
// holds 3 notification periods and at least 30 ms, a notification period being the hardware
// period, or 20 ms under 12 ms (fast capture); the ring holds 7 hardware periods.
struct DeviceBufferMs {
  unsigned track;
  unsigned ring;
};

inline DeviceBufferMs deviceBufferMs(unsigned periodMs) {
  const unsigned notification = periodMs < 12 ? 20 : periodMs;
  const unsigned periods = std::max(3u, (30 + notification - 1) / notification);
  return {periods * notification, 7 * periodMs};
}

class DeviceBuffer {
 public:
  DeviceBuffer(size_t trackFrames, size_t ringFrames)
      : track_(std::max<size_t>(trackFrames, 1)), ring_(ringFrames), ringFrames_(ringFrames) {}

  size_t size() const { return track_.size() + ringSize(); }
  size_t capacity() const { return track_.capacity() + ringFrames_; }
  // What the track still takes: nothing once anything waits behind it.
  size_t trackRoom() const { return ringSize() > 0 ? 0 : track_.room(); }
  // Whether samples wait behind a full track.
  bool ringHolds() const { return ringSize() > 0; }
  uint64_t dropped() const { return ring_.dropped() + droppedWithoutRing_; }

  void clear() {
    track_.clear();
    ring_.clear();
  }

  // Keeps `frames` samples (need not be aligned); past both stages the ring's oldest are
  // dropped. Returns how many were dropped.
  size_t push(const void* samples, size_t frames) {
    const size_t toTrack = std::min(frames, trackRoom());
    track_.push(samples, toTrack);
    const size_t rest = frames - toTrack;
    if (rest == 0) return 0;
    if (ringFrames_ == 0) {
      droppedWithoutRing_ += rest;
      return rest;
    }
    return ring_.push(static_cast<const int16_t*>(samples) + toTrack, rest);
  }

  // Drops up to `frames` of the ring's oldest: the audio right after what the track keeps.
  size_t dropFromRing(size_t frames) { return ringFrames_ == 0 ? 0 : ring_.dropOldest(frames); }

  // Takes up to `frames` of the oldest samples (to a place that need not be aligned); the ring
  // refills the track at once. The track holds the oldest and the ring what came after, so
  // both are taken from straight, and only what is left in the ring moves up into the track.
  size_t pop(void* samples, size_t frames) {
    auto* bytes = static_cast<uint8_t*>(samples);
    size_t taken = track_.pop(bytes, frames);
    if (taken < frames && ringSize() > 0) {
      taken += ring_.pop(bytes + taken * sizeof(int16_t), frames - taken);
    }
    refill();
    return taken;
  }

 private:
  size_t ringSize() const { return ringFrames_ == 0 ? 0 : ring_.size(); }

  void refill() {
    int16_t chunk[256];
    while (ringSize() > 0 && track_.room() > 0) {
      const size_t moved = ring_.pop(chunk, std::min(track_.room(), sizeof chunk / sizeof *chunk));
      track_.push(chunk, moved);
    }
  }

  CaptureRing track_;
  CaptureRing ring_;
  size_t ringFrames_;
  uint64_t droppedWithoutRing_ = 0;
};

}  // namespace slhost

#endif
