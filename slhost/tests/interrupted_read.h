// A read of a real input that blocks on another thread until interrupt() ends it.
#ifndef SLHOST_TESTS_INTERRUPTED_READ_H
#define SLHOST_TESTS_INTERRUPTED_READ_H

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "inputs/input.h"

struct InterruptedRead {
  size_t wanted;      // what the read asked for
  size_t got;         // what it returned
  double returnedMs;  // from interrupt() to the read's return
};

// Starts a read of `frames` on another thread, interrupts it after `wait`, and waits for it.
inline InterruptedRead interruptBlockedRead(slhost::Input& input, size_t frames,
                                            std::chrono::milliseconds wait) {
  std::vector<int16_t> samples(frames);
  size_t got = frames;
  std::thread reader([&] { got = input.read(samples.data(), samples.size()); });
  std::this_thread::sleep_for(wait);
  const auto interrupted = std::chrono::steady_clock::now();
  input.interrupt();
  reader.join();
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - interrupted;
  return {frames, got, took.count()};
}

#endif
