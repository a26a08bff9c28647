// The stop wake-up of a real input: interrupt() may come from any thread while the capture
// thread waits on the device or the server, so it is a flag and an eventfd that every such
// wait polls as well.
#ifndef SLHOST_WAKE_EVENT_H
#define SLHOST_WAKE_EVENT_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace slhost {

class WakeEvent {
 public:
  WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent() {
    if (fd_ >= 0) close(fd_);
  }

  // False, with the reason, when no eventfd can be had.
  bool open(std::string* reason) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) return true;
    *reason = std::string("cannot create an eventfd: ") + std::strerror(errno);
    return false;
  }

  int fd() const { return fd_; }
  bool signalled() const { return signalled_.load(); }

  // From any thread: every wait on fd() returns, now and later.
  void signal() {
    signalled_.store(true);
    if (fd_ < 0) return;
    const uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_ = -1;
  std::atomic<bool> signalled_{false};
};

}  // namespace slhost

#endif
