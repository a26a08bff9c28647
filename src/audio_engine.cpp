#include "audio_engine.h"

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Recordings pass 2 and 4 GiB: the file is opened, written and cut back with 64-bit offsets.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

#ifndef RAW_FILE_PATH
#define RAW_FILE_PATH "/sdcard/rawFile.pcm"
#endif

std::atomic<bool> bClosing{false};
std::atomic<FILE*> rawFile{nullptr};

namespace {

// 5 s of 16000 Hz mono 16-bit audio.
constexpr SLuint32 recorderBufferSize = 160000;
const char* const rawFilePath = RAW_FILE_PATH;

SLObjectItf engineObject = nullptr;
SLEngineItf engineEngine = nullptr;
SLObjectItf recorderObject = nullptr;
SLRecordItf recorderRecord = nullptr;
SLAndroidSimpleBufferQueueItf recorderBufferQueue = nullptr;
int16_t recorderBuffer[recorderBufferSize / sizeof(int16_t)];

pthread_mutex_t audioEngineLock = PTHREAD_MUTEX_INITIALIZER;
bool lockHeld = false;  // main thread only: unlocking a mutex nobody holds is undefined

// Platform thread only, after start.
int64_t blocksWritten = 0;
std::atomic<void (*)()> writeFailureHandler{nullptr};

const char* resultName(SLresult result) {
  switch (result) {
    case SL_RESULT_PRECONDITIONS_VIOLATED:
      return "preconditions violated";
    case SL_RESULT_PARAMETER_INVALID:
      return "parameter invalid";
    case SL_RESULT_MEMORY_FAILURE:
      return "memory failure";
    case SL_RESULT_RESOURCE_ERROR:
      return "resource error";
    case SL_RESULT_RESOURCE_LOST:
      return "resource lost";
    case SL_RESULT_IO_ERROR:
      return "I/O error";
    case SL_RESULT_CONTENT_UNSUPPORTED:
      return "content unsupported";
    case SL_RESULT_PERMISSION_DENIED:
      return "permission denied";
    case SL_RESULT_FEATURE_UNSUPPORTED:
      return "feature unsupported";
    case SL_RESULT_INTERNAL_ERROR:
      return "internal error";
    default:
      return "error";
  }
}

// One line on stderr: what failed and the platform's result.
bool failed(SLresult result, const char* what) {
  if (result == SL_RESULT_SUCCESS) return false;
  std::fprintf(stderr, "recorder: %s: %s (result %u)\n", what, resultName(result),
               static_cast<unsigned>(result));
  return true;
}

// Appends the capture buffer as one block. On failure the file is cut back to its whole blocks,
// so what is kept is always n full blocks.
bool appendBlock(FILE* file) {
  errno = 0;
  if (std::fwrite(recorderBuffer, recorderBufferSize, 1, file) == 1) {
    ++blocksWritten;
    return true;
  }
  const int writeError = errno;
  std::fprintf(stderr, "recorder: cannot write %s: %s\n", rawFilePath,
               writeError != 0 ? std::strerror(writeError) : "short write");
  (void)ftruncate(fileno(file), off_t(blocksWritten) * off_t(recorderBufferSize));
  return false;
}

}  // namespace

// Runs on the platform's thread once per filled buffer.
void bqRecorderCallback(SLAndroidSimpleBufferQueueItf, void*) {
  std::puts("Recorder callback!");
  FILE* file = rawFile.load();
  if (file != nullptr && !appendBlock(file)) {
    rawFile = nullptr;
    std::fclose(file);
    (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED);
    if (void (*handler)() = writeFailureHandler.load()) handler();
    return;
  }
  if (bClosing) {
    (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED);
    if (file != nullptr) std::fclose(file);
    rawFile = nullptr;
    return;
  }
  (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, recorderBufferSize);
}

void createEngine() {
  if (failed(slCreateEngine(&engineObject, 0, nullptr, 0, nullptr, nullptr),
             "cannot create the audio engine")) {
    engineObject = nullptr;
    return;
  }
  if (failed((*engineObject)->Realize(engineObject, SL_BOOLEAN_FALSE),
             "cannot realize the audio engine") ||
      failed((*engineObject)->GetInterface(engineObject, SL_IID_ENGINE, &engineEngine),
             "cannot get the engine interface")) {
    engineEngine = nullptr;
  }
}

bool createAudioRecorder() {
  std::puts("Creating audio recorder.");
  // Without an engine there is nothing to ask; its failure has been reported.
  if (engineEngine == nullptr) return false;

  SLDataLocator_IODevice sourceLocator = {SL_DATALOCATOR_IODEVICE, SL_IODEVICE_AUDIOINPUT,
                                          SL_DEFAULTDEVICEID_AUDIOINPUT, nullptr};
  SLDataSource source = {&sourceLocator, nullptr};
  SLDataLocator_AndroidSimpleBufferQueue sinkLocator = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, 2};
  SLDataFormat_PCM sinkFormat = {SL_DATAFORMAT_PCM,           1,
                                 SL_SAMPLINGRATE_16,          SL_PCMSAMPLEFORMAT_FIXED_16,
                                 SL_PCMSAMPLEFORMAT_FIXED_16, SL_SPEAKER_FRONT_CENTER,
                                 SL_BYTEORDER_LITTLEENDIAN};
  SLDataSink sink = {&sinkLocator, &sinkFormat};
  const SLInterfaceID ids[1] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE};
  const SLboolean req[1] = {SL_BOOLEAN_TRUE};

  if (failed((*engineEngine)
                 ->CreateAudioRecorder(engineEngine, &recorderObject, &source, &sink, 1, ids, req),
             "cannot create the audio recorder")) {
    recorderObject = nullptr;
    return false;
  }
  // An unrealised recorder stays in recorderObject for shutdown to destroy.
  if (failed((*recorderObject)->Realize(recorderObject, SL_BOOLEAN_FALSE),
             "cannot realize the audio recorder")) {
    return false;
  }
  if (failed((*recorderObject)->GetInterface(recorderObject, SL_IID_RECORD, &recorderRecord),
             "cannot get the record interface") ||
      failed(
          (*recorderObject)
              ->GetInterface(recorderObject, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &recorderBufferQueue),
          "cannot get the buffer queue interface") ||
      failed((*recorderBufferQueue)
                 ->RegisterCallback(recorderBufferQueue, bqRecorderCallback, nullptr),
             "cannot register the buffer queue callback")) {
    recorderRecord = nullptr;
    recorderBufferQueue = nullptr;
    return false;
  }
  return true;
}

bool startRecording() {
  if (recorderRecord == nullptr || recorderBufferQueue == nullptr) return false;
  if (pthread_mutex_trylock(&audioEngineLock) != 0) return true;  // already recording
  lockHeld = true;
  bClosing = false;

  FILE* file = std::fopen(rawFilePath, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "recorder: cannot open %s: %s\n", rawFilePath, std::strerror(errno));
    return false;
  }
  // Unbuffered: each block goes to the system as it is written, so a killed process loses
  // no block already reported.
  std::setvbuf(file, nullptr, _IONBF, 0);
  blocksWritten = 0;
  rawFile = file;

  (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED);
  (*recorderBufferQueue)->Clear(recorderBufferQueue);
  (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, recorderBufferSize);
  (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_RECORDING);
  return true;
}

void shutdown() {
  if (lockHeld) pthread_mutex_unlock(&audioEngineLock);
  lockHeld = false;
  bClosing = true;
  if (recorderObject != nullptr) {
    (*recorderObject)->Destroy(recorderObject);
    recorderObject = nullptr;
    recorderRecord = nullptr;
    recorderBufferQueue = nullptr;
  }
  if (engineObject != nullptr) {
    (*engineObject)->Destroy(engineObject);
    engineObject = nullptr;
    engineEngine = nullptr;
  }
  pthread_mutex_destroy(&audioEngineLock);
}

void setWriteFailureHandler(void (*handler)()) { writeFailureHandler = handler; }
