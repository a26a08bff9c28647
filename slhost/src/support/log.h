// What the stand-in has to say goes where a platform's log would: one line each, here on stderr,
// and, when SLHOST_TRACE names a file, one line per platform call into that file.
#ifndef SLHOST_LOG_H
#define SLHOST_LOG_H

#include <string>

namespace slhost {

// One line on stderr, prefixed "slhost: ", when stderr takes it at once.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends later trace lines to `path` (appended); an empty path turns tracing off. False, with
// a line on stderr, when the file cannot be opened.
bool openTrace(const std::string& path);

// One trace line, written with a single append so lines of two threads never mix.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace slhost

#endif
