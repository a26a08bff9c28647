// Host stand-in for the device's simple buffer queue extension.
#ifndef SLHOST_OPENSLES_ANDROID_H
#define SLHOST_OPENSLES_ANDROID_H

#include <SLES/OpenSLES.h>

#ifdef __cplusplus
extern "C" {
#endif

// The top bit is set, which keeps this value apart from the small locator numbers of the base
// header.
#define SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE ((SLuint32)0x800007BD)

typedef struct SLDataLocator_AndroidSimpleBufferQueue {
  SLuint32 locatorType;
  SLuint32 numBuffers;
} SLDataLocator_AndroidSimpleBufferQueue;

extern const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE;

struct SLAndroidSimpleBufferQueueItf_;
typedef const struct SLAndroidSimpleBufferQueueItf_* const* SLAndroidSimpleBufferQueueItf;

// No buffer is passed, so the receiver must work out through pContext which one completed; buffers
// complete in the order they were queued.
typedef void (*slAndroidSimpleBufferQueueCallback)(SLAndroidSimpleBufferQueueItf caller,
                                                   void* pContext);

typedef struct SLAndroidSimpleBufferQueueState_ {
  // With two buffers queued on a fresh queue and the first completed, count is 1 and index is 1.
  SLuint32 count;  // buffers queued, the one being filled included
  SLuint32 index;  // buffers completed since the queue was created or cleared
} SLAndroidSimpleBufferQueueState;

struct SLAndroidSimpleBufferQueueItf_ {
  // The size is in bytes: 3200 mono 16-bit samples need 6400. Despite the const, a recorder writes
  // into pBuffer, so the memory must be writable and stay alive until its completion.
  SLresult (*Enqueue)(SLAndroidSimpleBufferQueueItf self, const void* pBuffer, SLuint32 size);
  SLresult (*Clear)(SLAndroidSimpleBufferQueueItf self);
  SLresult (*GetState)(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState* pState);
  SLresult (*RegisterCallback)(SLAndroidSimpleBufferQueueItf self,
                               slAndroidSimpleBufferQueueCallback callback, void* pContext);
};

#ifdef __cplusplus
}
#endif

#endif
