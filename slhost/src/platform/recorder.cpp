// The audio recorder: its record and buffer queue interfaces, and the capture thread that fills
// queued buffers from the input through the device ring.
#include "platform/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "support/log.h"

namespace slhost {
namespace {

using RecordItf = Interface<SLRecordItf_, Recorder>;
using QueueItf = Interface<SLAndroidSimpleBufferQueueItf_, Recorder>;

SLresult recordSetRecordState(SLRecordItf self, SLuint32 state) {
  return RecordItf::ownerOf(self)->setRecordState(state);
}

SLresult recordGetRecordState(SLRecordItf self, SLuint32* state) {
  return RecordItf::ownerOf(self)->getRecordState(state);
}

const SLRecordItf_ recordTable = {recordSetRecordState, recordGetRecordState};

SLresult queueEnqueue(SLAndroidSimpleBufferQueueItf self, const void* buffer, SLuint32 size) {
  return QueueItf::ownerOf(self)->enqueue(buffer, size);
}

SLresult queueClear(SLAndroidSimpleBufferQueueItf self) { return QueueItf::ownerOf(self)->clear(); }

SLresult queueGetState(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState* state) {
  return QueueItf::ownerOf(self)->getQueueState(state);
}

SLresult queueRegisterCallback(SLAndroidSimpleBufferQueueItf self,
                               slAndroidSimpleBufferQueueCallback callback, void* context) {
  return QueueItf::ownerOf(self)->registerCallback(callback, context);
}

const SLAndroidSimpleBufferQueueItf_ queueTable = {queueEnqueue, queueClear, queueGetState,
                                                   queueRegisterCallback};

}  // namespace

Recorder::Recorder(const Settings& settings, SLuint32 numBuffers, bool bufferQueueRequested)
    : Object("recorder"),
      settings_(settings),
      numBuffers_(numBuffers),
      bufferQueueRequested_(bufferQueueRequested),
      recordItf_{&recordTable, this},
      queueItf_{&queueTable, this},
      ring_(settings.ringFrames) {
  queue_.reserve(numBuffers_);
}

Recorder::~Recorder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = true;
    wake_.notify_all();
  }
  if (input_) input_->interrupt();
  if (thread_.joinable()) thread_.join();
  const uint64_t lost = ring_.dropped() + (input_ ? input_->framesLost() : 0);
  if (lost > 0) {
    logLine("audio was lost: %llu samples (%.3f s)", static_cast<unsigned long long>(lost),
            double(lost) / kSampleRate);
  }
}

SLresult Recorder::onRealize() {
  if (settings_.fail == FailStep::kRealize) return SL_RESULT_RESOURCE_ERROR;
  input_ = makeInput(settings_);
  std::string reason;
  if (!input_->open(&reason)) {
    logLine("%s", reason.c_str());
    input_.reset();
    return SL_RESULT_RESOURCE_ERROR;
  }
  // A device is read in its own periods, and no longer than the ring holds.
  period_.resize(std::min(input_->periodFrames() > 0 ? input_->periodFrames() : kPeriodFrames,
                          ring_.capacity()));
  // Like a platform thread, the capture thread keeps the signal mask of the thread that
  // realised the recorder: signals it does not block may be handled on it, and interrupt its
  // waits and the callback's calls.
  try {
    thread_ = std::thread(&Recorder::captureLoop, this);
  } catch (const std::system_error& error) {
    logLine("cannot start the capture thread: %s", error.what());
  }
  return thread_.joinable() ? SL_RESULT_SUCCESS : SL_RESULT_RESOURCE_ERROR;
}

bool Recorder::findInterface(SLInterfaceID iid, void* pInterface) {
  if (sameId(iid, SL_IID_RECORD)) {
    *static_cast<SLRecordItf*>(pInterface) = recordItf_.handle();
    return true;
  }
  // As on a device, the queue exists only when the request asked for it.
  if (bufferQueueRequested_ && sameId(iid, SL_IID_ANDROIDSIMPLEBUFFERQUEUE)) {
    *static_cast<SLAndroidSimpleBufferQueueItf*>(pInterface) = queueItf_.handle();
    return true;
  }
  return false;
}

SLresult Recorder::setRecordState(SLuint32 state) {
  trace("SetRecordState %s %u", name(), state);
  if (state != SL_RECORDSTATE_STOPPED && state != SL_RECORDSTATE_PAUSED &&
      state != SL_RECORDSTATE_RECORDING) {
    return SL_RESULT_PARAMETER_INVALID;
  }
  if (state == SL_RECORDSTATE_RECORDING && settings_.fail == FailStep::kStart) {
    return SL_RESULT_RESOURCE_ERROR;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  recordState_ = state;
  if (state == SL_RECORDSTATE_STOPPED) ring_.clear();  // a stopped device keeps nothing
  wake_.notify_all();
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::getRecordState(SLuint32* state) {
  if (state == nullptr) return SL_RESULT_PARAMETER_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  *state = recordState_;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::enqueue(const void* buffer, SLuint32 size) {
  trace("Enqueue %s %u", name(), size);
  // Whole 16-bit samples only.
  if (buffer == nullptr || size == 0 || size % sizeof(int16_t) != 0) {
    return SL_RESULT_PARAMETER_INVALID;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.fail == FailStep::kEnqueue && ++enqueues_ == settings_.failingEnqueue) {
    return SL_RESULT_BUFFER_INSUFFICIENT;
  }
  if (queue_.size() >= numBuffers_) return SL_RESULT_BUFFER_INSUFFICIENT;
  queue_.push_back({static_cast<uint8_t*>(const_cast<void*>(buffer)), size});
  wake_.notify_all();
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::clear() {
  trace("Clear %s", name());
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  headFilled_ = 0;
  completedSinceClear_ = 0;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::getQueueState(SLAndroidSimpleBufferQueueState* state) {
  if (state == nullptr) return SL_RESULT_PARAMETER_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  state->count = static_cast<SLuint32>(queue_.size());
  state->index = completedSinceClear_;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::registerCallback(slAndroidSimpleBufferQueueCallback callback, void* context) {
  trace("RegisterCallback %s", name());
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
  callbackContext_ = context;
  return SL_RESULT_SUCCESS;
}

// The ring is the device's buffer, for every input: a paced input is read all the time the
// recorder records, and what no queued buffer takes waits there. A reader that comes back late
// (a slow callback) finds what came due meanwhile: it goes into the ring, and what does not fit
// is lost, whatever made the reader late. An unpaced input is read only into a queued buffer.
void Recorder::captureLoop() {
  pthread_setname_np(pthread_self(), "slhost capture");
  const size_t periodFrames = period_.size();
  const bool continuous = input_->paced();
  uint64_t framesRead = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool recording = recordState_ == SL_RECORDSTATE_RECORDING;
    // Quitting, the input gives what it already has (the interrupt makes it wait no more), and
    // the buffers that completes are delivered.
    if (quitting_ && (!recording || inputEnded_ || queue_.empty())) break;
    if (!recording || inputEnded_ || (!continuous && queue_.empty())) {
      if (!recording) started_ = false;
      wake_.wait(lock);
      continue;
    }
    if (!started_) {
      started_ = true;
      framesRead = 0;
      input_->start();
    }
    hearOverdue(lock, framesRead);
    if (inputEnded_ || recordState_ != SL_RECORDSTATE_RECORDING) continue;
    // Reads stay on period boundaries, as a device's do, also after a partial one: a buffer of
    // whole periods then completes at a boundary and leaves nothing in the ring.
    size_t frames = periodFrames - size_t(framesRead % periodFrames);
    const size_t headRoom = queue_.empty() ? 0 : size_t(queue_.front().size - headFilled_) / 2;
    if (!continuous) frames = std::min(frames, headRoom);
    // What the ring holds goes into the head buffer first.
    input_->willRead(headRoom - std::min(headRoom, ring_.size()));

    if (!readIntoRing(lock, frames, framesRead)) continue;
    // A callback queues its buffer again: what was left in the ring goes there before the next
    // read, or a read that does not end with a buffer would push the ring over.
    for (unsigned completed; (completed = drainRingIntoQueue()) > 0;) {
      deliver(completed, lock);
    }
  }
}

void Recorder::hearOverdue(std::unique_lock<std::mutex>& lock, uint64_t& framesRead) {
  // What was due on return, not what comes due while it is heard: that is the next read's.
  for (uint64_t overdue = input_->overdue(); overdue > 0;) {
    const size_t room = std::min(ring_.room(), period_.size());
    if (room == 0) {
      input_->lose(overdue);
      return;
    }
    const size_t frames = size_t(std::min<uint64_t>(overdue, room));
    if (!readIntoRing(lock, frames, framesRead) || inputEnded_) return;
    overdue -= frames;
  }
}

bool Recorder::readIntoRing(std::unique_lock<std::mutex>& lock, size_t frames,
                            uint64_t& framesRead) {
  lock.unlock();
  const size_t got = input_->read(period_.data(), frames);
  lock.lock();
  framesRead += got;
  if (got < frames) inputEnded_ = true;
  if (recordState_ != SL_RECORDSTATE_RECORDING) return false;  // heard after a stop: not kept
  ring_.push(period_.data(), got);
  return true;
}

unsigned Recorder::drainRingIntoQueue() {
  unsigned completed = 0;
  int16_t chunk[kPeriodFrames];
  while (!queue_.empty() && ring_.size() > 0) {
    const QueuedBuffer& head = queue_.front();
    const size_t wanted = std::min(kPeriodFrames, size_t(head.size - headFilled_) / 2);
    const size_t taken = ring_.pop(chunk, wanted);
    std::memcpy(head.data + headFilled_, chunk, taken * sizeof *chunk);
    headFilled_ += static_cast<SLuint32>(taken * sizeof *chunk);
    if (headFilled_ == head.size) {
      queue_.erase(queue_.begin());
      headFilled_ = 0;
      ++completedSinceClear_;
      ++completed;
    }
  }
  return completed;
}

// The callback runs without the lock: it is expected to call back into the queue.
void Recorder::deliver(unsigned completed, std::unique_lock<std::mutex>& lock) {
  if (completed == 0 || callback_ == nullptr) return;
  const slAndroidSimpleBufferQueueCallback callback = callback_;
  void* const context = callbackContext_;
  const SLAndroidSimpleBufferQueueItf queue = queueItf_.handle();
  lock.unlock();
  for (unsigned i = 0; i < completed; ++i) callback(queue, context);
  lock.lock();
}

}  // namespace slhost
