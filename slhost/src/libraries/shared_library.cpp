// Opening a library at run time and finding its functions by name, with the reason on failure.
#include "libraries/shared_library.h"

#include <dlfcn.h>

namespace slhost {

void* openLibrary(const char* soname, const char* what, std::string* reason) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) *reason = std::string("cannot load the ") + what + ": " + dlerror();
  return handle;
}

void* libraryFunction(void* handle, const char* soname, const char* what, const char* name,
                      std::string* reason) {
  void* function = dlsym(handle, name);
  if (function == nullptr) {
    *reason = std::string("cannot load the ") + what + ": " + soname + " has no " + name;
  }
  return function;
}

}  // namespace slhost
