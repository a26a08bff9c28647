#include "alsa_library.h"

#include <dlfcn.h>

#include <mutex>

namespace slhost {
namespace {

// The soname of the library the headers describe.
constexpr const char* kLibraryName = "libasound.so.2";

struct Loaded {
  AlsaLibrary functions{};
  bool ok = false;
  std::string reason;
};

Loaded load() {
  Loaded loaded;
  // Never unloaded: ALSA's plugins keep pointers into it.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    loaded.reason = std::string("cannot load the ALSA library: ") + dlerror();
    return loaded;
  }
#define SLHOST_ALSA_LOAD(name)                                                           \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));     \
  if (loaded.functions.name == nullptr) {                                                \
    loaded.reason =                                                                      \
        std::string("cannot load the ALSA library: ") + kLibraryName + " has no " #name; \
    return loaded;                                                                       \
  }
  SLHOST_ALSA_FUNCTIONS(SLHOST_ALSA_LOAD)
#undef SLHOST_ALSA_LOAD
  loaded.ok = true;
  return loaded;
}

}  // namespace

const AlsaLibrary* alsaLibrary(std::string* reason) {
  static const Loaded loaded = load();
  if (!loaded.ok) *reason = loaded.reason;
  return loaded.ok ? &loaded.functions : nullptr;
}

}  // namespace slhost
