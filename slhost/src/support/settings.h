// The stand-in is configured from the environment, the way a platform is configured outside
// the program that uses it.
#ifndef SLHOST_SETTINGS_H
#define SLHOST_SETTINGS_H

#include <cstdint>
#include <string>

namespace slhost {

enum class InputKind { kRamp, kFile, kDevice };
// Where a kDevice input is heard from: the sound server when one answers, else ALSA; the server
// only; ALSA only.
enum class DeviceRoute { kServerOrAlsa, kServer, kAlsa };
// kStart is a fault of the stand-in's own (no platform refuses a start with an error);
// kSilentStart is a platform's refused start: success, and then no audio ever comes.
enum class FailStep { kNone, kEngine, kRecorder, kRealize, kStart, kSilentStart, kEnqueue };

// SLHOST_PERIOD_MS: the device's hardware period, which sizes the platform's buffer (below).
constexpr unsigned kDefaultPeriodMs = 20;
constexpr unsigned kMinPeriodMs = 1;
constexpr unsigned kMaxPeriodMs = 40;
// SLHOST_RING_MS, in milliseconds of real time, in place of the size the period gives; `input`
// turns the phone model off.
constexpr unsigned kMinRingMs = 10;
constexpr unsigned kMaxRingMs = 60000;

// Paced speeds, times real time; 0 (unpaced) is the other value allowed.
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 10000;

// A Settings made in code records the ramp; read from an environment without SLHOST_INPUT it
// records the sound server's default source, or ALSA's default device when no server answers.
struct Settings {
  InputKind input = InputKind::kRamp;
  std::string inputPath;  // for kFile
  std::string device;     // ALSA device name, for kDevice
  DeviceRoute route = DeviceRoute::kAlsa;
  std::string serverSource;  // for kServer; empty: the server's default source
  double speed = 1.0;        // times real time; 0 fills each queued buffer at once
  FailStep fail = FailStep::kNone;
  uint64_t failingEnqueue = 0;  // for kEnqueue: the 1-based number of the refused Enqueue
  // The device's hardware period, in milliseconds: the platform's buffer for a reader that is
  // away (a callback that takes long, a stopped process) is sized from it, as on a phone.
  unsigned periodMs = kDefaultPeriodMs;
  // That buffer's whole size in milliseconds of real time when set; 0: from the period.
  unsigned ringMs = 0;
  // SLHOST_RING_MS=input: no phone model, each input keeps what its own buffer holds.
  bool inputBuffers = false;
  std::string tracePath;  // empty: no trace
};

// Reads SLHOST_INPUT, SLHOST_SPEED, SLHOST_PERIOD_MS, SLHOST_RING_MS, SLHOST_FAIL and
// SLHOST_TRACE. On a malformed
// value returns false and says which in `error`.
bool readSettings(Settings* settings, std::string* error);

}  // namespace slhost

#endif
