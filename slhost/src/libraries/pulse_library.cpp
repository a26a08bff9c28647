// Loads libpulse.so.0, the soname of the library whose headers the build uses.
#include "libraries/pulse_library.h"

namespace slhost {

SLHOST_DEFINE_LIBRARY_LOADER(PulseLibrary, pulseLibrary, SLHOST_PULSE_FUNCTIONS, "libpulse.so.0",
                             "sound server library")

}  // namespace slhost
