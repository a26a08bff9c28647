// Inputs made by the stand-in itself: a counter ramp and a raw file. Paced, they behave as a
// device with its own clock: samples come due as time passes, and a reader that comes back late
// finds them overdue; the recorder puts what came due into the device buffer it models for every
// input (its ring), and what does not fit there is lost. Unpaced, everything is due at once and
// nothing is ever lost.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "inputs/input.h"
#include "support/log.h"

namespace slhost {
namespace {

using Clock = std::chrono::steady_clock;

class GeneratedInput : public Input {
 public:
  explicit GeneratedInput(double speed) : speed_(speed) {}

  void start() override {
    startTime_ = Clock::now();
    framesTaken_ = 0;
  }

  size_t read(int16_t* samples, size_t frames) override {
    frames = paced() ? waitUntilDue(frames) : interrupted() ? 0 : frames;
    generate(samples, frames);
    framesTaken_ += frames;
    return frames;
  }

  // What had come due by now is still given: a quitting recorder completes the buffers that
  // were complete by the clock, and no other.
  void interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interrupted_) interruptedAt_ = Clock::now();
    interrupted_ = true;
    wake_.notify_all();
  }

  bool paced() const override { return speed_ != 0; }
  bool keepsItsOwnTime() const override { return paced(); }

  uint64_t overdue() const override {
    if (!paced()) return 0;
    const uint64_t due = framesDueAt(Clock::now());
    return due - std::min(due, framesTaken_);
  }

  void lose(uint64_t frames) override {
    skip(frames);
    framesTaken_ += frames;
    lost_ += frames;
  }

  uint64_t framesLost() const override { return lost_.load(); }

 protected:
  virtual void generate(int16_t* samples, size_t frames) = 0;
  // Passes over `frames` samples that nobody will hear.
  virtual void skip(uint64_t frames) = 0;

 private:
  bool interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
  }

  uint64_t framesDueAt(Clock::time_point when) const {
    const std::chrono::duration<double> elapsed = when - startTime_;
    return uint64_t(std::max(0.0, std::floor(elapsed.count() * speed_ * kSampleRate)));
  }

  // Sleeps until the next `frames` samples have come due, or interrupt(); returns how many of
  // them are due: all, or after an interrupt those that were due when it came.
  size_t waitUntilDue(size_t frames) {
    const std::chrono::duration<double> audio(double(framesTaken_ + frames) /
                                              (kSampleRate * speed_));
    const auto due = startTime_ + std::chrono::duration_cast<Clock::duration>(audio);
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, due, [this] { return interrupted_; });
    if (!interrupted_) return frames;
    const uint64_t dueThen = framesDueAt(interruptedAt_);
    return size_t(std::min<uint64_t>(frames, dueThen - std::min(dueThen, framesTaken_)));
  }

  const double speed_;
  std::mutex mutex_;  // guards interrupted_; the rest is the reading thread's
  std::condition_variable wake_;
  bool interrupted_ = false;
  Clock::time_point interruptedAt_;
  Clock::time_point startTime_ = Clock::now();
  uint64_t framesTaken_ = 0;  // read or lost since the start
  std::atomic<uint64_t> lost_{0};
};

// The k-th sample captured is k modulo 65536, so any lost or repeated sample shows.
class RampInput : public GeneratedInput {
 public:
  using GeneratedInput::GeneratedInput;
  bool open(std::string*) override { return true; }

 protected:
  void generate(int16_t* samples, size_t frames) override {
    for (size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(next_++);
  }
  void skip(uint64_t frames) override { next_ = static_cast<uint16_t>(next_ + frames); }

 private:
  uint16_t next_ = 0;
};

// A raw 16 kHz mono s16le file, then silence.
class FileInput : public GeneratedInput {
 public:
  FileInput(double speed, std::string path) : GeneratedInput(speed), path_(std::move(path)) {}
  ~FileInput() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool open(std::string* reason) override {
    file_ = std::fopen(path_.c_str(), "rb");
    struct stat status;
    // A directory opens for reading, and would only ever read as an error.
    const int error = file_ == nullptr                     ? errno
                      : fstat(fileno(file_), &status) != 0 ? errno
                      : S_ISDIR(status.st_mode)            ? EISDIR
                                                           : 0;
    if (error == 0) return true;
    *reason = "cannot open input file " + path_ + ": " + std::strerror(error);
    return false;
  }

 protected:
  void generate(int16_t* samples, size_t frames) override {
    size_t got = 0;
    if (file_ != nullptr) {
      got = std::fread(samples, sizeof *samples, frames, file_);
      if (got < frames) finish();
    }
    std::memset(samples + got, 0, (frames - got) * sizeof *samples);
  }

  void skip(uint64_t frames) override {
    if (file_ == nullptr) return;
    if (fseeko(file_, off_t(frames * sizeof(int16_t)), SEEK_CUR) != 0) finish();
  }

 private:
  void finish() {
    if (std::ferror(file_)) {
      logLine("cannot read input file %s: %s", path_.c_str(), std::strerror(errno));
    }
    std::fclose(file_);
    file_ = nullptr;
  }

  const std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Input> makeInput(const Settings& settings) {
  switch (settings.input) {
    case InputKind::kFile:
      return std::make_unique<FileInput>(settings.speed, settings.inputPath);
    case InputKind::kDevice:
      return makeDeviceInput(settings);
    case InputKind::kRamp:
      break;
  }
  return std::make_unique<RampInput>(settings.speed);
}

}  // namespace slhost
