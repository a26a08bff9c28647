/*
 * Loads the ALSA functions at run time on the first request and gives later callers the same
 * table, or the reason there is none.
 */
#include "alsa_library.h"

#include "shared_library.h"

namespace slhost {
namespace {

// The soname of the library the headers describe.
constexpr const char* kLibraryName = "libasound.so.2";
constexpr const char* kWhat = "ALSA library";

LoadedLibrary<AlsaLibrary> load() {
  LoadedLibrary<AlsaLibrary> loaded;
  void* handle = openLibrary(kLibraryName, kWhat, &loaded.reason);
  if (handle == nullptr) return loaded;
#define SLHOST_LOAD(name) SLHOST_LOAD_FUNCTION(loaded, handle, kLibraryName, kWhat, name)
  SLHOST_ALSA_FUNCTIONS(SLHOST_LOAD)
#undef SLHOST_LOAD
  loaded.ok = true;
  return loaded;
}

}  // namespace

const AlsaLibrary* alsaLibrary(std::string* reason) {
  // Initialised once even when threads arrive together; a failed load is kept too, and not tried
  // again.
  static const LoadedLibrary<AlsaLibrary> loaded = load();
  return loadedFunctions(loaded, reason);
}

}  // namespace slhost
