// Inputs made by the stand-in itself: a counter ramp and a raw file, paced to the clock at the
// configured speed.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "input.h"
#include "log.h"

namespace slhost {
namespace {

using Clock = std::chrono::steady_clock;

class GeneratedInput : public Input {
 public:
  explicit GeneratedInput(double speed) : speed_(speed) {}

  void start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    startTime_ = Clock::now();
    framesSinceStart_ = 0;
  }

  size_t read(int16_t* samples, size_t frames) override {
    if (!waitUntilCaptured(frames)) return 0;
    generate(samples, frames);
    return frames;
  }

  void interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    wake_.notify_all();
  }

 protected:
  virtual void generate(int16_t* samples, size_t frames) = 0;

 private:
  // A device delivers a period once it has been heard in full; at speed N the clock runs N
  // times faster, and at speed 0 nothing waits.
  bool waitUntilCaptured(size_t frames) {
    std::unique_lock<std::mutex> lock(mutex_);
    framesSinceStart_ += frames;
    if (speed_ > 0) {
      const std::chrono::duration<double> audio(double(framesSinceStart_) / kSampleRate);
      const auto due = startTime_ + std::chrono::duration_cast<Clock::duration>(audio / speed_);
      wake_.wait_until(lock, due, [this] { return interrupted_; });
    }
    return !interrupted_;
  }

  const double speed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
  Clock::time_point startTime_ = Clock::now();
  uint64_t framesSinceStart_ = 0;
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
    if (file_ == nullptr) {
      *reason = "cannot open input file " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 protected:
  void generate(int16_t* samples, size_t frames) override {
    size_t got = 0;
    if (file_ != nullptr) {
      got = std::fread(samples, sizeof *samples, frames, file_);
      if (got < frames && std::ferror(file_)) {
        logLine("cannot read input file %s: %s", path_.c_str(), std::strerror(errno));
      }
      if (got < frames) {
        std::fclose(file_);
        file_ = nullptr;
      }
    }
    std::memset(samples + got, 0, (frames - got) * sizeof *samples);
  }

 private:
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
