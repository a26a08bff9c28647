// The real input: the sound server's source, an ALSA device, or by default the server's
// default source when a server answers and ALSA's default device when none does.
#include "inputs/input.h"
#include "inputs/pulse_input.h"

namespace slhost {
namespace {

const char kNoInputHint[] =
    " (and no sound server answers; SLHOST_INPUT=ramp records a test ramp instead)";

class ServerOrAlsaInput : public Input {
 public:
  explicit ServerOrAlsaInput(std::string alsaDevice) : alsaDevice_(std::move(alsaDevice)) {}

  bool open(std::string* reason) override {
    std::unique_ptr<ServerInput> server = makeServerInput("");
    std::string serverReason;
    if (server->open(&serverReason)) {
      chosen_ = std::move(server);
      return true;
    }
    // A server that answers and refuses is a failure to report; no server at all is not.
    if (server->serverAnswered()) {
      *reason = serverReason;
      return false;
    }
    server.reset();
    chosen_ = makeAlsaInput(alsaDevice_);
    if (chosen_->open(reason)) return true;
    // Most often a machine without sound at all, such as a container or a server.
    *reason += kNoInputHint;
    return false;
  }

  void start() override { chosen_->start(); }
  void willRead(uint64_t frames) override { chosen_->willRead(frames); }
  size_t read(int16_t* samples, size_t frames) override { return chosen_->read(samples, frames); }
  void interrupt() override {
    if (chosen_) chosen_->interrupt();
  }
  void readingEnded() override { chosen_->readingEnded(); }
  size_t periodFrames() const override { return chosen_ ? chosen_->periodFrames() : 0; }
  uint64_t framesLost() const override { return chosen_ ? chosen_->framesLost() : 0; }

 private:
  const std::string alsaDevice_;
  std::unique_ptr<Input> chosen_;
};

}  // namespace

std::unique_ptr<Input> makeDeviceInput(const Settings& settings) {
  switch (settings.route) {
    case DeviceRoute::kServer:
      return makeServerInput(settings.serverSource);
    case DeviceRoute::kServerOrAlsa:
      return std::make_unique<ServerOrAlsaInput>(settings.device);
    case DeviceRoute::kAlsa:
      break;
  }
  return makeAlsaInput(settings.device);
}

}  // namespace slhost
