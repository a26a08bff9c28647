// The engine object and slCreateEngine. The engine's one job here is to make audio recorders,
// and it refuses any request but the one capture format this stand-in can give.
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>

#include <new>
#include <string>

#include "platform/object.h"
#include "platform/recorder.h"
#include "support/log.h"
#include "support/settings.h"

namespace slhost {
namespace {

// Turns a caller's OpenSL ES requests into an Engine and, from it, Recorder objects.
// slCreateEngine reads the settings, opens the trace and hands back an unrealized Engine. After
// Realize, GetInterface gives out the engine interface, whose table function leads back to
// createAudioRecorder. That checks the source, the sink and the wanted interfaces in turn, and
// makes a recorder only when all of them pass.
class Engine : public Object {
 public:
  explicit Engine(const Settings& settings)
      : Object("engine"), settings_(settings), engineItf_{&engineTable, this} {}

  SLresult createAudioRecorder(SLObjectItf* pRecorder, const SLDataSource* source,
                               const SLDataSink* sink, SLuint32 numInterfaces,
                               const SLInterfaceID* ids, const SLboolean* required);

 protected:
  SLresult onRealize() override { return SL_RESULT_SUCCESS; }
  // Object::getInterface has by now refused null arguments and an unrealized engine, and has
  // answered SL_IID_OBJECT itself. False here becomes SL_RESULT_FEATURE_UNSUPPORTED there.
  bool findInterface(SLInterfaceID iid, void* pInterface) override {
    if (!sameId(iid, SL_IID_ENGINE)) return false;
    *static_cast<SLEngineItf*>(pInterface) = engineItf_.handle();
    return true;
  }

 private:
  static const SLEngineItf_ engineTable;
  // A copy, because createEngine's settings are a local that ends with the call while the engine
  // lives on.
  const Settings settings_;
  // Pairs the shared table with this engine, so that a table function given only a handle can find
  // its engine with ownerOf.
  Interface<SLEngineItf_, Engine> engineItf_;
};

SLresult engineCreateAudioRecorder(SLEngineItf self, SLObjectItf* pRecorder,
                                   SLDataSource* pAudioSrc, SLDataSink* pAudioSnk,
                                   SLuint32 numInterfaces, const SLInterfaceID* pInterfaceIds,
                                   const SLboolean* pInterfaceRequired) {
  return Interface<SLEngineItf_, Engine>::ownerOf(self)->createAudioRecorder(
      pRecorder, pAudioSrc, pAudioSnk, numInterfaces, pInterfaceIds, pInterfaceRequired);
}

// Filled by position: entries must follow the member order of SLEngineItf_, and a member past the
// last entry would be null.
const SLEngineItf_ Engine::engineTable = {engineCreateAudioRecorder};

// The source must be the default audio input.
const char* sourceProblem(const SLDataSource* source) {
  // Returns the first problem found as text for the log, or nullptr when the source will do.
  if (source == nullptr || source->pLocator == nullptr) return "no data source";
  const auto* device = static_cast<const SLDataLocator_IODevice*>(source->pLocator);
  // Every OpenSL ES locator begins with its type, so this field is checked before any other is
  // read through the cast.
  if (device->locatorType != SL_DATALOCATOR_IODEVICE) return "source is not an I/O device";
  if (device->deviceType != SL_IODEVICE_AUDIOINPUT) return "source device is not audio input";
  // A device can be named by ID or by object; only the default ID with no object is accepted.
  if (device->deviceID != SL_DEFAULTDEVICEID_AUDIOINPUT || device->device != nullptr) {
    return "source is not the default audio input";
  }
  if (source->pFormat != nullptr) return "source of an I/O device takes no format";
  return nullptr;
}

// The sink must be a simple buffer queue taking 16000 Hz mono 16-bit little-endian PCM.
const char* sinkProblem(const SLDataSink* sink) {
  if (sink == nullptr || sink->pLocator == nullptr) return "no data sink";
  const auto* queue = static_cast<const SLDataLocator_AndroidSimpleBufferQueue*>(sink->pLocator);
  if (queue->locatorType != SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE) {
    return "sink is not a simple buffer queue";
  }
  if (queue->numBuffers == 0) return "sink queue holds no buffers";
  if (sink->pFormat == nullptr) return "sink has no format";
  const auto* pcm = static_cast<const SLDataFormat_PCM*>(sink->pFormat);
  if (pcm->formatType != SL_DATAFORMAT_PCM) return "sink format is not PCM";
  if (pcm->numChannels != 1) return "only 1 channel is supported";
  // OpenSL ES counts rates in millihertz: 16 kHz is 16000000 here, and a caller that passes 16000
  // is refused.
  if (pcm->samplesPerSec != SL_SAMPLINGRATE_16) return "only 16000 Hz is supported";
  if (pcm->bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_16) return "only 16-bit samples";
  // The container is checked apart from the sample size, since 16-bit samples could also come in
  // 32-bit containers.
  if (pcm->containerSize != SL_PCMSAMPLEFORMAT_FIXED_16) return "only 16-bit containers";
  if (pcm->channelMask != SL_SPEAKER_FRONT_CENTER) return "only the front centre channel";
  if (pcm->endianness != SL_BYTEORDER_LITTLEENDIAN) return "only little-endian samples";
  return nullptr;
}

SLresult Engine::createAudioRecorder(SLObjectItf* pRecorder, const SLDataSource* source,
                                     const SLDataSink* sink, SLuint32 numInterfaces,
                                     const SLInterfaceID* ids, const SLboolean* required) {
  trace("CreateAudioRecorder %s %u", name(), numInterfaces);
  if (pRecorder == nullptr) return SL_RESULT_PARAMETER_INVALID;
  if (!realized()) return SL_RESULT_PRECONDITIONS_VIOLATED;
  // The configured failure comes before the source and sink are looked at, so it is reported even
  // when those are wrong as well.
  if (settings_.fail == FailStep::kRecorder) return SL_RESULT_RESOURCE_ERROR;

  // Only one problem is logged: the sink is not examined until the source has passed.
  const char* problem = sourceProblem(source);
  if (problem == nullptr) problem = sinkProblem(sink);
  if (problem != nullptr) {
    logLine("CreateAudioRecorder refused: %s", problem);
    return SL_RESULT_PARAMETER_INVALID;
  }
  // Null arrays are fine with a count of zero, as the loop below then reads neither.
  if (numInterfaces > 0 && (ids == nullptr || required == nullptr)) {
    return SL_RESULT_PARAMETER_INVALID;
  }
  bool bufferQueueRequested = false;
  // An unknown interface is refused only if required. With {SL_IID_RECORD, unknown} and required
  // {true, false} the call goes on; with {true, true} it ends with SL_RESULT_FEATURE_UNSUPPORTED.
  // The buffer queue counts as requested whichever way its required flag is set.
  for (SLuint32 i = 0; i < numInterfaces; ++i) {
    if (sameId(ids[i], SL_IID_ANDROIDSIMPLEBUFFERQUEUE)) {
      bufferQueueRequested = true;
    } else if (!sameId(ids[i], SL_IID_RECORD) && !sameId(ids[i], SL_IID_OBJECT) &&
               required[i] != SL_BOOLEAN_FALSE) {
      logLine("CreateAudioRecorder refused: a required interface is not supported");
      return SL_RESULT_FEATURE_UNSUPPORTED;
    }
  }

  // This cast relies on sinkProblem having checked the locator type; it has also ruled out a
  // numBuffers of zero.
  const auto* queue = static_cast<const SLDataLocator_AndroidSimpleBufferQueue*>(sink->pLocator);
  // The engine keeps no pointer to the new recorder: the caller holds it through the handle and
  // must Destroy it.
  try {
    *pRecorder = (new Recorder(settings_, queue->numBuffers, bufferQueueRequested))->handle();
  } catch (const std::bad_alloc&) {
    logLine("CreateAudioRecorder: out of memory");
    return SL_RESULT_MEMORY_FAILURE;
  }
  return SL_RESULT_SUCCESS;
}

}  // namespace
}  // namespace slhost

namespace {

// Settings come first because they hold the trace path, and the trace is opened before the
// arguments are checked, so that a call refused for its arguments is still traced.
SLresult createEngine(SLObjectItf* pEngine, SLuint32 numOptions,
                      const SLEngineOption* pEngineOptions, SLuint32 numInterfaces,
                      const SLInterfaceID* pInterfaceIds, const SLboolean* pInterfaceRequired) {
  using namespace slhost;
  Settings settings;
  std::string error;
  if (!readSettings(&settings, &error)) {
    logLine("%s", error.c_str());
    return SL_RESULT_PARAMETER_INVALID;
  }
  if (!openTrace(settings.tracePath)) return SL_RESULT_IO_ERROR;
  trace("slCreateEngine engine %u %u", numOptions, numInterfaces);

  if (pEngine == nullptr) return SL_RESULT_PARAMETER_INVALID;
  if ((numOptions > 0 && pEngineOptions == nullptr) ||
      (numInterfaces > 0 && (pInterfaceIds == nullptr || pInterfaceRequired == nullptr))) {
    return SL_RESULT_PARAMETER_INVALID;
  }
  // As for recorders, an unsupported interface stops the call only when it is required.
  for (SLuint32 i = 0; i < numInterfaces; ++i) {
    if (!sameId(pInterfaceIds[i], SL_IID_ENGINE) && !sameId(pInterfaceIds[i], SL_IID_OBJECT) &&
        pInterfaceRequired[i] != SL_BOOLEAN_FALSE) {
      return SL_RESULT_FEATURE_UNSUPPORTED;
    }
  }
  // Tested last, so that a call with bad arguments gets its own error rather than the configured
  // one.
  if (settings.fail == FailStep::kEngine) return SL_RESULT_RESOURCE_ERROR;
  *pEngine = (new Engine(settings))->handle();
  return SL_RESULT_SUCCESS;
}

}  // namespace

// The try block covers the strings built while reading settings as well as the Engine itself.
extern "C" SLresult slCreateEngine(SLObjectItf* pEngine, SLuint32 numOptions,
                                   const SLEngineOption* pEngineOptions, SLuint32 numInterfaces,
                                   const SLInterfaceID* pInterfaceIds,
                                   const SLboolean* pInterfaceRequired) {
  // A platform call reports running out of memory as a result, never as an exception.
  try {
    return createEngine(pEngine, numOptions, pEngineOptions, numInterfaces, pInterfaceIds,
                        pInterfaceRequired);
  } catch (const std::bad_alloc&) {
    slhost::logLine("slCreateEngine: out of memory");
    return SL_RESULT_MEMORY_FAILURE;
  }
}
