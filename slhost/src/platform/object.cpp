// The object shape every platform object shares: Realize, GetState, GetInterface, Destroy.
#include "platform/object.h"

#include <SLES/OpenSLES_Android.h>

#include <cstring>
#include <new>

#include "support/log.h"

namespace slhost {
namespace {

// Implements the object interface that callers reach through a table of C functions. Each function
// that needs the object recovers it from the handle with Object::fromHandle, and most trace the
// call before acting. Realize runs the derived class's onRealize and records success in realized_,
// which getInterface requires before it gives anything out. Destroy deletes the object, so its
// handle must not be used afterwards.
const char* idName(SLInterfaceID iid) {
  if (sameId(iid, SL_IID_ENGINE)) return "SL_IID_ENGINE";
  if (sameId(iid, SL_IID_RECORD)) return "SL_IID_RECORD";
  if (sameId(iid, SL_IID_OBJECT)) return "SL_IID_OBJECT";
  if (sameId(iid, SL_IID_ANDROIDSIMPLEBUFFERQUEUE)) return "SL_IID_ANDROIDSIMPLEBUFFERQUEUE";
  return "unknown";
}

SLresult objectRealize(SLObjectItf self, SLboolean async) {
  Object* object = Object::fromHandle(self);
  trace("Realize %s %u", object->name(), async);
  // Asynchronous realisation would report through a callback, which nothing here registers.
  if (async != SL_BOOLEAN_FALSE) return SL_RESULT_FEATURE_UNSUPPORTED;
  return object->realize();
}

SLresult objectResume(SLObjectItf self, SLboolean) {
  trace("Resume %s", Object::fromHandle(self)->name());
  return SL_RESULT_PRECONDITIONS_VIOLATED;  // objects are never suspended here
}

SLresult objectGetState(SLObjectItf self, SLuint32* pState) {
  if (pState == nullptr) return SL_RESULT_PARAMETER_INVALID;
  *pState =
      Object::fromHandle(self)->realized() ? SL_OBJECT_STATE_REALIZED : SL_OBJECT_STATE_UNREALIZED;
  return SL_RESULT_SUCCESS;
}

SLresult objectGetInterface(SLObjectItf self, const SLInterfaceID iid, void* pInterface) {
  Object* object = Object::fromHandle(self);
  trace("GetInterface %s %s", object->name(), idName(iid));
  return object->getInterface(iid, pInterface);
}

SLresult objectRegisterCallback(SLObjectItf, slObjectCallback, void*) {
  return SL_RESULT_FEATURE_UNSUPPORTED;
}

void objectAbortAsyncOperation(SLObjectItf) {}

void objectDestroy(SLObjectItf self) {
  Object* object = Object::fromHandle(self);
  // Traced before the delete, while the object can still give its name.
  trace("Destroy %s", object->name());
  delete object;
}

// Filled by position, so the order must match the members of SLObjectItf_.
const SLObjectItf_ objectTable = {
    objectRealize,      objectResume,           objectGetState,
    objectGetInterface, objectRegisterCallback, objectAbortAsyncOperation,
    objectDestroy,
};

}  // namespace

// Compares contents, not pointers, so a caller's own copy of an identifier matches. Null matches
// nothing, not even another null.
bool sameId(SLInterfaceID a, SLInterfaceID b) {
  return a != nullptr && b != nullptr && std::memcmp(a, b, sizeof *a) == 0;
}

Object::Object(const char* name) : name_(name), objectItf_{&objectTable, this} {}

SLresult Object::realize() {
  // Only success sets realized_, so a second Realize is refused after a success but may be tried
  // again after a failure.
  if (realized_) return SL_RESULT_PRECONDITIONS_VIOLATED;
  SLresult result;
  try {
    result = onRealize();
  } catch (const std::bad_alloc&) {
    logLine("Realize %s: out of memory", name_);
    result = SL_RESULT_MEMORY_FAILURE;
  }
  realized_ = result == SL_RESULT_SUCCESS;
  return result;
}

SLresult Object::getInterface(SLInterfaceID iid, void* pInterface) {
  if (iid == nullptr || pInterface == nullptr) return SL_RESULT_PARAMETER_INVALID;
  // This applies to SL_IID_OBJECT too, although the caller already holds that handle.
  if (!realized_) return SL_RESULT_PRECONDITIONS_VIOLATED;
  if (sameId(iid, SL_IID_OBJECT)) {
    *static_cast<SLObjectItf*>(pInterface) = handle();
    return SL_RESULT_SUCCESS;
  }
  // The derived class writes pInterface itself when it knows the identifier.
  return findInterface(iid, pInterface) ? SL_RESULT_SUCCESS : SL_RESULT_FEATURE_UNSUPPORTED;
}

}  // namespace slhost
