/*
 * Loads the sound server's client library on first use and hands out its function table, or the
 * reason there is none.
 */
#include "pulse_library.h"

#include "shared_library.h"

namespace slhost {
namespace {

// The soname of the library the headers describe.
constexpr const char* kLibraryName = "libpulse.so.0";
constexpr const char* kWhat = "sound server library";

LoadedLibrary<PulseLibrary> load() {
  LoadedLibrary<PulseLibrary> loaded;
  void* handle = openLibrary(kLibraryName, kWhat, &loaded.reason);
  if (handle == nullptr) return loaded;
// Returns from load() at the first function not found, so `ok` stays false.
#define SLHOST_LOAD(name) SLHOST_LOAD_FUNCTION(loaded, handle, kLibraryName, kWhat, name)
  SLHOST_PULSE_FUNCTIONS(SLHOST_LOAD)
#undef SLHOST_LOAD
  loaded.ok = true;
  return loaded;
}

}  // namespace

const PulseLibrary* pulseLibrary(std::string* reason) {
  // A failed load is kept as well: later calls get the same reason without another try.
  static const LoadedLibrary<PulseLibrary> loaded = load();
  return loadedFunctions(loaded, reason);
}

}  // namespace slhost
