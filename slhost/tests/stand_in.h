// Test fixture for the stand-in: its settings from a clean environment, and a realised engine
// and recorder made from a request that the tests can change.
#ifndef SLHOST_TESTS_STAND_IN_H
#define SLHOST_TESTS_STAND_IN_H

#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

// The recorder request a program sends: the default input into a simple buffer queue of 16000 Hz
// mono 16-bit little-endian PCM.
struct RecorderRequest {
  SLDataLocator_IODevice device = {SL_DATALOCATOR_IODEVICE, SL_IODEVICE_AUDIOINPUT,
                                   SL_DEFAULTDEVICEID_AUDIOINPUT, nullptr};
  SLDataSource source = {&device, nullptr};
  SLDataLocator_AndroidSimpleBufferQueue queue = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, 2};
  SLDataFormat_PCM pcm = {SL_DATAFORMAT_PCM,           1,
                          SL_SAMPLINGRATE_16,          SL_PCMSAMPLEFORMAT_FIXED_16,
                          SL_PCMSAMPLEFORMAT_FIXED_16, SL_SPEAKER_FRONT_CENTER,
                          SL_BYTEORDER_LITTLEENDIAN};
  SLDataSink sink = {&queue, &pcm};
  SLInterfaceID ids[1] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE};
  SLboolean required[1] = {SL_BOOLEAN_TRUE};
  SLuint32 interfaceCount = 1;

  RecorderRequest() = default;
  RecorderRequest(const RecorderRequest&) = delete;
};

class StandInTest : public ::testing::Test {
 protected:
  // Each test starts from no stand-in settings but the ones it sets.
  void SetUp() override {
    for (const char* name : {"SLHOST_INPUT", "SLHOST_SPEED", "SLHOST_PERIOD_MS", "SLHOST_RING_MS",
                             "SLHOST_FAIL", "SLHOST_TRACE"}) {
      unsetenv(name);
    }
    setenv("SLHOST_INPUT", "ramp", 1);
  }

  void TearDown() override {
    if (recorder != nullptr) (*recorder)->Destroy(recorder);
    if (engine != nullptr) (*engine)->Destroy(engine);
  }

  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Creates and realises the engine; false on any failure.
  bool makeEngine() {
    if (slCreateEngine(&engine, 0, nullptr, 0, nullptr, nullptr) != SL_RESULT_SUCCESS) {
      engine = nullptr;
      return false;
    }
    return (*engine)->Realize(engine, SL_BOOLEAN_FALSE) == SL_RESULT_SUCCESS &&
           (*engine)->GetInterface(engine, SL_IID_ENGINE, &engineItf) == SL_RESULT_SUCCESS;
  }

  SLresult createRecorder() {
    return (*engineItf)
        ->CreateAudioRecorder(engineItf, &recorder, &request.source, &request.sink,
                              request.interfaceCount, request.ids, request.required);
  }

  // Engine, recorder and both recorder interfaces, with `callback` registered.
  void makeRecorder(slAndroidSimpleBufferQueueCallback callback, void* context) {
    ASSERT_TRUE(makeEngine());
    ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
    ASSERT_EQ((*recorder)->Realize(recorder, SL_BOOLEAN_FALSE), SL_RESULT_SUCCESS);
    ASSERT_EQ((*recorder)->GetInterface(recorder, SL_IID_RECORD, &record), SL_RESULT_SUCCESS);
    ASSERT_EQ((*recorder)->GetInterface(recorder, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &queue),
              SL_RESULT_SUCCESS);
    ASSERT_EQ((*queue)->RegisterCallback(queue, callback, context), SL_RESULT_SUCCESS);
  }

  // Destroys the recorder now; returns once it is gone.
  void destroyRecorder() {
    (*recorder)->Destroy(recorder);
    recorder = nullptr;
  }

  RecorderRequest request;
  SLObjectItf engine = nullptr;
  SLEngineItf engineItf = nullptr;
  SLObjectItf recorder = nullptr;
  SLRecordItf record = nullptr;
  SLAndroidSimpleBufferQueueItf queue = nullptr;
};

#endif
