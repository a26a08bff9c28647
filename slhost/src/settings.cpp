/*
 * Turns four environment variables into one Settings, stopping at the first value it cannot
 * accept. Each is read through a helper that makes an unset variable look empty, so unset and
 * empty mean the same default. The values gather in a local copy that reaches the caller only
 * after the last check, so a refusal leaves the caller's settings as they were and fills in only
 * the error.
 */
#include "settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace slhost {
namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool readSettings(Settings* settings, std::string* error) {
  Settings result;

  const std::string input = variable("SLHOST_INPUT");
  const std::string filePrefix = "file:";
  const std::string devicePrefix = "device:";
  const std::string serverPrefix = "server:";
  if (input.empty() || input == "device") {
    result.input = InputKind::kDevice;
    result.device = "default";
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
    // "file:/tmp/a" gives "/tmp/a"; a bare "file:" fails the size test and ends in the refusal
    // below.
    result.inputPath = input.substr(filePrefix.size());
  } else if (input.compare(0, devicePrefix.size(), devicePrefix) == 0 &&
             input.size() > devicePrefix.size()) {
    // The route is not set here: it keeps the kAlsa that Settings starts with.
    result.input = InputKind::kDevice;
    result.device = input.substr(devicePrefix.size());
  } else {
    *error =
        "SLHOST_INPUT: expected server, server:SOURCE, device, device:NAME, ramp or file:PATH, "
        "got '" +
        input + "'";
    return false;
  }

  const char* speed = variable("SLHOST_SPEED");
  if (*speed != '\0') {
    char* end = nullptr;
    const double value = std::strtod(speed, &end);
    // In "2x" parsing stops at the x, so `end` is not at the terminator; "inf" and "nan" parse
    // whole and need the isfinite test.
    if (*end != '\0' || !std::isfinite(value) || value < 0) {
      *error = std::string("SLHOST_SPEED: expected a number of 0 or more, got '") + speed + "'";
      return false;
    }
    result.speed = value;
  }

  const std::string fail = variable("SLHOST_FAIL");
  if (fail.empty()) {
    result.fail = FailStep::kNone;
  } else if (fail == "engine") {
    result.fail = FailStep::kEngine;
  } else if (fail == "recorder") {
    result.fail = FailStep::kRecorder;
  } else if (fail == "realize") {
    result.fail = FailStep::kRealize;
  } else {
    *error = "SLHOST_FAIL: expected engine, recorder or realize, got '" + fail + "'";
    return false;
  }

  result.tracePath = variable("SLHOST_TRACE");
  *settings = result;
  return true;
}

}  // namespace slhost
