// The stand-in's ramp input: the k-th sample captured is k modulo 65536, as 16-bit little endian.
#ifndef TESTS_RAMP_H
#define TESTS_RAMP_H

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testing_support {

// Empty when `data` is whole samples k, k+1, ... of the ramp from `first`; otherwise where not.
inline std::string rampMismatch(const std::string& data, uint64_t first = 0) {
  if (data.size() % 2 != 0) return "odd size " + std::to_string(data.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < data.size() / 2; ++i) {
    const unsigned sample = bytes[2 * i] | bytes[2 * i + 1] << 8;
    if (sample != (first + i) % 65536) {
      return "sample " + std::to_string(first + i) + " is " + std::to_string(sample);
    }
  }
  return "";
}

// The stand-in's device holds 400 ms of audio for a late reader, which at speed N is 400/N ms of
// real time: too little for a loaded test machine. Tests that are not about losses give it
// 400 ms of real time instead, as SLHOST_RING_MS; empty for speeds up to 1.
inline std::string ringForRealTime(const std::string& speed) {
  const double value = std::strtod(speed.c_str(), nullptr);
  if (!(value > 1)) return "";
  const long ms = long(400 * value);
  return std::to_string(ms < 60000 ? ms : 60000);
}

}  // namespace testing_support

#endif
