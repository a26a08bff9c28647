// The audio recorder object: a record interface, a simple buffer queue, and the capture thread
// that fills queued buffers from the input and reports each filled one through the callback.
#ifndef SLHOST_RECORDER_H
#define SLHOST_RECORDER_H

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "inputs/input.h"
#include "platform/device_buffer.h"
#include "platform/object.h"
#include "support/settings.h"

namespace slhost {

// Samples read at a time from an input with no period of its own: 20 ms.
constexpr size_t kPeriodFrames = 320;
// The most audio the platform's buffer holds, whatever the speed: 60 s.
constexpr size_t kMaxRingFrames = 60 * 16000;

class Recorder : public Object {
 public:
  Recorder(const Settings& settings, SLuint32 numBuffers, bool bufferQueueRequested);
  // Stops the capture thread, after it has delivered the buffers that what the input already
  // has completes; returns once no callback is running or can run.
  ~Recorder() override;

  SLresult setRecordState(SLuint32 state);
  SLresult getRecordState(SLuint32* state);
  SLresult enqueue(const void* buffer, SLuint32 size);
  SLresult clear();
  SLresult getQueueState(SLAndroidSimpleBufferQueueState* state);
  SLresult registerCallback(slAndroidSimpleBufferQueueCallback callback, void* context);
  SLresult getPosition(SLmillisecond* msec);
  SLresult registerRecordCallback(slRecordCallback callback, void* context);
  SLresult setEventsMask(SLuint32 events);
  SLresult getEventsMask(SLuint32* events);

 protected:
  SLresult onRealize() override;
  bool findInterface(SLInterfaceID iid, void* pInterface) override;

 private:
  struct QueuedBuffer {
    uint8_t* data;
    SLuint32 size;
  };

  void captureLoop();
  // Puts what came due while the reader was away into the device buffer: the track's share
  // first, and what does not fit behind it is lost, the oldest first.
  void hearOverdue(std::unique_lock<std::mutex>& lock, uint64_t& framesRead);
  // Reads `frames` samples into the device buffer, `period_` at a time, without the lock; false
  // when they are not all kept (a stop came meanwhile, or the input ended).
  bool readOverdue(std::unique_lock<std::mutex>& lock, uint64_t frames, uint64_t& framesRead);
  bool readIntoRing(std::unique_lock<std::mutex>& lock, size_t frames, uint64_t& framesRead);
  // Moves what the device buffer holds into the queued buffers, byte by byte across their ends,
  // telling each overrun before the release that follows it; returns how many buffers it
  // completed.
  unsigned drainRingIntoQueue(std::unique_lock<std::mutex>& lock);
  // Samples that complete the head buffer, a split one counted whole.
  size_t headFramesLeft() const;
  void deliver(unsigned completed, std::unique_lock<std::mutex>& lock);
  // The recording that started has stopped, or the recorder quits: what the input learns only
  // now that it lost while the reader was away is told as an overrun.
  void endReading(std::unique_lock<std::mutex>& lock);
  // The platform found the track full (audio may or may not be lost): an overrun begins,
  // unless one is under way.
  void noteFull();
  // Tells the record callback of an overrun begun since the last call, when its mask asks.
  void reportOverrun(std::unique_lock<std::mutex>& lock);
  uint64_t framesLost() const;

  const Settings settings_;
  const SLuint32 numBuffers_;
  const bool bufferQueueRequested_;
  std::unique_ptr<Input> input_;
  std::vector<int16_t> period_;  // the capture thread's read buffer
  // For an input that does not keep its own time: what the platform's track and its whole
  // buffer hold while the callback runs, in samples; 0 without the phone model.
  uint64_t phoneTrackFrames_ = 0;
  uint64_t phoneFrames_ = 0;

  Interface<SLRecordItf_, Recorder> recordItf_;
  Interface<SLAndroidSimpleBufferQueueItf_, Recorder> queueItf_;

  std::mutex mutex_;  // guards everything below; never held while the callback runs
  std::condition_variable wake_;
  SLuint32 recordState_ = SL_RECORDSTATE_STOPPED;
  bool started_ = false;       // the input has been told the current recording's start
  bool inputReading_ = false;  // told a start, and not yet that its reading ended
  uint64_t stops_ = 0;         // SetRecordState(STOPPED) calls so far
  bool inputEnded_ = false;    // the input can give no more
  std::vector<QueuedBuffer> queue_;
  SLuint32 headFilled_ = 0;  // bytes of the head buffer already filled
  SLuint32 completedSinceClear_ = 0;
  uint64_t enqueues_ = 0;
  slAndroidSimpleBufferQueueCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  slRecordCallback recordCallback_ = nullptr;
  void* recordContext_ = nullptr;
  SLuint32 eventsMask_ = 0;
  bool startRefused_ = false;     // a refused start: recording by its state, and nothing comes
  uint64_t framesDelivered_ = 0;  // into buffers since the start
  DeviceBuffer ring_{1, 0};       // sized once the input is open
  bool carryHeld_ = false;        // the second byte of a sample split across two buffers
  uint8_t carry_ = 0;
  // What a phone kept and then lost of the samples the input gives next, after a callback
  // held its thread: the track's share is kept, then the oldest of the rest are dropped.
  uint64_t keepNext_ = 0;
  uint64_t dropNext_ = 0;
  uint64_t heldLost_ = 0;       // all that were dropped so
  uint64_t inputLostSeen_ = 0;  // the input's own count, when last looked at
  bool inOverrun_ = false;      // until a buffer takes audio again
  bool overrunToReport_ = false;
  // After the track was found full, each release that finds it full again is another overrun.
  bool catchingUp_ = false;
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace slhost

#endif
