#include "audio_engine.h"

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "console_writer.h"

// Recordings pass 2 GiB within 19 hours: every file offset is 64-bit, on 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

#ifndef RAW_FILE_PATH
#define RAW_FILE_PATH "/sdcard/rawFile.pcm"
#endif

std::atomic<bool> bClosing{false};
std::atomic<FILE*> rawFile{nullptr};
std::atomic<uint64_t> callbacksDone{0};

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::max<int64_t>(1, int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

namespace {

// 5 s of 16000 Hz mono 16-bit audio.
constexpr SLuint32 kRecorderBufferSize = 160000;
constexpr unsigned long long kBlockSeconds = kRecorderBufferSize / 2 / 16000;
const char* const kRawFilePath = RAW_FILE_PATH;

SLObjectItf engineObject = nullptr;
SLEngineItf engineEngine = nullptr;
SLObjectItf recorderObject = nullptr;
SLRecordItf recorderRecord = nullptr;
SLAndroidSimpleBufferQueueItf recorderBufferQueue = nullptr;
int16_t recorderBuffer[kRecorderBufferSize / sizeof(int16_t)];

pthread_mutex_t audioEngineLock = PTHREAD_MUTEX_INITIALIZER;
bool bLockHeld = false;  // main thread only: unlocking a mutex nobody holds is undefined

// Written by the platform's thread; read by a signal handler that cannot wait for long.
std::atomic<uint64_t> blocksWritten{0};
// When the block's write under way began (CLOCK_MONOTONIC, ns); 0 while none is.
std::atomic<int64_t> writeStartedNs{0};
// The file's length up to the end of its last whole block: blocks are appended to what it holds.
std::atomic<off_t> keptLength{0};
std::atomic<int> rawFileDescriptor{-1};
std::atomic<bool> bRecordingFailed{false};
// Written a byte when the main thread has work for the recording; -1 until set.
std::atomic<int> workWakeFd{-1};
// The exit at once and the platform's thread never touch the file together: the writer marks
// itself busy, then looks for a cut; the cut is marked, then waits for a busy writer.
std::atomic<bool> bWriterBusy{false};
std::atomic<bool> bCutAsked{false};
std::atomic<bool> bOutputIsRegularFile{false};
// The platform's thread alone: whether the last block was exact zeros.
bool bSilent = false;
// The main thread's: the output's stream, closed once the recorder is destroyed.
FILE* outputFile = nullptr;
// Blocks that storage was last told to write out.
std::atomic<uint64_t> blocksSynced{0};
bool bStorageFailed = false;  // told once, at the flush that found it

// Storage is told to write out the file every minute of audio, so that a failure at writeback
// (a full card behind FUSE's cache) is told within about a minute; each time costs the main
// thread a wake-up and the wait for storage.
constexpr uint64_t kBlocksPerSync = 12;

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
  sayError("recorder: %s: %s (result %u)", what, resultName(result), static_cast<unsigned>(result));
  return true;
}

// What the file holds, up to the end of its last whole block, but never more than it holds now:
// another process may have cut it short, and a cut must not extend it with zeros.
// Async-signal-safe.
off_t wholeBlocksLength(int fd) {
  struct stat status;
  const off_t kept = keptLength.load();
  return fstat(fd, &status) == 0 && status.st_size < kept ? status.st_size : kept;
}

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

// A regular file that another process cut short (a log rotation that copies and truncates) is
// said once each time; the recording goes on after what it then holds.
void noteOutputCutShort(int fd) {
  struct stat status;
  if (!bOutputIsRegularFile || fstat(fd, &status) != 0 || status.st_size >= keptLength.load()) {
    return;
  }
  sayError(
      "recorder: %s was cut to %lld bytes by another process while recording: the recording goes "
      "on after what it holds",
      kRawFilePath, static_cast<long long>(status.st_size));
  keptLength = status.st_size;
}

// Appends the capture buffer as one block. On failure the file is cut back to its whole blocks,
// so what is kept is always n full blocks.
bool appendBlock(FILE* file) {
  const int fd = fileno(file);
  noteOutputCutShort(fd);
  writeStartedNs = monotonicNs();
  const bool written =
      writeAll(fd, reinterpret_cast<const uint8_t*>(recorderBuffer), kRecorderBufferSize);
  writeStartedNs = 0;
  if (!written) {
    const int writeError = errno;
    sayError("recorder: cannot write %s: %s", kRawFilePath,
             writeError != 0 ? std::strerror(writeError) : "short write");
    if (bOutputIsRegularFile) (void)ftruncate(fd, wholeBlocksLength(fd));
    return false;
  }
  ++blocksWritten;
  keptLength += off_t(kRecorderBufferSize);
  // A file deleted while recording takes every block and keeps none of them.
  struct stat status;
  if (bOutputIsRegularFile && fstat(fd, &status) == 0 && status.st_nlink == 0) {
    sayError("recorder: cannot write %s: it was deleted while recording", kRawFilePath);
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
void noteSilence() {
  const bool silent = isDigitalSilence();
  if (silent == bSilent) return;
  bSilent = silent;
  if (silent) {
    sayError(
        "recorder: the input gives only silence (exact zeros): the platform may be withholding "
        "the microphone");
  } else {
    sayError("recorder: the input gives sound again");
  }
}

// No more writes from the platform's thread: the recorder stops, and the main thread closes the
// file once it is destroyed.
void endRecording() {
  rawFile = nullptr;
  (*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED);
}

// Telling a loss. The platform's overrun event says only that it found its buffer full: it
// loses nothing until the reader stays away past the rest of that buffer too, and no call says
// whether it did. A loss shows in time instead: the blocks after it complete that much later
// than their cadence. Each event opens an episode; the first block that completes well after it
// needed live audio, and its lateness against the block before the episode (or the start) is
// the loss, confirmed by the next block so that one late delivery is not taken for one. All of
// this runs on the platform's thread, which runs both callbacks; shutdown reads it once the
// recorder is destroyed.

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kBlockNs = int64_t(kBlockSeconds) * 1000000000LL;
// The most a phone's platform buffer holds, in real time: a block that completes within this
// of an event may have come from what it kept, late with no loss at all.
constexpr int64_t kPlatformBufferNs = 200 * kNsPerMs;
// Lateness within two of the longest hardware periods is a block's jitter, not a loss: a loss
// that small is not told as one.
constexpr int64_t kLossThresholdNs = 40 * kNsPerMs;
// A callback at least this long just before an event held the platform's thread.
constexpr int64_t kWriteHoldNs = 30 * kNsPerMs;
constexpr int64_t kEventAfterCallbackNs = 50 * kNsPerMs;

std::atomic<int64_t> recordingStartNs{0};
uint64_t blocksTimed = 0;
int64_t firstBlockNs = 0;
int64_t lastBlockNs = 0;
bool bLastBlockOnTime = true;
bool bEventSinceLastBlock = false;
int64_t lastEventNs = 0;  // 0: none yet
// Block intervals with no event in them and no late block before them.
int64_t cleanIntervalsNs = 0;
uint64_t cleanIntervals = 0;
int64_t callbackStartNs = 0;
int64_t callbackEndNs = 0;

// Events since the last told loss, up to the block that measures them.
struct Episode {
  bool bOpen;
  uint64_t baseBlock;  // the last block before it, 0 for the start
  int64_t baseNs;
  bool bWriteHeld;  // it began right after a long callback
  int64_t heldNs;
  uint64_t measuredBlock;  // 0 until a block has completed well after its last event
  int64_t measuredNs;
};
Episode episode = {};
uint64_t lossesTold = 0;
int64_t lossesNs = 0;  // the lateness they added
uint64_t writesFullWithoutLoss = 0;
// A stop that finds blocks complete by the clock undelivered counts them from this much before
// it: the platform (a sound server on Linux) may deliver a block that late.
constexpr int64_t kStopMarginNs = 250 * kNsPerMs;

// A block's time in real time: the cadence of clean intervals (0 until there is one).
int64_t cadenceNs() { return cleanIntervals > 0 ? cleanIntervalsNs / int64_t(cleanIntervals) : 0; }

// How long after an event a block may still come from what the platform kept: its buffer's
// share of a block, which the stand-in's speed-ups shorten; the first block's time stands in
// for the cadence until one is known.
int64_t platformBufferNs() {
  int64_t blockNs = cadenceNs();
  if (blockNs == 0 && blocksTimed > 0) blockNs = firstBlockNs - recordingStartNs.load();
  if (blockNs <= 0 || blockNs >= kBlockNs) return kPlatformBufferNs;
  return kPlatformBufferNs * blockNs / kBlockNs;
}

int64_t latenessNs(uint64_t block, int64_t atNs, int64_t cadence) {
  return atNs - (episode.baseNs + int64_t(block - episode.baseBlock) * cadence);
}

unsigned long long secondsInto(uint64_t block) { return (block - 1) * kBlockSeconds; }

void tellEpisode(int64_t lateNs, int64_t cadence) {
  episode.bOpen = false;
  if (lateNs < kLossThresholdNs) {
    if (episode.bWriteHeld) ++writesFullWithoutLoss;
    return;
  }
  ++lossesTold;
  lossesNs += lateNs;
  // The gap starts where the platform stopped keeping audio: a moment after the reader went
  // away, in the block that was being captured then.
  const unsigned long long block = episode.baseBlock + 1;
  const double missing = double(lateNs) / double(cadence) * double(kBlockNs) / 1e9;
  char cause[96] = "the recorder was held up (stopped or starved) while no block was being written";
  if (episode.bWriteHeld) {
    std::snprintf(cause, sizeof cause, "block %llu's write held the platform's thread for %.2f s",
                  static_cast<unsigned long long>(episode.baseBlock), double(episode.heldNs) / 1e9);
  }
  sayError(
      "recorder: audio was lost in block %llu (%llu s into the recording): about %.2f s is "
      "missing; %s",
      block, secondsInto(block), missing, cause);
}

// Tells the open episode from the block that measured it; false when none has yet, or the
// cadence is not known.
bool tellMeasuredEpisode() {
  if (!episode.bOpen || episode.measuredBlock == 0 || cadenceNs() == 0) return false;
  tellEpisode(latenessNs(episode.measuredBlock, episode.measuredNs, cadenceNs()), cadenceNs());
  return true;
}

// At each block's completion.
void timeBlock(int64_t nowNs) {
  const bool onTime = lastEventNs == 0 || nowNs - lastEventNs > platformBufferNs();
  if (++blocksTimed == 1) firstBlockNs = nowNs;
  // The interval that ends here is the one under test when this block confirms a measure: a
  // measuring block late for a reason of its own shortens it.
  const int64_t cadenceBefore = cadenceNs();
  if (blocksTimed >= 2 && !bEventSinceLastBlock && bLastBlockOnTime) {
    cleanIntervalsNs += nowNs - lastBlockNs;
    ++cleanIntervals;
  }
  if (episode.bOpen && onTime) {
    if (episode.measuredBlock == 0) {
      episode.measuredBlock = blocksTimed;
      episode.measuredNs = nowNs;
    } else if (cadenceNs() > 0) {
      const int64_t cadence = cadenceBefore > 0 ? cadenceBefore : cadenceNs();
      tellEpisode(std::min(latenessNs(episode.measuredBlock, episode.measuredNs, cadence),
                           latenessNs(blocksTimed, nowNs, cadence)),
                  cadence);
    }
  }
  lastBlockNs = nowNs;
  bLastBlockOnTime = onTime;
  bEventSinceLastBlock = false;
}

// The platform found its buffer full: the event comes on its thread, after the buffer-queue
// callback during which it happened, and may come again for one long hold.
void recordEventCallback(SLRecordItf, void*, SLuint32 event) {
  if ((event & SL_RECORDEVENT_HEADSTALLED) == 0) return;
  const int64_t nowNs = monotonicNs();
  // An event after a measured block is a new episode: the one before is told as measured, or,
  // with no cadence yet, goes on to be measured later.
  if (!tellMeasuredEpisode()) episode.measuredBlock = 0;
  if (!episode.bOpen) {
    const bool afterLongCallback = blocksTimed > 0 &&
                                   nowNs - callbackEndNs < kEventAfterCallbackNs &&
                                   callbackEndNs - callbackStartNs >= kWriteHoldNs;
    episode = {true,
               blocksTimed,
               blocksTimed > 0 ? lastBlockNs : recordingStartNs.load(),
               afterLongCallback,
               callbackEndNs - callbackStartNs,
               0,
               0};
  }
  lastEventNs = nowNs;
  bEventSinceLastBlock = true;
}

// Once the recorder is destroyed. A stop that came as a stopped or starved recorder went on
// finds blocks that were complete by the clock still undelivered, and the buffer it queues no
// more keeps at most one of them: said, when a block came during the stop (the platform was
// delivering again) and no full buffer leaves the clock in doubt.
void tellBlocksLeftAtTheStop(int64_t stopNs) {
  const int64_t startNs = recordingStartNs.load();
  if (episode.bOpen || startNs == 0 || lastBlockNs < stopNs || bRecordingFailed) return;
  // A block's time, at most: the first block came no sooner than one, and a late one (the
  // stop's own, with no full buffer to mark it) lengthens the cadence.
  int64_t blockNs = blocksTimed > 1 ? firstBlockNs - startNs : kBlockNs;
  if (cadenceNs() > 0) blockNs = std::min(blockNs, cadenceNs());
  const int64_t heardNs = stopNs - startNs - lossesNs - kStopMarginNs;
  const uint64_t due = heardNs > 0 && blockNs > 0 ? uint64_t(heardNs / blockNs) : 0;
  if (due <= blocksTimed) return;
  const unsigned long long left = due - blocksTimed;
  sayError(
      "recorder: %llu block%s (%llu s) complete by the clock when the stop came %s not kept: the "
      "recorder had been stopped or starved, and the platform still held %s",
      left, left == 1 ? "" : "s", left * kBlockSeconds, left == 1 ? "was" : "were",
      left == 1 ? "it" : "them");
}

// Once the recorder is destroyed: an episode that no block measured, and the counts.
void tellLossesAtTheEnd() {
  if (!tellMeasuredEpisode() && episode.bOpen) {
    const unsigned long long block = episode.baseBlock + 1;
    sayError(
        "recorder: the platform's buffer was found full in block %llu (%llu s into the "
        "recording); the recording ended before the recorder could tell whether audio was lost",
        block, secondsInto(block));
  }
  if (lossesTold > 0) {
    sayError("recorder: audio was lost %llu time%s while recording: each is named above",
             static_cast<unsigned long long>(lossesTold), lossesTold == 1 ? "" : "s");
  }
  if (writesFullWithoutLoss > 0) {
    sayError(
        "recorder: %llu block write%s filled the platform's buffer, losing less than %.2f s: "
        "storage is slow (see the README)",
        static_cast<unsigned long long>(writesFullWithoutLoss),
        writesFullWithoutLoss == 1 ? "" : "s", double(kLossThresholdNs) / 1e9);
  }
}

// Opens the output for appending, without truncating it yet; -1, with a line, when it cannot
// be. A symbolic link in its place is followed only when the user recording or root owns it, as
// Linux's protected_symlinks does in sticky directories: another user's link must not choose
// what is overwritten. A FIFO that nobody reads is refused at once, not waited for.
int openOutput() {
  struct stat link;
  const bool isLink = lstat(kRawFilePath, &link) == 0 && S_ISLNK(link.st_mode);
  if (isLink && link.st_uid != geteuid() && link.st_uid != 0) {
    sayError("recorder: cannot record to %s: it is a symbolic link owned by another user (uid %u)",
             kRawFilePath, static_cast<unsigned>(link.st_uid));
    return -1;
  }
  const int fd = open(
      kRawFilePath,
      O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW), 0666);
  if (fd < 0) {
    if (errno == ENXIO) {
      sayError("recorder: cannot record to %s: it is a FIFO that no process has open for reading",
               kRawFilePath);
    } else {
      sayError("recorder: cannot open %s: %s", kRawFilePath, std::strerror(errno));
    }
    return -1;
  }
  // The link followed must be the one checked, not one put in its place meanwhile.
  struct stat now;
  if (isLink &&
      (lstat(kRawFilePath, &now) != 0 || now.st_ino != link.st_ino || now.st_dev != link.st_dev)) {
    sayError("recorder: cannot record to %s: it was replaced while being opened", kRawFilePath);
    close(fd);
    return -1;
  }
  // Writes wait for a slow reader, as a block's write always has.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One recorder per file: a second one must not truncate what the first is writing. A file
// system without locks records as before; a device, a FIFO or a terminal is not a file to keep.
bool lockOutput(int fd) {
  if (!bOutputIsRegularFile || flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    return true;
  }
  sayError("recorder: cannot record to %s: another recorder is writing it", kRawFilePath);
  return false;
}

// Truncates a regular file; devices and FIFOs have nothing to truncate.
bool truncateOutput(int fd) {
  if (!bOutputIsRegularFile || ftruncate(fd, 0) == 0) return true;
  sayError("recorder: cannot truncate %s: %s", kRawFilePath, std::strerror(errno));
  return false;
}

void wakeMainThread() {
  const int savedErrno = errno;
  const char byte = 0;
  (void)!write(workWakeFd.load(), &byte, 1);  // a full pipe already holds a wake-up
  errno = savedErrno;
}

// How long the platform's thread has been in a block's write, in ns; 0 when it is in none.
int64_t blockWriteUnderwayNs() {
  const int64_t startedNs = writeStartedNs.load();
  return startedNs == 0 ? 0 : std::max<int64_t>(1, monotonicNs() - startedNs);
}

// No block for twice a block's time: the platform gives no audio, or storage holds a write.
// The timer is set again after each block; a wake-up for it that comes late means this process
// was stopped or starved, and the time counts again from then.
constexpr int kNoBlockSeconds = 10;
constexpr int64_t kLateWakeNs = 500 * kNsPerMs;
int noBlockTimer = -1;
std::atomic<int64_t> noBlockDeadlineNs{0};
// Said, and not yet taken back by a block.
std::atomic<bool> bNoAudioSaid{false};
std::atomic<bool> bStuckWriteSaid{false};

void armNoBlockTimer() {
  noBlockDeadlineNs = monotonicNs() + kNoBlockSeconds * 1000000000LL;
  const itimerspec deadline = {{0, 0}, {kNoBlockSeconds, 0}};
  timerfd_settime(noBlockTimer, 0, &deadline, nullptr);
}

// After each block: what was said of its absence is taken back.
void takeBackNoBlock() {
  if (bNoAudioSaid.exchange(false)) sayError("recorder: the platform gives audio again");
  if (bStuckWriteSaid.exchange(false)) {
    sayError("recorder: the block's write to %s returned: storage takes audio again", kRawFilePath);
  }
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

// Runs on the platform's thread once per filled buffer. Its progress line is counted, and the
// console writes it; so are its error lines, so that a console nobody reads holds up no audio.
void bqRecorderCallback(SLAndroidSimpleBufferQueueItf, void*) {
  callbackStartNs = monotonicNs();
  timeBlock(callbackStartNs);
  if (!beginFileWork()) return;  // the process is ending at once: nothing more is recorded
  FILE* file = rawFile.load();
  const bool appended = file == nullptr || appendBlock(file);
  // Counted once handled, written or not: the console prints a line for each.
  ++callbacksDone;
  if (appended && file != nullptr) noteSilence();
  if (!appended) {
    endRecording();
    bRecordingFailed = true;
  } else if (bClosing) {
    endRecording();
  } else {
    const SLresult result =
        (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, kRecorderBufferSize);
    if (failed(result, "cannot queue the capture buffer again")) {
      endRecording();
      bRecordingFailed = true;
    }
  }
  endFileWork();
  callbackEndNs = monotonicNs();
  armNoBlockTimer();
  takeBackNoBlock();
  sayCallbackLine();
  if (bRecordingFailed || outputSyncDue()) wakeMainThread();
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
  sayCreatingAudioRecorder();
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
  // Not needed to record: the platform's sign that audio may have been lost, which the
  // recorder then measures. A platform without it records as before.
  if ((*recorderRecord)->RegisterCallback(recorderRecord, recordEventCallback, nullptr) ==
      SL_RESULT_SUCCESS) {
    (*recorderRecord)->SetCallbackEventsMask(recorderRecord, SL_RECORDEVENT_HEADSTALLED);
  }
  return true;
}

bool startRecording() {
  if (pthread_mutex_trylock(&audioEngineLock) != 0) return true;  // already recording
  bLockHeld = true;
  bClosing = false;

  noBlockTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (noBlockTimer < 0) {
    sayError("recorder: cannot create a timer: %s", std::strerror(errno));
    return false;
  }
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
    sayError("recorder: cannot open %s: %s", kRawFilePath, std::strerror(errno));
    close(fd);
    return false;
  }
  // Blocks are written to the descriptor; the stream only owns it.
  std::setvbuf(file, nullptr, _IONBF, 0);
  blocksWritten = 0;
  keptLength = 0;
  blocksSynced = 0;
  bSilent = false;
  bCutAsked = false;
  rawFileDescriptor = fd;
  outputFile = file;
  rawFile = file;
  // The first block is timed from here: a few calls before the platform starts.
  recordingStartNs = monotonicNs();

  if (failed((*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_STOPPED),
             "cannot stop the recorder before starting") ||
      failed((*recorderBufferQueue)->Clear(recorderBufferQueue), "cannot clear the buffer queue") ||
      failed(
          (*recorderBufferQueue)->Enqueue(recorderBufferQueue, recorderBuffer, kRecorderBufferSize),
          "cannot queue the capture buffer") ||
      failed((*recorderRecord)->SetRecordState(recorderRecord, SL_RECORDSTATE_RECORDING),
             "cannot start recording")) {
    rawFile = nullptr;
    return false;
  }
  armNoBlockTimer();
  return true;
}

void shutdown() {
  const int64_t stopNs = monotonicNs();
  if (bLockHeld) pthread_mutex_unlock(&audioEngineLock);
  bLockHeld = false;
  bClosing = true;
  if (recorderObject != nullptr) {
    (*recorderObject)->Destroy(recorderObject);
    recorderObject = nullptr;
    recorderRecord = nullptr;
    recorderBufferQueue = nullptr;
  }
  tellLossesAtTheEnd();
  tellBlocksLeftAtTheStop(stopNs);
  if (engineObject != nullptr) {
    (*engineObject)->Destroy(engineObject);
    engineObject = nullptr;
    engineEngine = nullptr;
  }
  pthread_mutex_destroy(&audioEngineLock);
}

bool finishOutput() {
  FILE* file = outputFile;
  outputFile = nullptr;
  rawFile = nullptr;
  if (file == nullptr) return true;
  // A write-back cache (FUSE on /sdcard) tells a failure only now or at the close.
  bool kept = true;
  if (bOutputIsRegularFile && fsync(fileno(file)) != 0) {
    if (!bStorageFailed) {
      sayError("recorder: cannot write %s to storage: %s", kRawFilePath, std::strerror(errno));
    }
    kept = false;
  }
  rawFileDescriptor = -1;
  if (std::fclose(file) != 0 && kept) {
    sayError("recorder: cannot close %s: %s", kRawFilePath, std::strerror(errno));
    kept = false;
  }
  return kept;
}

const char* outputPath() { return kRawFilePath; }

bool recordingFailed() { return bRecordingFailed.load(); }

bool outputSyncDue() {
  return bOutputIsRegularFile && rawFile.load() != nullptr &&
         blocksWritten.load() - blocksSynced.load() >= kBlocksPerSync;
}

void syncOutput() {
  blocksSynced = blocksWritten.load();
  const int fd = rawFileDescriptor.load();
  if (fd < 0 || fdatasync(fd) == 0) return;
  sayError("recorder: cannot write %s to storage: %s", kRawFilePath, std::strerror(errno));
  bStorageFailed = true;
  bRecordingFailed = true;
}

void setWorkWakeFd(int fd) { workWakeFd = fd; }

int noBlockTimerFd() { return noBlockTimer; }

bool tellNoBlock() {
  uint64_t expirations;
  if (read(noBlockTimer, &expirations, sizeof expirations) <= 0) return false;
  if (monotonicNs() - noBlockDeadlineNs.load() > kLateWakeNs) {
    armNoBlockTimer();
    return false;
  }
  if (const int64_t writingNs = blockWriteUnderwayNs()) {
    if (!bStuckWriteSaid.exchange(true)) {
      sayError(
          "recorder: no block has come for %d s: the write of the last one to %s has not "
          "returned for %.1f s, storage holds it up; recording goes on",
          kNoBlockSeconds, kRawFilePath, double(writingNs) / 1e9);
    }
    return false;
  }
  if (bNoAudioSaid.exchange(true)) return false;
  sayError(
      "recorder: no audio has come for %d s: the platform gives none (another app may hold the "
      "microphone, or it is withheld); recording goes on",
      kNoBlockSeconds);
  return true;
}

void cutToWholeBlocks() {
  bCutAsked = true;
  // A write under way to a file is given the time to end, so that its block is counted and kept
  // (the cut could only remove it whole). Past that the truncation waits in the kernel for the
  // write anyway, holding the file's lock as it does. A FIFO or a device is not cut.
  const timespec step = {0, 1000000};
  for (int waited = 0; bOutputIsRegularFile && bWriterBusy && waited < kCutWaitMs; ++waited) {
    nanosleep(&step, nullptr);
  }
  const int fd = rawFileDescriptor.load();
  if (fd >= 0 && bOutputIsRegularFile) (void)ftruncate(fd, wholeBlocksLength(fd));
}
