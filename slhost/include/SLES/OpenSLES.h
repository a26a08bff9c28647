// Host stand-in for the platform's sound library: the declarations the recorder uses, at the
// include path the device build uses, so one set of program sources builds for both.
// Interfaces are tables of methods reached as (*itf)->Method(itf, ...).
#ifndef SLHOST_OPENSLES_H
#define SLHOST_OPENSLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t SLuint8;
typedef int16_t SLint16;
typedef uint16_t SLuint16;
typedef int32_t SLint32;
typedef uint32_t SLuint32;
// Four bytes wide, unlike the C++ bool, so an array of bool can't be passed where an array of
// these is expected, such as pInterfaceRequired.
typedef SLuint32 SLboolean;
typedef SLuint32 SLresult;
typedef SLint32 SLmillisecond_signed;
typedef SLuint32 SLmillisecond;

#define SL_BOOLEAN_FALSE ((SLboolean)0x00000000)
#define SL_BOOLEAN_TRUE ((SLboolean)0x00000001)

// Success is zero and each failure is nonzero, so a result must be compared with this value; the
// codes are unsigned, and a test for a negative result would never fire.
#define SL_RESULT_SUCCESS ((SLuint32)0x00000000)
#define SL_RESULT_PRECONDITIONS_VIOLATED ((SLuint32)0x00000001)
#define SL_RESULT_PARAMETER_INVALID ((SLuint32)0x00000002)
#define SL_RESULT_MEMORY_FAILURE ((SLuint32)0x00000003)
#define SL_RESULT_RESOURCE_ERROR ((SLuint32)0x00000004)
#define SL_RESULT_RESOURCE_LOST ((SLuint32)0x00000005)
#define SL_RESULT_IO_ERROR ((SLuint32)0x00000006)
#define SL_RESULT_BUFFER_INSUFFICIENT ((SLuint32)0x00000007)
#define SL_RESULT_CONTENT_CORRUPTED ((SLuint32)0x00000008)
#define SL_RESULT_CONTENT_UNSUPPORTED ((SLuint32)0x00000009)
#define SL_RESULT_CONTENT_NOT_FOUND ((SLuint32)0x0000000A)
#define SL_RESULT_PERMISSION_DENIED ((SLuint32)0x0000000B)
#define SL_RESULT_FEATURE_UNSUPPORTED ((SLuint32)0x0000000C)
#define SL_RESULT_INTERNAL_ERROR ((SLuint32)0x0000000D)
#define SL_RESULT_UNKNOWN_ERROR ((SLuint32)0x0000000E)
#define SL_RESULT_OPERATION_ABORTED ((SLuint32)0x0000000F)
#define SL_RESULT_CONTROL_LOST ((SLuint32)0x00000010)

// Interface ids are pointers to 16-byte identifiers; objects compare them by value.
struct SLInterfaceID_ {
  // The fields add up to 4 + 2 + 2 + 2 + 6 = 16 bytes with no padding between them, so two ids can
  // be compared as plain memory.
  SLuint32 time_low;
  SLuint16 time_mid;
  SLuint16 time_hi_and_version;
  SLuint16 clock_seq;
  SLuint8 node[6];
};
typedef const struct SLInterfaceID_* SLInterfaceID;

// These are pointer variables that need a definition in one source file. The extern also matters
// in C++, where a const at namespace scope would otherwise be private to each source file.
extern const SLInterfaceID SL_IID_NULL;
extern const SLInterfaceID SL_IID_OBJECT;
extern const SLInterfaceID SL_IID_ENGINE;
extern const SLInterfaceID SL_IID_RECORD;

// Objects.

#define SL_OBJECT_STATE_UNREALIZED ((SLuint32)0x00000001)
#define SL_OBJECT_STATE_REALIZED ((SLuint32)0x00000002)
#define SL_OBJECT_STATE_SUSPENDED ((SLuint32)0x00000003)

struct SLObjectItf_;
// A handle points to a pointer to the method table. An implementation can therefore keep that
// table pointer as the first member of its own structure and turn self back into the structure.
// The forward declaration lets the table's methods take the handle type.
typedef const struct SLObjectItf_* const* SLObjectItf;

typedef void (*slObjectCallback)(SLObjectItf caller, const void* pContext, SLuint32 event,
                                 SLresult result, SLuint32 param, void* pInterface);

struct SLObjectItf_ {
  SLresult (*Realize)(SLObjectItf self, SLboolean async);
  SLresult (*Resume)(SLObjectItf self, SLboolean async);
  SLresult (*GetState)(SLObjectItf self, SLuint32* pState);
  // pInterface is the address of the caller's interface variable, passed untyped. The compiler
  // can't check that the variable's type matches iid, nor that the & was written.
  SLresult (*GetInterface)(SLObjectItf self, const SLInterfaceID iid, void* pInterface);
  SLresult (*RegisterCallback)(SLObjectItf self, slObjectCallback callback, void* pContext);
  void (*AbortAsyncOperation)(SLObjectItf self);
  void (*Destroy)(SLObjectItf self);
};

// Data sources and sinks.

#define SL_DATALOCATOR_URI ((SLuint32)0x00000001)
#define SL_DATALOCATOR_ADDRESS ((SLuint32)0x00000002)
#define SL_DATALOCATOR_IODEVICE ((SLuint32)0x00000003)

#define SL_IODEVICE_AUDIOINPUT ((SLuint32)0x00000001)
#define SL_DEFAULTDEVICEID_AUDIOINPUT ((SLuint32)0xFFFFFFFF)

typedef struct SLDataLocator_IODevice_ {
  // The type comes first in each locator, so code handed only a void pointer can read this word
  // and then choose the structure to cast to.
  SLuint32 locatorType;
  SLuint32 deviceType;
  SLuint32 deviceID;
  SLObjectItf device;
} SLDataLocator_IODevice;

#define SL_DATAFORMAT_MIME ((SLuint32)0x00000001)
#define SL_DATAFORMAT_PCM ((SLuint32)0x00000002)

// Rates are in milliHertz: 16 kHz is 16000 * 1000 = 16000000. A plain 16000 would mean 16 Hz.
#define SL_SAMPLINGRATE_8 ((SLuint32)8000000)
#define SL_SAMPLINGRATE_16 ((SLuint32)16000000)
#define SL_SAMPLINGRATE_44_1 ((SLuint32)44100000)
#define SL_SAMPLINGRATE_48 ((SLuint32)48000000)

#define SL_PCMSAMPLEFORMAT_FIXED_8 ((SLuint16)0x0008)
#define SL_PCMSAMPLEFORMAT_FIXED_16 ((SLuint16)0x0010)

// Speaker positions are single bits that combine into channelMask: left and right together give
// 0x1 | 0x2 = 0x3, while a mono centre channel is 0x4 alone.
#define SL_SPEAKER_FRONT_LEFT ((SLuint32)0x00000001)
#define SL_SPEAKER_FRONT_RIGHT ((SLuint32)0x00000002)
#define SL_SPEAKER_FRONT_CENTER ((SLuint32)0x00000004)

#define SL_BYTEORDER_BIGENDIAN ((SLuint32)0x00000001)
#define SL_BYTEORDER_LITTLEENDIAN ((SLuint32)0x00000002)

typedef struct SLDataFormat_PCM_ {
  // Plays the same part as locatorType does in a locator: pFormat is untyped, and this first word
  // tells which format structure it points to.
  SLuint32 formatType;
  SLuint32 numChannels;
  SLuint32 samplesPerSec;  // in milliHertz
  SLuint32 bitsPerSample;
  // Bits each sample occupies in memory, which may exceed bitsPerSample; packed 16-bit samples
  // have 16 in both.
  SLuint32 containerSize;
  SLuint32 channelMask;
  SLuint32 endianness;
} SLDataFormat_PCM;

typedef struct SLDataSource_ {
  void* pLocator;
  void* pFormat;
} SLDataSource;

typedef struct SLDataSink_ {
  void* pLocator;
  void* pFormat;
} SLDataSink;

// Engine.

typedef struct SLEngineOption_ {
  SLuint32 feature;
  SLuint32 data;
} SLEngineOption;

struct SLEngineItf_;
typedef const struct SLEngineItf_* const* SLEngineItf;

struct SLEngineItf_ {
  // pInterfaceIds and pInterfaceRequired run in parallel, with numInterfaces entries each: entry i
  // of the second says whether creation must fail when interface i can't be had.
  SLresult (*CreateAudioRecorder)(SLEngineItf self, SLObjectItf* pRecorder, SLDataSource* pAudioSrc,
                                  SLDataSink* pAudioSnk, SLuint32 numInterfaces,
                                  const SLInterfaceID* pInterfaceIds,
                                  const SLboolean* pInterfaceRequired);
};

// Hands back the engine as a general object. It has to be realized, and then asked for
// SL_IID_ENGINE, before CreateAudioRecorder can be reached.
SLresult slCreateEngine(SLObjectItf* pEngine, SLuint32 numOptions,
                        const SLEngineOption* pEngineOptions, SLuint32 numInterfaces,
                        const SLInterfaceID* pInterfaceIds, const SLboolean* pInterfaceRequired);

// Record interface.

#define SL_RECORDSTATE_STOPPED ((SLuint32)0x00000001)
// States are consecutive numbers, not bits: recording is 3, which doesn't mean stopped and paused
// together, so they are compared with ==.
#define SL_RECORDSTATE_PAUSED ((SLuint32)0x00000002)
#define SL_RECORDSTATE_RECORDING ((SLuint32)0x00000003)

struct SLRecordItf_;
typedef const struct SLRecordItf_* const* SLRecordItf;

// Events are single bits and may be joined in one mask: marker and new position together are 0x2 |
// 0x4 = 0x6.
#define SL_RECORDEVENT_HEADATLIMIT ((SLuint32)0x00000001)
#define SL_RECORDEVENT_HEADATMARKER ((SLuint32)0x00000002)
#define SL_RECORDEVENT_HEADATNEWPOS ((SLuint32)0x00000004)
#define SL_RECORDEVENT_HEADMOVING ((SLuint32)0x00000008)
#define SL_RECORDEVENT_HEADSTALLED ((SLuint32)0x00000010)
#define SL_RECORDEVENT_BUFFER_FULL ((SLuint32)0x00000020)

// The largest SLmillisecond value, so a real time can't use it; the longest one that can be told
// apart is 0xFFFFFFFE ms, about 49.7 days.
#define SL_TIME_UNKNOWN ((SLuint32)0xFFFFFFFF)

// Here pContext isn't const, unlike in slObjectCallback, so the two kinds of callback are not
// interchangeable.
typedef void (*slRecordCallback)(SLRecordItf caller, void* pContext, SLuint32 event);

// The methods in the standard's order; a table must keep it, since callers index it.
struct SLRecordItf_ {
  SLresult (*SetRecordState)(SLRecordItf self, SLuint32 state);
  SLresult (*GetRecordState)(SLRecordItf self, SLuint32* pState);
  SLresult (*SetDurationLimit)(SLRecordItf self, SLmillisecond msec);
  SLresult (*GetPosition)(SLRecordItf self, SLmillisecond* pMsec);
  SLresult (*RegisterCallback)(SLRecordItf self, slRecordCallback callback, void* pContext);
  SLresult (*SetCallbackEventsMask)(SLRecordItf self, SLuint32 eventFlags);
  SLresult (*GetCallbackEventsMask)(SLRecordItf self, SLuint32* pEventFlags);
  SLresult (*SetMarkerPosition)(SLRecordItf self, SLmillisecond mSec);
  SLresult (*ClearMarkerPosition)(SLRecordItf self);
  SLresult (*GetMarkerPosition)(SLRecordItf self, SLmillisecond* pMsec);
  SLresult (*SetPositionUpdatePeriod)(SLRecordItf self, SLmillisecond mSec);
  SLresult (*GetPositionUpdatePeriod)(SLRecordItf self, SLmillisecond* pMsec);
};

#ifdef __cplusplus
}
#endif

#endif
