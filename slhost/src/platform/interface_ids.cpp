// The stand-in's own interface identifiers; objects compare them by value.
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>

namespace {

// Defines the interface identifiers and exports a pointer to each under its SL_IID name. sameId
// compares whole structures, so an added identifier needs a value of its own.
const SLInterfaceID_ nullId = {0x00000000, 0x0000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0}};
const SLInterfaceID_ objectId = {0x510f1e01, 0x0001, 0x4d2a, 0x8c01, {0x5e, 0x0b, 0, 0, 0, 1}};
const SLInterfaceID_ engineId = {0x510f1e01, 0x0002, 0x4d2a, 0x8c01, {0x5e, 0x0b, 0, 0, 0, 2}};
const SLInterfaceID_ recordId = {0x510f1e01, 0x0003, 0x4d2a, 0x8c01, {0x5e, 0x0b, 0, 0, 0, 3}};
const SLInterfaceID_ bufferQueueId = {0x510f1e01, 0x0004, 0x4d2a, 0x8c01, {0x5e, 0x0b, 0, 0, 0, 4}};

}  // namespace

extern "C" {
// These rely on the headers declaring them extern: a C++ const is otherwise private to its file,
// even inside these braces.
const SLInterfaceID SL_IID_NULL = &nullId;
const SLInterfaceID SL_IID_OBJECT = &objectId;
const SLInterfaceID SL_IID_ENGINE = &engineId;
const SLInterfaceID SL_IID_RECORD = &recordId;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &bufferQueueId;
}
