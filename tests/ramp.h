// The stand-in's ramp input: the k-th sample captured is k modulo 65536, as 16-bit little endian.
#ifndef TESTS_RAMP_H
#define TESTS_RAMP_H

#include <cstdint>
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

// The platform's buffer, in real time, for tests that are not about losses: ten times a
// phone's 200 ms, its track 600 ms, so that a loaded test machine that holds a callback a moment
// neither loses audio nor finds the buffer full.
constexpr const char* kGenerousRingMs = "2000";

}  // namespace testing_support

#endif
