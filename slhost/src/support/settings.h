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
enum class FailStep { kNone, kEngine, kRecorder, kRealize, kStart, kEnqueue };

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
  size_t ringFrames = 6400;     // what the device holds for a late reader: 400 ms
  std::string tracePath;        // empty: no trace
};

// Bounds of SLHOST_RING_MS, in milliseconds of audio.
constexpr unsigned kMinRingMs = 20;
constexpr unsigned kMaxRingMs = 60000;

// Reads SLHOST_INPUT, SLHOST_SPEED, SLHOST_RING_MS, SLHOST_FAIL and SLHOST_TRACE. On a malformed
// value returns false and says which in `error`.
bool readSettings(Settings* settings, std::string* error);

}  // namespace slhost

#endif
