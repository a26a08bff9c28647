// The audio recorder: its record and buffer queue interfaces, and the capture thread that fills
// queued buffers from the input through the device ring.
#include "platform/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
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

SLresult recordSetDurationLimit(SLRecordItf, SLmillisecond) {
  return SL_RESULT_FEATURE_UNSUPPORTED;
}

SLresult recordGetPosition(SLRecordItf self, SLmillisecond* msec) {
  return RecordItf::ownerOf(self)->getPosition(msec);
}

SLresult recordRegisterCallback(SLRecordItf self, slRecordCallback callback, void* context) {
  return RecordItf::ownerOf(self)->registerRecordCallback(callback, context);
}

SLresult recordSetCallbackEventsMask(SLRecordItf self, SLuint32 events) {
  return RecordItf::ownerOf(self)->setEventsMask(events);
}

SLresult recordGetCallbackEventsMask(SLRecordItf self, SLuint32* events) {
  return RecordItf::ownerOf(self)->getEventsMask(events);
}

// Markers, position updates and a duration limit are not modelled.
SLresult recordSetMillisecond(SLRecordItf, SLmillisecond) { return SL_RESULT_FEATURE_UNSUPPORTED; }
SLresult recordGetMillisecond(SLRecordItf, SLmillisecond*) { return SL_RESULT_FEATURE_UNSUPPORTED; }
SLresult recordClearMarkerPosition(SLRecordItf) { return SL_RESULT_FEATURE_UNSUPPORTED; }

const SLRecordItf_ recordTable = {
    recordSetRecordState,        recordGetRecordState,   recordSetDurationLimit,
    recordGetPosition,           recordRegisterCallback, recordSetCallbackEventsMask,
    recordGetCallbackEventsMask, recordSetMillisecond,   recordClearMarkerPosition,
    recordGetMillisecond,        recordSetMillisecond,   recordGetMillisecond,
};

using Clock = std::chrono::steady_clock;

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
      queueItf_{&queueTable, this} {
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
  const uint64_t lost = framesLost();
  if (lost > 0) {
    logLine("audio was lost: %llu samples (%.3f s)", static_cast<unsigned long long>(lost),
            double(lost) / kSampleRate);
  }
}

SLresult Recorder::onRealize() {
  // As on a device, a capture that cannot be set up is content the recorder cannot have.
  if (settings_.fail == FailStep::kRealize) return SL_RESULT_CONTENT_UNSUPPORTED;
  input_ = makeInput(settings_);
  std::string reason;
  if (!input_->open(&reason)) {
    logLine("%s", reason.c_str());
    input_.reset();
    return SL_RESULT_CONTENT_UNSUPPORTED;
  }
  // The platform's buffer in its two stages, in real time: at speed N an input that keeps its
  // own time fills them N times as fast. Without the phone model, that input keeps the most
  // the buffer may hold, and any other one what its own buffer holds.
  // A size set is that of both together, shared as the period shares them.
  const DeviceBufferMs stages = deviceBufferMs(settings_.periodMs);
  const uint64_t periodTotalMs = stages.track + stages.ring;
  const uint64_t totalMs = settings_.ringMs > 0 ? settings_.ringMs : periodTotalMs;
  const uint64_t trackMs = totalMs * stages.track / periodTotalMs;
  const double speed = settings_.speed > 0 ? settings_.speed : 1;
  uint64_t totalFrames = uint64_t(double(totalMs) * 16 * speed);
  uint64_t trackFrames = uint64_t(double(trackMs) * 16 * speed);
  if (settings_.inputBuffers) {
    if (input_->keepsItsOwnTime()) totalFrames = kMaxRingFrames;
    trackFrames = totalFrames;
  }
  totalFrames = std::min<uint64_t>(totalFrames, kMaxRingFrames);
  trackFrames = std::min(trackFrames, totalFrames);
  ring_ = DeviceBuffer(size_t(trackFrames), size_t(totalFrames - trackFrames));
  if (input_->paced() && !input_->keepsItsOwnTime() && !settings_.inputBuffers) {
    phoneTrackFrames_ = trackMs * 16;
    phoneFrames_ = totalMs * 16;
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
  // A refused start still says success, as the platform's does, and no audio comes.
  startRefused_ = state == SL_RECORDSTATE_RECORDING && settings_.fail == FailStep::kSilentStart;
  if (state == SL_RECORDSTATE_STOPPED) {  // a stopped device keeps nothing
    // A start that follows before the capture thread has seen the stop still begins a new
    // clock, and a read in flight across both is not kept.
    started_ = false;
    ++stops_;
    ring_.clear();
    carryHeld_ = false;
    keepNext_ = dropNext_ = 0;
    inOverrun_ = overrunToReport_ = catchingUp_ = false;
  }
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
  // Any size, as on Android: a sample may be split across two buffers.
  if (buffer == nullptr || size == 0) return SL_RESULT_PARAMETER_INVALID;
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
  carryHeld_ = false;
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
  // As on Android: only while the recorder is stopped.
  if (recordState_ != SL_RECORDSTATE_STOPPED) return SL_RESULT_PRECONDITIONS_VIOLATED;
  callback_ = callback;
  callbackContext_ = context;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::getPosition(SLmillisecond* msec) {
  if (msec == nullptr) return SL_RESULT_PARAMETER_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  *msec = SLmillisecond(framesDelivered_ * 1000 / kSampleRate);
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::registerRecordCallback(slRecordCallback callback, void* context) {
  trace("RegisterCallback %s record", name());
  std::lock_guard<std::mutex> lock(mutex_);
  recordCallback_ = callback;
  recordContext_ = context;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::setEventsMask(SLuint32 events) {
  trace("SetCallbackEventsMask %s %u", name(), events);
  std::lock_guard<std::mutex> lock(mutex_);
  eventsMask_ = events;
  return SL_RESULT_SUCCESS;
}

SLresult Recorder::getEventsMask(SLuint32* events) {
  if (events == nullptr) return SL_RESULT_PARAMETER_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  *events = eventsMask_;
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
    const bool recording = recordState_ == SL_RECORDSTATE_RECORDING && !startRefused_;
    // Quitting, the input gives what it already has (the interrupt makes it wait no more), and
    // the buffers that completes are delivered.
    if (quitting_ && (!recording || inputEnded_ || queue_.empty())) break;
    if (!recording || inputEnded_ || (!continuous && queue_.empty())) {
      if (!recording) {
        started_ = false;
        if (inputReading_) endReading(lock);
      }
      wake_.wait(lock);
      continue;
    }
    if (!started_) {
      // A stop and a start before this thread saw the stop: the last recording ends first.
      if (inputReading_) endReading(lock);
      started_ = inputReading_ = true;
      framesRead = 0;
      framesDelivered_ = 0;
      input_->start();
    }
    hearOverdue(lock, framesRead);
    reportOverrun(lock);
    if (!inputEnded_ && recordState_ == SL_RECORDSTATE_RECORDING) {
      // Reads stay on period boundaries, as a device's do, also after a partial one: a buffer
      // of whole periods then completes at a boundary and leaves nothing in the ring.
      size_t frames = periodFrames - size_t(framesRead % periodFrames);
      const size_t headRoom = queue_.empty() ? 0 : headFramesLeft();
      if (!continuous) frames = std::min(frames, headRoom);
      // What the ring holds goes into the head buffer first.
      input_->willRead(headRoom - std::min(headRoom, ring_.size()));
      if (!readIntoRing(lock, frames, framesRead)) continue;
    }
    // A callback queues its buffer again: what was left in the ring goes there before the next
    // read, or a read that does not end with a buffer would push the ring over. What came due
    // while the callback ran joins the ring first, so that the oldest is what overflows. An
    // input that has ended (a quit) still completes what it gave.
    for (unsigned completed; (completed = drainRingIntoQueue(lock)) > 0;) {
      deliver(completed, lock);
      hearOverdue(lock, framesRead);
    }
    reportOverrun(lock);
  }
  if (inputReading_) endReading(lock);
}

// The last buffer may have been filled from what the input held from before (a reader back from
// a long stall), with what was lost after that still to be learnt. It is told after that
// buffer's callback, as a loss found by a read would have been. An input that ended short has
// told all it knows.
void Recorder::endReading(std::unique_lock<std::mutex>& lock) {
  inputReading_ = false;
  if (inputEnded_) return;
  input_->readingEnded();
  if (input_->framesLost() == inputLostSeen_) return;
  inputLostSeen_ = input_->framesLost();
  noteFull();
  reportOverrun(lock);
}

void Recorder::hearOverdue(std::unique_lock<std::mutex>& lock, uint64_t& framesRead) {
  if (!started_) return;
  // What was due on return, not what comes due while it is heard: that is the next read's.
  uint64_t overdue = input_->overdue();
  if (overdue == 0) return;
  const size_t trackRoom = ring_.trackRoom();
  if (overdue > trackRoom) noteFull();
  // Past both stages the oldest behind the track are lost: first what the ring holds, then
  // what came due after the track's share.
  const uint64_t held = ring_.size() + overdue;
  uint64_t excess = held - std::min<uint64_t>(held, ring_.capacity());
  excess -= ring_.dropFromRing(size_t(std::min<uint64_t>(excess, ring_.size())));
  const uint64_t toTrack = std::min<uint64_t>(overdue, trackRoom);
  if (!readOverdue(lock, toTrack, framesRead)) return;
  overdue -= toTrack;
  if (excess > 0) {
    input_->lose(excess);
    overdue -= excess;
  }
  readOverdue(lock, overdue, framesRead);
}

bool Recorder::readOverdue(std::unique_lock<std::mutex>& lock, uint64_t frames,
                           uint64_t& framesRead) {
  while (frames > 0) {
    const size_t each = size_t(std::min<uint64_t>(frames, period_.size()));
    if (!readIntoRing(lock, each, framesRead) || inputEnded_) return false;
    frames -= each;
  }
  return true;
}

bool Recorder::readIntoRing(std::unique_lock<std::mutex>& lock, size_t frames,
                            uint64_t& framesRead) {
  const uint64_t stops = stops_;
  lock.unlock();
  const size_t got = input_->read(period_.data(), frames);
  lock.lock();
  framesRead += got;
  if (got < frames) inputEnded_ = true;
  // Heard after a stop: not kept.
  if (recordState_ != SL_RECORDSTATE_RECORDING || stops != stops_) return false;
  // No buffer takes it: once the track is full, the platform finds it so.
  if (queue_.empty() && got > ring_.trackRoom()) noteFull();
  // What a phone lost while the callback held its thread comes after the track's share of what
  // the input still had.
  size_t kept = got;
  size_t dropped = 0;
  if (dropNext_ > 0) {
    kept = size_t(std::min<uint64_t>(keepNext_, got));
    keepNext_ -= kept;
    if (keepNext_ == 0) dropped = size_t(std::min<uint64_t>(dropNext_, got - kept));
    dropNext_ -= dropped;
    heldLost_ += dropped;
  }
  if (ring_.push(period_.data(), kept) > 0) noteFull();
  if (ring_.push(period_.data() + kept + dropped, got - kept - dropped) > 0) noteFull();
  const uint64_t inputLost = input_->framesLost();
  if (inputLost != inputLostSeen_) {
    inputLostSeen_ = inputLost;
    noteFull();
  }
  return true;
}

size_t Recorder::headFramesLeft() const {
  const size_t bytes = size_t(queue_.front().size - headFilled_) - (carryHeld_ ? 1 : 0);
  return (bytes + 1) / 2;
}

unsigned Recorder::drainRingIntoQueue(std::unique_lock<std::mutex>& lock) {
  unsigned completed = 0;
  while (!queue_.empty() && (carryHeld_ || ring_.size() > 0)) {
    if (overrunToReport_) {
      reportOverrun(lock);  // without the lock: the queue may have changed meanwhile
      continue;
    }
    const QueuedBuffer& head = queue_.front();
    if (carryHeld_) {
      head.data[headFilled_++] = carry_;
      carryHeld_ = false;
    } else {
      // Straight into the buffer. One of an odd size ends in half a sample, whose other half
      // starts the next buffer.
      const size_t left = head.size - headFilled_;
      const size_t wanted = std::min(kPeriodFrames, (left + 1) / 2);
      const size_t whole = std::min(wanted, left / 2);
      size_t taken = ring_.pop(head.data + headFilled_, whole);
      size_t bytes = taken * sizeof(int16_t);
      uint8_t sample[sizeof(int16_t)];
      if (taken == whole && whole < wanted && ring_.pop(sample, 1) == 1) {
        head.data[headFilled_ + bytes] = sample[0];
        carry_ = sample[1];
        carryHeld_ = true;
        ++taken;
        ++bytes;
      }
      headFilled_ += static_cast<SLuint32>(bytes);
      framesDelivered_ += taken;
      // Each release ends an overrun; one that finds the track full again begins another.
      inOverrun_ = false;
      if (catchingUp_ && ring_.ringHolds()) {
        noteFull();
      } else {
        catchingUp_ = false;
      }
    }
    if (headFilled_ == head.size) {
      queue_.erase(queue_.begin());
      headFilled_ = 0;
      ++completedSinceClear_;
      ++completed;
    }
  }
  return completed;
}

// The callback runs without the lock: it is expected to call back into the queue. An overrun
// found before the buffer completed is told first.
void Recorder::deliver(unsigned completed, std::unique_lock<std::mutex>& lock) {
  reportOverrun(lock);
  if (completed == 0 || callback_ == nullptr) return;
  const slAndroidSimpleBufferQueueCallback callback = callback_;
  void* const context = callbackContext_;
  const SLAndroidSimpleBufferQueueItf queue = queueItf_.handle();
  lock.unlock();
  const Clock::time_point began = Clock::now();
  for (unsigned i = 0; i < completed; ++i) callback(queue, context);
  const int64_t heldUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
  trace("Callback %s held %lld us", name(), static_cast<long long>(heldUs));
  lock.lock();
  // An input that keeps its own time shows the hold as overdue audio. For any other, what came
  // due meanwhile is what a phone's two stages had to hold: past the track it finds the track
  // full, and past both it keeps the track's share and the newest, and loses the rest.
  const uint64_t heldFrames = uint64_t(heldUs) * kSampleRate / 1000000;
  const uint64_t waiting = ring_.size();
  const uint64_t trackRoom = phoneTrackFrames_ - std::min(phoneTrackFrames_, waiting);
  if (phoneFrames_ == 0 || heldFrames <= trackRoom) return;
  noteFull();
  uint64_t excess = waiting + heldFrames - std::min(waiting + heldFrames, phoneFrames_);
  excess -= ring_.dropFromRing(size_t(std::min(excess, waiting)));
  if (excess == 0) return;
  if (dropNext_ == 0) keepNext_ = trackRoom;
  dropNext_ += excess;
}

void Recorder::noteFull() {
  if (input_->keepsItsOwnTime()) catchingUp_ = true;
  if (inOverrun_) return;
  inOverrun_ = true;
  overrunToReport_ = true;
}

// As on a phone: once per overrun, on the capture thread, after the buffer-queue callback.
void Recorder::reportOverrun(std::unique_lock<std::mutex>& lock) {
  if (!overrunToReport_) return;
  overrunToReport_ = false;
  if (recordCallback_ == nullptr || (eventsMask_ & SL_RECORDEVENT_HEADSTALLED) == 0) return;
  trace("RecordEvent %s headstalled", name());
  const slRecordCallback callback = recordCallback_;
  void* const context = recordContext_;
  const SLRecordItf record = recordItf_.handle();
  lock.unlock();
  callback(record, context, SL_RECORDEVENT_HEADSTALLED);
  lock.lock();
}

uint64_t Recorder::framesLost() const {
  return ring_.dropped() + heldLost_ + (input_ ? input_->framesLost() : 0);
}

}  // namespace slhost
