// Where captured samples come from: 16000 Hz, mono, 16-bit.
#ifndef SLHOST_INPUT_H
#define SLHOST_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/settings.h"

namespace slhost {

constexpr unsigned kSampleRate = 16000;

class Input {
 public:
  virtual ~Input() = default;

  // Gets the source ready; called when the recorder is realised. On failure says why.
  virtual bool open(std::string* reason) = 0;

  // Capturing (re)starts now: pacing counts from this moment.
  virtual void start() = 0;

  // Blocks as a device does until `frames` samples are in `samples`; returns how many were
  // delivered, fewer only when interrupt() was called or the input ended for good.
  virtual size_t read(int16_t* samples, size_t frames) = 0;

  // Makes a blocked read() return at once, and every later one; callable from any thread.
  virtual void interrupt() = 0;

  // The reader will take `frames` samples in a row from here, the next read() included, before
  // it hands them on: an input that delivers in batches may wait until they are all due.
  virtual void willRead(uint64_t) {}

  // Samples per read() that suit the source once open; 0 when any count suits it.
  virtual size_t periodFrames() const { return 0; }

  // An input with a clock of its own is paced: it is read all the time the recorder records,
  // as a device is. One that is not (unpaced) has everything due at once and is read only into
  // a queued buffer.
  virtual bool paced() const { return true; }

  // An input that keeps time itself (the ramp and files, paced) shows what came due while the
  // reader was away through overdue(); one that does not (a device, a server) keeps delivering
  // what its own buffer held, so the recorder drops what a phone would have lost.
  virtual bool keepsItsOwnTime() const { return false; }

  // For an input that keeps time itself: the samples that came due and have not been read, as
  // a reader that was away finds them. An input that blocks until its device delivers has none.
  virtual uint64_t overdue() const { return 0; }

  // Passes over the next `frames` overdue samples: the device buffer had no room for them.
  virtual void lose(uint64_t) {}

  // The recorder reads no more for now: its recording stopped, or it quits. An input that can
  // still learn what it lost while the reader was away counts it now, in framesLost().
  virtual void readingEnded() {}
  // Samples this input knows it lost (device overruns, what the server dropped); the recorder
  // reports the total in one stderr line when it is destroyed.
  virtual uint64_t framesLost() const { return 0; }
};

std::unique_ptr<Input> makeInput(const Settings& settings);

// The real input that `settings` names: the sound server's source or an ALSA device, in
// device_input.cpp.
std::unique_ptr<Input> makeDeviceInput(const Settings& settings);

// The capture device `device` through ALSA, in alsa_input.cpp.
std::unique_ptr<Input> makeAlsaInput(const std::string& device);

}  // namespace slhost

#endif
