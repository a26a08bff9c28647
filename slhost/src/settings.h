// The stand-in is configured from the environment, the way a platform is configured outside
// the program that uses it.
#ifndef SLHOST_SETTINGS_H
#define SLHOST_SETTINGS_H

#include <string>

namespace slhost {

enum class InputKind { kRamp, kFile };
enum class FailStep { kNone, kEngine, kRecorder, kRealize };

struct Settings {
  InputKind input = InputKind::kRamp;
  std::string inputPath;  // for kFile
  double speed = 1.0;     // times real time; 0 fills each queued buffer at once
  FailStep fail = FailStep::kNone;
  std::string tracePath;  // empty: no trace
};

// Reads SLHOST_INPUT, SLHOST_SPEED, SLHOST_FAIL and SLHOST_TRACE. On a malformed value returns
// false and says which in `error`.
bool readSettings(Settings* settings, std::string* error);

}  // namespace slhost

#endif
