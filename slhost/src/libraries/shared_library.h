// How a library that an input loads when it is first opened (rather than with the program, so
// that recordings that do not use it never map it) is declared and loaded: its functions are
// filled in by name from a list such as SLHOST_ALSA_FUNCTIONS.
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

}  // namespace slhost

// One member per function of a library's list, under the function's own name and type.
#define SLHOST_FUNCTION_POINTER(name) decltype(&::name) name;

// Defines `const Functions* getter(std::string* reason)`: loads `soname` on first use (from
// any thread) and fills every function that LIST names; nullptr with the reason, naming the
// library as `what`, when the library or any function is missing.
#define SLHOST_DEFINE_LIBRARY_LOADER(Functions, getter, LIST, soname, what)    \
  const Functions* getter(std::string* reason) {                               \
    struct Loaded {                                                            \
      Functions functions{};                                                   \
      bool ok = false;                                                         \
      std::string reason;                                                      \
    };                                                                         \
    static const Loaded loaded = [] {                                          \
      Loaded library;                                                          \
      const char* const librarySoname = soname;                                \
      const char* const libraryWhat = what;                                    \
      void* handle = openLibrary(librarySoname, libraryWhat, &library.reason); \
      if (handle == nullptr) return library;                                   \
      LIST(SLHOST_LOAD_FUNCTION)                                               \
      library.ok = true;                                                       \
      return library;                                                          \
    }();                                                                       \
    if (!loaded.ok) *reason = loaded.reason;                                   \
    return loaded.ok ? &loaded.functions : nullptr;                            \
  }

// Used by SLHOST_DEFINE_LIBRARY_LOADER: fills `library.functions.name` from `handle`, or gives
// up with the reason.
#define SLHOST_LOAD_FUNCTION(name)                                                  \
  library.functions.name = reinterpret_cast<decltype(&::name)>(                     \
      libraryFunction(handle, librarySoname, libraryWhat, #name, &library.reason)); \
  if (library.functions.name == nullptr) return library;

#endif
