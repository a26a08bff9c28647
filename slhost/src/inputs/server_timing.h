// The server input's rules, apart from the server: when what the reader wants is due by the
// clock, how late the server usually is with it, and what a shortfall against the clock says
// was lost. Every time is given, so that tables of cases can test them.
#ifndef SLHOST_SERVER_TIMING_H
#define SLHOST_SERVER_TIMING_H

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "inputs/input.h"

namespace slhost {

class ServerTiming {
 public:
  using Clock = std::chrono::steady_clock;

  // The wake-up comes this long after the server usually has it all: 20 ms.
  static constexpr int64_t kMarginFrames = kSampleRate / 50;
  // How fast the expected delay comes down again after a late delivery: 10 ms per wake-up.
  static constexpr int64_t kDelayDecayFrames = kSampleRate / 100;
  // The most the expected delay grows to, so that one late delivery does not make the blocks
  // after it late as well: 250 ms. A server later than that is waited for on its socket.
  static constexpr int64_t kMaxDelayFrames = kSampleRate / 4;
  // A shortfall against the clock larger than this is looked into: 250 ms.
  static constexpr int64_t kLossSlackFrames = kSampleRate / 4;

  // The recording starts at `now`. `bufferFrames`: what the server keeps for a reader that does
  // not read, at most. `readIndexFrames`, when known, is where the server's read index stands,
  // so that what it skips from here on shows against it.
  void start(Clock::time_point now, uint64_t bufferFrames, bool readIndexKnown,
             int64_t readIndexFrames) {
    startedAt_ = lastCaughtUp_ = now;
    bufferFrames_ = bufferFrames;
    taken_ = skipped_ = droppedByServer_ = 0;
    takenWhenCaughtUp_ = dropAt_ = dropToTell_ = 0;
    shortfall_ = 0;
    delayFrames_ = kMarginFrames;
    readIndexKnown_ = readIndexKnown;
    baseRead_ = readIndexFrames;
  }

  // Samples of the server's pieces done with: given out, or holes.
  void took(uint64_t frames) { taken_ += frames; }

  // Samples given out or known lost since the start.
  int64_t accounted() const { return int64_t(taken_ + skipped_ + droppedByServer_); }
  uint64_t taken() const { return taken_; }
  int64_t delayFrames() const { return delayFrames_; }
  bool readIndexKnown() const { return readIndexKnown_; }

  // When `frames` more samples than are accounted for are due: with the server's usual delay,
  // or `delay`.
  Clock::time_point due(uint64_t frames) const { return due(int64_t(frames), delayFrames_); }
  Clock::time_point due(int64_t frames, int64_t delay) const {
    const int64_t last = accounted() + frames + delay;
    return startedAt_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(double(last) / kSampleRate));
  }

  // After a stop, the reader's next `frames` are worth waiting for only if the clock says they
  // are complete: a stop keeps every block complete by then, whatever delay was learnt. Of
  // what is accounted for, `stored` is not given out yet, and counts toward them: a server a
  // little ahead of the clock fills the store past the end of a block complete by then.
  bool completeByTheClock(uint64_t frames, uint64_t stored, Clock::time_point now) const {
    return due(int64_t(frames) - int64_t(stored), 0) <= now;
  }

  // Whether, everything sent having been taken at `now`, the shortfall has grown by more than
  // the slack since the last time: then the server's indexes are worth a look (lossFound).
  bool shortfallToLookInto(Clock::time_point now) const {
    return dueByClock(now) - accounted() - shortfall_ > kLossSlackFrames;
  }

  // What the server's indexes at `now` show was lost, not counted before: what its read index
  // moved past without our taking it (skipped), and, for a reader away longer than the server's
  // buffer lasts, what the clock says is neither taken, held (write index less read index) nor
  // explained by the last shortfall (dropped). Returns the samples skipped; what was dropped
  // is told by dropsReached. Everything sent must have been taken.
  uint64_t lossFound(Clock::time_point now, int64_t readIndexFrames, int64_t writeIndexFrames) {
    uint64_t found = 0;
    const int64_t skipped = readIndexFrames - baseRead_ - int64_t(taken_);
    if (skipped > int64_t(skipped_)) {
      found += uint64_t(skipped) - skipped_;
      skipped_ = uint64_t(skipped);
    }
    const int64_t held = writeIndexFrames - readIndexFrames;
    const int64_t dropped = dueByClock(now) - accounted() - held - shortfall_;
    const std::chrono::duration<double> away = now - lastCaughtUp_;
    if (dropped > kLossSlackFrames && away.count() * kSampleRate >= double(bufferFrames_)) {
      droppedByServer_ += uint64_t(dropped);
      // The server kept a buffer's worth of what came after the reader's last catch-up, and no
      // more than it still holds, and dropped what came after: the gap is there.
      if (dropToTell_ == 0) {
        dropAt_ = std::min(takenWhenCaughtUp_ + bufferFrames_,
                           taken_ + uint64_t(std::max<int64_t>(held, 0)));
      }
      dropToTell_ += uint64_t(dropped);
    }
    return found;
  }

  // What was dropped, once the reader has been given `givenFrames` samples and so has come to
  // the gap: a loss found while the server still sends what came before it is told where it is.
  uint64_t dropsReached(uint64_t givenFrames) {
    if (dropToTell_ == 0 || givenFrames < dropAt_) return 0;
    const uint64_t told = dropToTell_;
    dropToTell_ = 0;
    return told;
  }

  // Everything the server sent has been taken at `now`. What the clock says is missing now is
  // the server's usual delay, unless it lost some. When what the reader wanted was due (`late`)
  // and did not come, the server is later than that delay said. A shortfall to look into that
  // could not be (`lookedInto` false: the server did not say where it stands) stays to be
  // looked into at the next catch-up, as from this one's last.
  void caughtUp(Clock::time_point now, bool late, bool lookedInto = true) {
    const int64_t shortfall = dueByClock(now) - accounted();
    delayFrames_ =
        late ? std::min(kMaxDelayFrames, std::max(delayFrames_, shortfall + kMarginFrames))
             : std::max(kMarginFrames, delayFrames_ - kDelayDecayFrames);
    if (!lookedInto) return;
    shortfall_ = shortfall;
    takenWhenCaughtUp_ = taken_;
    lastCaughtUp_ = now;
  }

 private:
  int64_t dueByClock(Clock::time_point when) const {
    const std::chrono::duration<double> since = when - startedAt_;
    return int64_t(since.count() * kSampleRate);
  }

  uint64_t bufferFrames_ = 0;
  Clock::time_point startedAt_;
  Clock::time_point lastCaughtUp_;
  uint64_t taken_ = 0;            // samples of the server's pieces done with
  uint64_t skipped_ = 0;          // what the server skipped since the start, by its read index
  uint64_t droppedByServer_ = 0;  // what it dropped since the start, by the clock
  uint64_t takenWhenCaughtUp_ = 0;
  uint64_t dropAt_ = 0;  // where in what is taken the drop not yet told is
  uint64_t dropToTell_ = 0;
  int64_t shortfall_ = 0;  // what the clock said was missing when last caught up
  int64_t delayFrames_ = kMarginFrames;
  bool readIndexKnown_ = false;
  int64_t baseRead_ = 0;
};

}  // namespace slhost

#endif
