// The stand-in is configured from the environment, the way a platform is configured outside
// the program that uses it.
#ifndef SLHOST_SETTINGS_H
#define SLHOST_SETTINGS_H

#include <string>

namespace slhost {

enum class InputKind { kRamp, kFile, kDevice };
// Where a kDevice input is heard from: the sound server when one answers, else ALSA; the server
// only; ALSA only.
enum class DeviceRoute { kServerOrAlsa, kServer, kAlsa };
enum class FailStep { kNone, kEngine, kRecorder, kRealize };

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
  std::string tracePath;  // empty: no trace
};

// Reads SLHOST_INPUT, SLHOST_SPEED, SLHOST_FAIL and SLHOST_TRACE. On a malformed value returns
// false and says which in `error`.
bool readSettings(Settings* settings, std::string* error);

}  // namespace slhost

#endif
