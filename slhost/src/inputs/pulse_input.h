// The sound server's input (PulseAudio, or PipeWire through pipewire-pulse), in pulse_input.cpp.
#ifndef SLHOST_PULSE_INPUT_H
#define SLHOST_PULSE_INPUT_H

#include <memory>
#include <string>

#include "inputs/input.h"

namespace slhost {

class ServerInput : public Input {
 public:
  // After a failed open(): whether a server answered at all (it then refused the stream).
  virtual bool serverAnswered() const = 0;
};

// Records `source` of the server that libpulse finds (PULSE_SERVER, or the session's own);
// an empty `source` is the server's default source.
std::unique_ptr<ServerInput> makeServerInput(const std::string& source);

}  // namespace slhost

#endif
