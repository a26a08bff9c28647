#include "audio_engine.h"

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

// Written by the platform's thread; read by a signal handler that cannot wait for long.
std::atomic<uint64_t> blocksWritten{0};
std::atomic<int> rawFileDescriptor{-1};
std::atomic<bool> bRecordingFailed{false};
std::atomic<void (*)()> callbackHandler{nullptr};
// The exit at once and the platform's thread never touch the file together: the writer marks
// itself busy, then looks for a cut; the cut is marked, then waits for a busy writer.
std::atomic<bool> bWriterBusy{false};
std::atomic<bool> bCutAsked{false};
std::atomic<bool> bOutputIsRegularFile{false};
// The platform's thread alone: whether the last block was exact zeros.
bool bSilent = false;

// How long the exit at once waits for a write in progress to a regular file.
constexpr int kCutWaitMs = 500;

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

// The whole buffer with as few write(2) calls as the system allows: a stdio stream would cut it
// into pieces of its own size (1 KiB on Bionic). A short write is continued; false with errno
// on an error, or 0 when the system takes nothing.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t count = write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = 0;
      return false;
    }
    data += count;
    size -= size_t(count);
  }
  return true;
}

// Appends the capture buffer as one block. On failure the file is cut back to its whole blocks,
// so what is kept is always n full blocks.
bool appendBlock(FILE* file) {
  const int fd = fileno(file);
  if (!writeAll(fd, reinterpret_cast<const uint8_t*>(recorderBuffer), recorderBufferSize)) {
    const int writeError = errno;
    std::fprintf(stderr, "recorder: cannot write %s: %s\n", rawFilePath,
                 writeError != 0 ? std::strerror(writeError) : "short write");
    (void)ftruncate(fd, wholeBlocksLength());
    return false;
  }
  ++blocksWritten;
  // A file deleted while recording takes every block and keeps none of them.
  struct stat status;
  if (bOutputIsRegularFile && fstat(fd, &status) == 0 && status.st_nlink == 0) {
    std::fprintf(stderr, "recorder: cannot write %s: it was deleted while recording\n",
                 rawFilePath);
    return false;
  }
  return true;
}

// The platform answers a capture it does not allow with exact zeros, not an error.
bool isDigitalSilence() {
  for (int16_t sample : recorderBuffer) {
    if (sample != 0) return false;
  }
  return true;
}

// Says when the recording turns to exact zeros and when sound comes back, once each time.
// Only when stderr takes the line at once: the platform's thread must not wait for a console.
void noteSilence() {
  const bool silent = isDigitalSilence();
  if (silent == bSilent) return;
  bSilent = silent;
  static const char silentLine[] =
      "recorder: the input gives only silence (exact zeros): the platform may be withholding "
      "the microphone\n";
  static const char soundLine[] = "recorder: the input gives sound again\n";
  const char* line = silent ? silentLine : soundLine;
  const size_t length = silent ? sizeof silentLine - 1 : sizeof soundLine - 1;
  pollfd err = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) {
    (void)!write(STDERR_FILENO, line, length);
  }
}

// No more writes: the file is closed, and the exit at once no longer cuts it back.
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
  if (!bOutputIsRegularFile || ftruncate(fd, 0) == 0) return true;
  std::fprintf(stderr, "recorder: cannot truncate %s: %s\n", rawFilePath, std::strerror(errno));
  return false;
}

void notifyCallbackHandled() {
  if (void (*handler)() = callbackHandler.load()) handler();
}

// Marks the platform's thread busy with the file; false when an exit at once has cut it, and
// the file must not be touched again.
bool beginFileWork() {
  bWriterBusy = true;
  if (!bCutAsked) return true;
  bWriterBusy = false;
  return false;
}

void endFileWork() { bWriterBusy = false; }

}  // namespace

// Runs on the platform's thread once per filled buffer. Its progress line is written by the
// callback handler only when standard output takes it at once, else by the main thread, so that
// a console nobody reads holds up no audio; it writes to stderr when a write or the queue fails,
// and the silence lines only when stderr takes them at once.
void bqRecorderCallback(SLAndroidSimpleBufferQueueItf, void*) {
  if (!beginFileWork()) return;  // the process is ending at once: nothing more is recorded
  FILE* file = rawFile.load();
  const bool appended = file == nullptr || appendBlock(file);
  // Counted once handled, written or not: the console prints a line for each.
  ++callbacksDone;
  if (appended && file != nullptr) noteSilence();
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
  endFileWork();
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
  struct stat status;
  bOutputIsRegularFile = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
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
  // Blocks are written to the descriptor; the stream only owns it.
  std::setvbuf(file, nullptr, _IONBF, 0);
  blocksWritten = 0;
  bSilent = false;
  bCutAsked = false;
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
  bCutAsked = true;
  // A write under way to a file ends first, so that its block is counted and kept (the cut
  // could only remove it whole); a FIFO or a device that never takes it does not hold the exit.
  const timespec step = {0, 1000000};
  for (int waited = 0; bOutputIsRegularFile && bWriterBusy && waited < kCutWaitMs; ++waited) {
    nanosleep(&step, nullptr);
  }
  const int fd = rawFileDescriptor.load();
  if (fd >= 0) (void)ftruncate(fd, wholeBlocksLength());
}
