#include "pulse_library.h"

#include <dlfcn.h>

#include <mutex>

namespace slhost {
namespace {

// The soname of the library the headers describe.
constexpr const char* kLibraryName = "libpulse.so.0";

struct Loaded {
  PulseLibrary functions{};
  bool ok = false;
  std::string reason;
};

Loaded load() {
  Loaded loaded;
  // Never unloaded, as a library linked in would not be.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    loaded.reason = std::string("cannot load the sound server library: ") + dlerror();
    return loaded;
  }
#define SLHOST_PULSE_LOAD(name)                                                                  \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));             \
  if (loaded.functions.name == nullptr) {                                                        \
    loaded.reason =                                                                              \
        std::string("cannot load the sound server library: ") + kLibraryName + " has no " #name; \
    return loaded;                                                                               \
  }
  SLHOST_PULSE_FUNCTIONS(SLHOST_PULSE_LOAD)
#undef SLHOST_PULSE_LOAD
  loaded.ok = true;
  return loaded;
}

}  // namespace

const PulseLibrary* pulseLibrary(std::string* reason) {
  static const Loaded loaded = load();
  if (!loaded.ok) *reason = loaded.reason;
  return loaded.ok ? &loaded.functions : nullptr;
}

}  // namespace slhost
