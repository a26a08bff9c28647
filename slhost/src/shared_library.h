// A library that an input loads when it is first opened rather than with the program, so that
// recordings that do not use it never map it. Its functions are filled in by name from a list
// such as SLHOST_ALSA_FUNCTIONS.
#ifndef SLHOST_SHARED_LIBRARY_H
#define SLHOST_SHARED_LIBRARY_H

#include <string>

namespace slhost {

// Opens `soname` for good (never unloaded, as a library linked in would not be). On failure
// returns nullptr and says why in `reason`, naming the library as `what`.
void* openLibrary(const char* soname, const char* what, std::string* reason);

// The function `name` of an opened library; nullptr with the reason when it has none.
void* libraryFunction(void* handle, const char* soname, const char* what, const char* name,
                      std::string* reason);

// The outcome of loading a library's functions, made once and kept.
template <class Functions>
struct LoadedLibrary {
  Functions functions{};
  bool ok = false;
  std::string reason;
};

// The library's functions when they all loaded; otherwise nullptr with the reason.
template <class Functions>
const Functions* loadedFunctions(const LoadedLibrary<Functions>& loaded, std::string* reason) {
  if (!loaded.ok) *reason = loaded.reason;
  return loaded.ok ? &loaded.functions : nullptr;
}

}  // namespace slhost

// Fills `loaded.functions.name` from `handle`, or leaves the function with the reason.
#define SLHOST_LOAD_FUNCTION(loaded, handle, soname, what, name)     \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(       \
      libraryFunction(handle, soname, what, #name, &loaded.reason)); \
  if (loaded.functions.name == nullptr) return loaded;

#endif
