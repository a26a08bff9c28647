// Reading the stand-in's settings from the environment; a bad value is refused with the reason.
#include "support/settings.h"

#include <cstdlib>
#include <cstring>

namespace slhost {
namespace {

// An unset variable reads as an empty string, so the callers below treat unset and set-but-empty
// alike. The pointer can refer to the environment's own storage, so it must not be kept across a
// later setenv.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Digits only, no sign or blanks, and no overflow.
bool wholeNumber(const std::string& text, uint64_t* value) {
  // At most 18 digits keeps the largest value, 999999999999999999, below the 64-bit limit, so
  // stoull cannot throw. Leading zeros count towards the 18, and a refused text leaves `value`
  // untouched.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  *value = std::stoull(text);
  return true;
}

}  // namespace

bool readSettings(Settings* settings, std::string* error) {
  // Everything is parsed into this local copy and handed over only at the end, so a refused
  // variable leaves the caller's `settings` as it was. The first bad variable ends the reading, so
  // `error` names just that one.
  Settings result;

  const std::string input = variable("SLHOST_INPUT");
  const std::string filePrefix = "file:";
  const std::string devicePrefix = "device:";
  const std::string serverPrefix = "server:";
  if (input.empty() || input == "device") {
    result.input = InputKind::kDevice;
    result.device = "default";
    // Both spellings name ALSA's default device, but only the unset or empty one tries the sound
    // server first.
    result.route = input.empty() ? DeviceRoute::kServerOrAlsa : DeviceRoute::kAlsa;
  } else if (input == "server" || (input.compare(0, serverPrefix.size(), serverPrefix) == 0 &&
                                   input.size() > serverPrefix.size())) {
    result.input = InputKind::kDevice;
    result.route = DeviceRoute::kServer;
    if (input != "server") result.serverSource = input.substr(serverPrefix.size());
  } else if (input == "ramp") {
    result.input = InputKind::kRamp;
  } else if (input.compare(0, filePrefix.size(), filePrefix) == 0 &&
             input.size() > filePrefix.size()) {
    result.input = InputKind::kFile;
    result.inputPath = input.substr(filePrefix.size());
  } else if (input.compare(0, devicePrefix.size(), devicePrefix) == 0 &&
             input.size() > devicePrefix.size()) {
    result.input = InputKind::kDevice;
    // Only the leading prefix is cut, so later colons survive: "device:hw:1,0" gives "hw:1,0". The
    // route stays at its kAlsa default.
    result.device = input.substr(devicePrefix.size());
  } else {
    *error =
        "SLHOST_INPUT: expected server, server:SOURCE, device, device:NAME, ramp or file:PATH, "
        "got '" +
        input + "'";
    return false;
  }

  const char* speed = variable("SLHOST_SPEED");
  // Without this test an empty value would parse as 0 and turn pacing off instead of keeping the
  // default of 1.
  if (*speed != '\0') {
    char* end = nullptr;
    // When nothing can be parsed, `end` stays at the start of the text, so the check for leftover
    // characters also refuses "fast", just as it does "2x". NaN fails each comparison and is
    // refused by the negated range.
    const double value = std::strtod(speed, &end);
    // Below the range a recording would crawl; above it the clock's arithmetic stops being
    // exact enough to pace by.
    if (*end != '\0' || !(value == 0 || (value >= kMinSpeed && value <= kMaxSpeed))) {
      *error = std::string("SLHOST_SPEED: expected 0 or a number from 0.01 to 10000, got '") +
               speed + "'";
      return false;
    }
    result.speed = value;
  }

  const std::string period = variable("SLHOST_PERIOD_MS");
  if (!period.empty()) {
    uint64_t ms = 0;
    if (!wholeNumber(period, &ms) || ms < kMinPeriodMs || ms > kMaxPeriodMs) {
      *error = "SLHOST_PERIOD_MS: expected a whole number from 1 to 40, got '" + period + "'";
      return false;
    }
    // The range check comes first, on the 64-bit value, so this narrowing cannot lose digits.
    result.periodMs = unsigned(ms);
  }

  const std::string ring = variable("SLHOST_RING_MS");
  if (ring == "input") {
    result.inputBuffers = true;
  } else if (!ring.empty()) {
    uint64_t ms = 0;
    // The lower bound also refuses 0, which leaves 0 in `ringMs` free to mean that the size comes
    // from the period.
    if (!wholeNumber(ring, &ms) || ms < kMinRingMs || ms > kMaxRingMs) {
      *error =
          "SLHOST_RING_MS: expected input or a whole number from 10 to 60000, got '" + ring + "'";
      return false;
    }
    result.ringMs = unsigned(ms);
  }

  const std::string fail = variable("SLHOST_FAIL");
  const std::string enqueuePrefix = "enqueue:";
  if (fail.empty()) {
    result.fail = FailStep::kNone;
  } else if (fail == "engine") {
    result.fail = FailStep::kEngine;
  } else if (fail == "recorder") {
    result.fail = FailStep::kRecorder;
  } else if (fail == "realize") {
    result.fail = FailStep::kRealize;
  } else if (fail == "start") {
    result.fail = FailStep::kStart;
  } else if (fail == "silent-start") {
    result.fail = FailStep::kSilentStart;
  } else if (fail.compare(0, enqueuePrefix.size(), enqueuePrefix) == 0 &&
             wholeNumber(fail.substr(enqueuePrefix.size()), &result.failingEnqueue) &&
             result.failingEnqueue > 0) {
    // The prefix is tested before `substr`, which would throw on a text shorter than the prefix.
    // The number is already in `result` by now: "enqueue:3" stores 3, while "enqueue:" and
    // "enqueue:0" are refused.
    result.fail = FailStep::kEnqueue;
  } else {
    *error =
        "SLHOST_FAIL: expected engine, recorder, realize, start, silent-start or enqueue:N, got '" +
        fail + "'";
    return false;
  }

  // The path is taken as it is; no value is refused here and no file is opened.
  result.tracePath = variable("SLHOST_TRACE");
  *settings = result;
  return true;
}

}  // namespace slhost
