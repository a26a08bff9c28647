// Loads libasound.so.2, the soname of the library whose headers the build uses.
#include "libraries/alsa_library.h"

namespace slhost {

SLHOST_DEFINE_LIBRARY_LOADER(AlsaLibrary, alsaLibrary, SLHOST_ALSA_FUNCTIONS, "libasound.so.2",
                             "ALSA library")

}  // namespace slhost
