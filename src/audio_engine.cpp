#include "audio_engine.h"

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Recordings pass 2 GiB within 19 hours: every file offset is 64-bit, on 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

#ifndef RAW_FILE_PATH
#define RAW_FILE_PATH "/sdcard/rawFile.pcm"
#endif

std::atomic<bool> bClosing{false};
std::atomic<FILE*> rawFile{nullptr};
std::atomic<uint64_t> callbacksDone{0};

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

// Written by the platform's thread; read by a signal handler that cannot wait for it.
std::atomic<uint64_t> blocksWritten{0};
std::atomic<int> rawFileDescriptor{-1};
std::atomic<bool> bRecordingFailed{false};
std::atomic<void (*)()> callbackHandler{nullptr};

const char* resultName(SLresult result) {
  switch (result) {
    case SL_RESULT_PRECONDITIONS_VIOLATED:
      return "preconditions violated";
    case SL_RESULT_PARAMETER_INVALID:
      return "parameter invalid";
    case SL_RESULT_BUFFER_INSUFFICIENT:
      return "buffer insufficient";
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

off_t wholeBlocksLength() { return off_t(blocksWritten.load()) * off_t(recorderBufferSize); }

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
  (void)ftruncate(fileno(file), wholeBlocksLength());
  return false;
}

// No more writes: the file is closed, and a signal handler no longer cuts it back.
void closeOutput(FILE* file) {
  rawFileDescriptor = -1;
  rawFile = nullptr;
  if (file != nullptr) std::fclose(file);
}

// The recording ends here: no more writes, the file closed with whole blocks only.
void endRecording(FILE* file) {
  closeOutput(file);
  (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED);
}

// Opens the output for writing without truncating it yet; -1 with errno when it cannot be.
// A FIFO nobody reads blocks here until a signal interrupts the wait.
int openOutput() {
  const int fd = open(rawFilePath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "recorder: cannot open %s: %s\n", rawFilePath, std::strerror(errno));
  }
  return fd;
}

// One recorder per file: a second one must not truncate what the first is writing. A file
// system without locks records as before.
bool lockOutput(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
  std::fprintf(stderr, "recorder: cannot record to %s: another recorder is writing it\n",
               rawFilePath);
  return false;
}

// Truncates a regular file; devices and FIFOs have nothing to truncate.
bool truncateOutput(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) return true;
  if (ftruncate(fd, 0) == 0) return true;
  std::fprintf(stderr, "recorder: cannot truncate %s: %s\n", rawFilePath, std::strerror(errno));
  return false;
}

void notifyCallbackHandled() {
  if (void (*handler)() = callbackHandler.load()) handler();
}

}  // namespace

// Runs on the platform's thread once per filled buffer. It never writes to the console: a
// console nobody reads would hold up the audio. The main thread prints its line.
void bqRecorderCallback(SLAndroidSimpleBufferQueueItf, void*) {
  FILE* file = rawFile.load();
  const bool appended = file == nullptr || appendBlock(file);
  // Counted once the block is in the file: a line printed for it means it is kept.
  ++callbacksDone;
  if (!appended) {
    endRecording(file);
    bRecordingFailed = true;
  } else if (bClosing) {
    endRecording(file);
  } else {
    const SLresult result =
        (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, recorderBufferSize);
    if (failed(result, "cannot queue the capture buffer again")) {
      endRecording(file);
      bRecordingFailed = true;
    }
  }
  notifyCallbackHandled();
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

  const int fd = openOutput();
  if (fd < 0) return false;
  if (!lockOutput(fd) || !truncateOutput(fd)) {
    close(fd);
    return false;
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "recorder: cannot open %s: %s\n", rawFilePath, std::strerror(errno));
    close(fd);
    return false;
  }
  // Unbuffered: each block goes to the system as it is written, so a killed process loses
  // no block already reported.
  std::setvbuf(file, nullptr, _IONBF, 0);
  blocksWritten = 0;
  rawFileDescriptor = fd;
  rawFile = file;

  if (failed((*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED),
             "cannot stop the recorder before starting") ||
      failed((*recorderBufferQueue)->Clear(recorderBufferQueue), "cannot clear the buffer queue") ||
      failed(
          (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, recorderBufferSize),
          "cannot queue the capture buffer") ||
      failed((*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_RECORDING),
             "cannot start recording")) {
    closeOutput(file);
    return false;
  }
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

bool recordingFailed() { return bRecordingFailed.load(); }

void setCallbackHandler(void (*handler)()) { callbackHandler = handler; }

void cutToWholeBlocks() {
  const int fd = rawFileDescriptor.load();
  if (fd >= 0) (void)ftruncate(fd, wholeBlocksLength());
}
