// The shape shared by the stand-in's objects: each interface is a pointer to its method table
// followed by its owner, and its handle is the address of that pointer.
#ifndef SLHOST_OBJECT_H
#define SLHOST_OBJECT_H

#include <SLES/OpenSLES.h>

namespace slhost {

template <class Table, class Owner>
struct Interface {
  const Table* table;  // first, so a handle is also the address of the whole Interface
  Owner* owner;

  const Table* const* handle() { return &table; }
  static Owner* ownerOf(const Table* const* handle) {
    return reinterpret_cast<const Interface*>(handle)->owner;
  }
};

bool sameId(SLInterfaceID a, SLInterfaceID b);

class Object {
 public:
  explicit Object(const char* name);
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  SLObjectItf handle() { return objectItf_.handle(); }
  static Object* fromHandle(SLObjectItf handle) { return decltype(objectItf_)::ownerOf(handle); }

  const char* name() const { return name_; }
  bool realized() const { return realized_; }

  SLresult realize();
  SLresult getInterface(SLInterfaceID iid, void* pInterface);

 protected:
  // Hooks for each kind of object.
  virtual SLresult onRealize() = 0;
  // Stores the interface `iid` into `pInterface`, or returns false when the object has none.
  virtual bool findInterface(SLInterfaceID iid, void* pInterface) = 0;

 private:
  const char* const name_;
  bool realized_ = false;
  Interface<SLObjectItf_, Object> objectItf_;
};

}  // namespace slhost

#endif
