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
#include "platform/capture_ring.h"
#include "platform/object.h"
#include "support/settings.h"

namespace slhost {

// Samples read at a time from an input with no period of its own: 20 ms.
constexpr size_t kPeriodFrames = 320;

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

 protected:
  SLresult onRealize() override;
  bool findInterface(SLInterfaceID iid, void* pInterface) override;

 private:
  struct QueuedBuffer {
    uint8_t* data;
    SLuint32 size;
  };

  void captureLoop();
  // Puts what came due while the reader was away into the ring; what does not fit is lost.
  void hearOverdue(std::unique_lock<std::mutex>& lock, uint64_t& framesRead);
  // Reads `frames` samples into the ring, without the lock; false when they are not kept (a
  // stop came meanwhile).
  bool readIntoRing(std::unique_lock<std::mutex>& lock, size_t frames, uint64_t& framesRead);
  // Moves ring content into the queued buffers; returns how many buffers it completed.
  unsigned drainRingIntoQueue();
  void deliver(unsigned completed, std::unique_lock<std::mutex>& lock);

  const Settings settings_;
  const SLuint32 numBuffers_;
  const bool bufferQueueRequested_;
  std::unique_ptr<Input> input_;
  std::vector<int16_t> period_;  // the capture thread's read buffer

  Interface<SLRecordItf_, Recorder> recordItf_;
  Interface<SLAndroidSimpleBufferQueueItf_, Recorder> queueItf_;

  std::mutex mutex_;  // guards everything below; never held while the callback runs
  std::condition_variable wake_;
  SLuint32 recordState_ = SL_RECORDSTATE_STOPPED;
  bool started_ = false;     // the input has been told the current recording's start
  bool inputEnded_ = false;  // the input can give no more
  std::vector<QueuedBuffer> queue_;
  SLuint32 headFilled_ = 0;  // bytes of the head buffer already filled
  SLuint32 completedSinceClear_ = 0;
  uint64_t enqueues_ = 0;
  slAndroidSimpleBufferQueueCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  CaptureRing ring_;
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace slhost

#endif
