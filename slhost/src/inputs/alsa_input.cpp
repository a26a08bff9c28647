// The machine's capture device through ALSA, as 16000 Hz mono S16_LE or not at all. It is read
// in long periods for few wake-ups; interrupt() wakes a blocked read at once through an eventfd
// polled together with the device. libasound is loaded by the first open.
#include <alloca.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "inputs/input.h"
#include "inputs/wake_event.h"
#include "libraries/alsa_library.h"
#include "support/log.h"

namespace slhost {
namespace {

// 200 ms periods: five wake-ups a second. A 1 s buffer rides out a capture thread that is late.
constexpr snd_pcm_uframes_t kWantedPeriodFrames = 3200;
constexpr snd_pcm_uframes_t kWantedBufferFrames = 16000;
// How long to wait before asking a device again that is ready with nothing to read.
constexpr int kIdleWaitMs = 10;
// Recoveries in a row, with no data between them, before the device counts as gone.
constexpr unsigned kMaxRecoveriesWithoutData = 3;

// How long a stop waits for the device to close, and Realize for it to open: as long as the
// server input waits for its server to answer.
constexpr std::chrono::milliseconds kCloseWithin(1000);
constexpr std::chrono::milliseconds kOpenWithin(5000);

// A call under way on a thread of its own, which the recorder waits for only so long. Not a
// std::promise: armel's libstdc++ has no futex support for std::future.
class Completion {
 public:
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Calls into libasound that may still run on threads of their own. libasound's destructors
// must not run under one (they free the configuration and unload plugins): while one runs, the
// process ends at exit without running library destructors, with its own status.
std::atomic<int> callsRunning{0};

void endWithoutLibraryTeardown(int status, void*) {
  if (callsRunning.load() == 0) return;
  std::fflush(nullptr);
  _exit(status);
}

// Runs `call` on a thread of its own and waits for it at most `bound`; false when it still
// runs, and is left to finish by itself. `call` must own everything it uses.
bool runWithin(std::chrono::milliseconds bound, std::function<void()> call) {
  static const bool guarded = on_exit(endWithoutLibraryTeardown, nullptr) == 0;
  if (!guarded) {
    call();
    return true;
  }
  auto completion = std::make_shared<Completion>();
  ++callsRunning;
  try {
    std::thread([call, completion] {
      call();
      completion->finish();
      --callsRunning;
    }).detach();
  } catch (const std::system_error&) {
    --callsRunning;
    call();
    return true;
  }
  return completion->waitFor(bound);
}

// ALSA would print its own lines on stderr; ours, with its reason, replaces them.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaInput : public Input {
 public:
  explicit AlsaInput(std::string device) : device_(std::move(device)) {}

  // A plugin may wait for its server while closing (PulseAudio's waits for an answer that a
  // stopped server never gives); the stop does not wait with it. Past a short bound the device
  // is left to close by itself, or with the process.
  ~AlsaInput() override {
    if (pcm_ == nullptr) return;
    if (!runWithin(kCloseWithin, [alsa = alsa_, pcm = pcm_] { alsa->snd_pcm_close(pcm); })) {
      logLine("capture device %s did not close within %d ms; it is left to close by itself",
              device_.c_str(), int(kCloseWithin.count()));
    }
  }

  bool open(std::string* reason) override {
    alsa_ = alsaLibrary(reason);
    if (alsa_ == nullptr) return false;
    alsa_->snd_lib_error_set_handler(quietAlsa);
    if (!wake_.open(reason)) return false;
    const int error = openBounded();
    if (error < 0) {
      *reason = "cannot open capture device " + device_ + ": " +
                (error == -ETIMEDOUT ? "it does not answer (waited " +
                                           std::to_string(kOpenWithin.count() / 1000) + " s)"
                                     : std::string(alsa_->snd_strerror(error)));
      return false;
    }
    return configure(reason) && preparePoll(reason);
  }

  void start() override {
    if (failed_) return;
    // Drop what was heard before this start, as a device that starts now would.
    alsa_->snd_pcm_drop(pcm_);
    int error = alsa_->snd_pcm_prepare(pcm_);
    if (error == 0) error = alsa_->snd_pcm_start(pcm_);
    if (error < 0) fail(std::string("cannot start: ") + alsa_->snd_strerror(error));
    startTime_ = std::chrono::steady_clock::now();
    framesRead_ = 0;
  }

  uint64_t framesLost() const override { return lost_.load(); }

  size_t read(int16_t* samples, size_t frames) override {
    size_t got = 0;
    bool saidReady = false;  // the last wait ended with the device ready
    while (got < frames && !failed_ && !wake_.signalled()) {
      snd_pcm_sframes_t result = alsa_->snd_pcm_readi(pcm_, samples + got, frames - got);
      if (result > 0) {
        got += static_cast<size_t>(result);
        framesRead_ += static_cast<uint64_t>(result);
        saidReady = false;
        recoveriesWithoutData_ = 0;
      } else if (result == 0 || result == -EAGAIN) {
        // Ready with nothing to read, as some plugins are (PulseAudio's until its stream
        // delivers): a short wait keeps that from spinning.
        if (saidReady) idle();
        saidReady = waitForDevice();
      } else if (result == -EINTR) {
        continue;
      } else if (!recover(static_cast<int>(result))) {
        break;
      }
    }
    return got;
  }

  void interrupt() override { wake_.signal(); }

  size_t periodFrames() const override { return period_; }

 private:
  // Opens the device into pcm_, or returns ALSA's error; -ETIMEDOUT when the open has not
  // returned within kOpenWithin (a plugin waiting for a server that took the connection and
  // does not answer), and the device it may still open is closed again.
  int openBounded() {
    struct Opening {
      std::mutex mutex;
      bool done = false, abandoned = false;
      snd_pcm_t* pcm = nullptr;
      int error = 0;
    };
    auto opening = std::make_shared<Opening>();
    runWithin(kOpenWithin, [alsa = alsa_, device = device_, opening] {
      snd_pcm_t* pcm = nullptr;
      const int error =
          alsa->snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
      std::unique_lock<std::mutex> lock(opening->mutex);
      if (opening->abandoned) {
        lock.unlock();
        if (error == 0) alsa->snd_pcm_close(pcm);
        return;
      }
      opening->done = true;
      opening->pcm = pcm;
      opening->error = error;
    });
    std::lock_guard<std::mutex> lock(opening->mutex);
    if (!opening->done) {
      opening->abandoned = true;
      return -ETIMEDOUT;
    }
    if (opening->error == 0) pcm_ = opening->pcm;
    return opening->error;
  }

  bool configure(std::string* reason) {
    snd_pcm_hw_params_t* hw = nullptr;
    hw = static_cast<snd_pcm_hw_params_t*>(alloca(alsa_->snd_pcm_hw_params_sizeof()));
    std::memset(hw, 0, alsa_->snd_pcm_hw_params_sizeof());
    const std::string what = "capture device " + device_;
    int error = alsa_->snd_pcm_hw_params_any(pcm_, hw);
    if (error < 0) {
      *reason = what + ": cannot read its formats: " + alsa_->snd_strerror(error);
      return false;
    }
    error = alsa_->snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (error < 0) {
      *reason = what + " cannot be read with plain reads: " + alsa_->snd_strerror(error);
      return false;
    }
    error = alsa_->snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE);
    if (error < 0) {
      *reason = what + " cannot give S16_LE samples: " + alsa_->snd_strerror(error);
      return false;
    }
    error = alsa_->snd_pcm_hw_params_set_channels(pcm_, hw, 1);
    if (error < 0) {
      *reason = what + " cannot give 1 channel: " + alsa_->snd_strerror(error);
      return false;
    }
    unsigned rate = kSampleRate;
    error = alsa_->snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr);
    if (error < 0 || rate != kSampleRate) {
      *reason =
          what + " cannot give " + std::to_string(kSampleRate) + " Hz: " +
          (error < 0 ? alsa_->snd_strerror(error) : "it offers " + std::to_string(rate) + " Hz");
      return false;
    }
    // The device may grant other sizes; any will do, and the granted period is used.
    snd_pcm_uframes_t period = kWantedPeriodFrames;
    alsa_->snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    snd_pcm_uframes_t buffer = kWantedBufferFrames;
    alsa_->snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    error = alsa_->snd_pcm_hw_params(pcm_, hw);
    if (error < 0) {
      *reason = what + ": cannot set it up: " + alsa_->snd_strerror(error);
      return false;
    }
    alsa_->snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    alsa_->snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    bufferFrames_ = buffer;
    period_ = period;

    snd_pcm_sw_params_t* sw = nullptr;
    sw = static_cast<snd_pcm_sw_params_t*>(alloca(alsa_->snd_pcm_sw_params_sizeof()));
    std::memset(sw, 0, alsa_->snd_pcm_sw_params_sizeof());
    error = alsa_->snd_pcm_sw_params_current(pcm_, sw);
    // Wake once per period, not per sample.
    if (error == 0) error = alsa_->snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
    if (error == 0) error = alsa_->snd_pcm_sw_params(pcm_, sw);
    if (error < 0) {
      *reason = what + ": cannot set its wake-up size: " + alsa_->snd_strerror(error);
      return false;
    }
    return true;
  }

  bool preparePoll(std::string* reason) {
    const int count = alsa_->snd_pcm_poll_descriptors_count(pcm_);
    if (count <= 0) {
      *reason = "capture device " + device_ +
                " has nothing to wait on: " + alsa_->snd_strerror(count < 0 ? count : -EINVAL);
      return false;
    }
    pollFds_.resize(count + 1);
    const int filled = alsa_->snd_pcm_poll_descriptors(pcm_, pollFds_.data(), count);
    if (filled < 0) {
      *reason = "capture device " + device_ + ": " + alsa_->snd_strerror(filled);
      return false;
    }
    pollFds_.resize(filled + 1);
    pollFds_.back() = {wake_.fd(), POLLIN, 0};
    return true;
  }

  // Waits until the device has something to say or interrupt() was called; true for the device.
  bool waitForDevice() {
    const unsigned deviceFds = static_cast<unsigned>(pollFds_.size() - 1);
    while (!wake_.signalled()) {
      if (poll(pollFds_.data(), pollFds_.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail(std::string("cannot wait for it: ") + std::strerror(errno));
        return false;
      }
      if (pollFds_.back().revents != 0) return false;
      unsigned short events = 0;
      const int error =
          alsa_->snd_pcm_poll_descriptors_revents(pcm_, pollFds_.data(), deviceFds, &events);
      if (error < 0) {
        fail(alsa_->snd_strerror(error));
        return false;
      }
      // An error condition is read back by the next read.
      if (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return true;
      idle();
    }
    return false;
  }

  // Waits a little, or until interrupt().
  void idle() {
    pollfd wake = pollFds_.back();
    while (poll(&wake, 1, kIdleWaitMs) < 0 && errno == EINTR) {
    }
  }

  // ALSA does not say how much an overrun lost. At least the full buffer, which the recovery
  // drops; more when the clock says more should have been read by now.
  void countOverrun() {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime_;
    const auto due = uint64_t(elapsed.count() * kSampleRate);
    const uint64_t byClock = due > framesRead_ ? due - framesRead_ : 0;
    lost_ = std::max(lost_.load() + bufferFrames_, byClock);
  }

  // An overrun, or a suspend, restarts the device; anything else ends the input.
  bool recover(int error) {
    if (error == -EPIPE) countOverrun();
    if (error == -EPIPE || error == -ESTRPIPE) {
      // A device that stops again before giving any data is not coming back.
      if (++recoveriesWithoutData_ > kMaxRecoveriesWithoutData) {
        fail(std::string(error == -EPIPE ? "overruns" : "is suspended") +
             " again after each recovery");
        return false;
      }
      int result = alsa_->snd_pcm_recover(pcm_, error, 1);
      if (result == 0 && alsa_->snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        result = alsa_->snd_pcm_start(pcm_);
      }
      if (result == 0) return true;
      fail(std::string("cannot recover from ") + (error == -EPIPE ? "an overrun" : "a suspend") +
           ": " + alsa_->snd_strerror(result));
      return false;
    }
    fail(alsa_->snd_strerror(error));
    return false;
  }

  void fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    logLine("capture device %s failed: %s", device_.c_str(), reason.c_str());
  }

  const std::string device_;
  const AlsaLibrary* alsa_ = nullptr;
  snd_pcm_t* pcm_ = nullptr;
  size_t period_ = 0;
  WakeEvent wake_;
  std::vector<pollfd> pollFds_;  // the device's, then the eventfd
  bool failed_ = false;          // capture thread only
  uint64_t bufferFrames_ = 0;
  uint64_t framesRead_ = 0;  // since the start
  std::chrono::steady_clock::time_point startTime_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> lost_{0};
  unsigned recoveriesWithoutData_ = 0;
};

}  // namespace

std::unique_ptr<Input> makeAlsaInput(const std::string& device) {
  return std::make_unique<AlsaInput>(device);
}

}  // namespace slhost
