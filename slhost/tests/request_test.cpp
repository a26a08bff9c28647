// The engine refuses every recorder request but the one capture format the stand-in gives, so a
// wrong request fails here as loudly as it would on a device.
#include <functional>

#include "stand_in.h"

namespace {

// One way to make a valid recorder request wrong. The name becomes the suffix of the test name, so
// it must be unique in the list and use only characters googletest allows there.
struct RequestCase {
  const char* name;
  // Edits the fixture's own request in place. Each case should change one thing only, so that a
  // refusal can be put down to that change.
  std::function<void(RecorderRequest&)> spoil;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const RequestCase& each, std::ostream* out) { *out << each.name; }

// Serves both TEST_F and TEST_P. GetParam() works only in the TEST_P bodies, as a TEST_F has no
// parameter to give.
class RequestTest : public StandInTest, public ::testing::WithParamInterface<RequestCase> {};

// The control for the refusals below: if the unspoiled request failed too, they would pass without
// proving anything.
TEST_F(RequestTest, TheRecorderRequestIsAccepted) {
  ASSERT_TRUE(makeEngine());
  EXPECT_EQ(createRecorder(), SL_RESULT_SUCCESS);
  EXPECT_NE(recorder, nullptr);
}

TEST_P(RequestTest, AnyOtherRequestIsRefused) {
  ASSERT_TRUE(makeEngine());
  GetParam().spoil(request);
  // Any error code will do; the cases don't pin down which one.
  EXPECT_NE(createRecorder(), SL_RESULT_SUCCESS);
  EXPECT_EQ(recorder, nullptr);
}

const SLInterfaceID_ unknownId = {1, 2, 3, 4, {5, 6, 7, 8, 9, 10}};

// The lambdas capture nothing, since unknownId has static storage. OpenSL ES gives rates in
// millihertz, so 16 kHz is 16000000 and the 16000 of RateInHertz would mean 16 Hz.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"NoSource", [](RecorderRequest& r) { r.source.pLocator = nullptr; }},
        RequestCase{"SourceNotADevice",
                    [](RecorderRequest& r) { r.device.locatorType = SL_DATALOCATOR_ADDRESS; }},
        RequestCase{"SourceNotAudioInput", [](RecorderRequest& r) { r.device.deviceType = 2; }},
        RequestCase{"SourceNotTheDefaultInput", [](RecorderRequest& r) { r.device.deviceID = 7; }},
        RequestCase{"SourceWithAFormat", [](RecorderRequest& r) { r.source.pFormat = &r.pcm; }},
        RequestCase{"NoSink", [](RecorderRequest& r) { r.sink.pLocator = nullptr; }},
        RequestCase{"SinkNotABufferQueue",
                    [](RecorderRequest& r) { r.queue.locatorType = SL_DATALOCATOR_IODEVICE; }},
        RequestCase{"QueueOfNoBuffers", [](RecorderRequest& r) { r.queue.numBuffers = 0; }},
        RequestCase{"NoFormat", [](RecorderRequest& r) { r.sink.pFormat = nullptr; }},
        RequestCase{"NotPcm", [](RecorderRequest& r) { r.pcm.formatType = SL_DATAFORMAT_MIME; }},
        RequestCase{"Stereo", [](RecorderRequest& r) { r.pcm.numChannels = 2; }},
        RequestCase{"RateInHertz", [](RecorderRequest& r) { r.pcm.samplesPerSec = 16000; }},
        RequestCase{"OtherRate",
                    [](RecorderRequest& r) { r.pcm.samplesPerSec = SL_SAMPLINGRATE_48; }},
        RequestCase{"EightBit",
                    [](RecorderRequest& r) { r.pcm.bitsPerSample = SL_PCMSAMPLEFORMAT_FIXED_8; }},
        RequestCase{"WideContainer", [](RecorderRequest& r) { r.pcm.containerSize = 32; }},
        RequestCase{"LeftChannel",
                    [](RecorderRequest& r) { r.pcm.channelMask = SL_SPEAKER_FRONT_LEFT; }},
        RequestCase{"BigEndian",
                    [](RecorderRequest& r) { r.pcm.endianness = SL_BYTEORDER_BIGENDIAN; }},
        RequestCase{"UnknownRequiredInterface", [](RecorderRequest& r) { r.ids[0] = &unknownId; }},
        RequestCase{"NullInterfaceId", [](RecorderRequest& r) { r.ids[0] = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInTest, RecorderNeedsARealisedEngine) {
  // Created by hand, to look at the engine between creation and Realize.
  ASSERT_EQ(slCreateEngine(&engine, 0, nullptr, 0, nullptr, nullptr), SL_RESULT_SUCCESS);
  // Interfaces come only after Realize.
  EXPECT_EQ((*engine)->GetInterface(engine, SL_IID_ENGINE, &engineItf),
            SL_RESULT_PRECONDITIONS_VIOLATED);
  ASSERT_EQ((*engine)->Realize(engine, SL_BOOLEAN_FALSE), SL_RESULT_SUCCESS);
  // A second Realize is an error, yet it leaves the engine usable, as the next line shows.
  EXPECT_EQ((*engine)->Realize(engine, SL_BOOLEAN_FALSE), SL_RESULT_PRECONDITIONS_VIOLATED);
  EXPECT_EQ((*engine)->GetInterface(engine, SL_IID_ENGINE, &engineItf), SL_RESULT_SUCCESS);
}

TEST_F(StandInTest, UnknownInterfacesAreRefused) {
  ASSERT_TRUE(makeEngine());
  void* itf = nullptr;
  EXPECT_EQ((*engine)->GetInterface(engine, &unknownId, &itf), SL_RESULT_FEATURE_UNSUPPORTED);
  // A known ID, but one that belongs to recorders: support is decided per object.
  EXPECT_EQ((*engine)->GetInterface(engine, SL_IID_RECORD, &itf), SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ(itf, nullptr);

  // The queue exists only when the request asked for it, as on a device.
  request.interfaceCount = 0;
  ASSERT_EQ(createRecorder(), SL_RESULT_SUCCESS);
  // Realize comes first, so that the refusals below are about the interface and not the object's
  // state.
  ASSERT_EQ((*recorder)->Realize(recorder, SL_BOOLEAN_FALSE), SL_RESULT_SUCCESS);
  EXPECT_EQ((*recorder)->GetInterface(recorder, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &itf),
            SL_RESULT_FEATURE_UNSUPPORTED);
  EXPECT_EQ((*recorder)->GetInterface(recorder, &unknownId, &itf), SL_RESULT_FEATURE_UNSUPPORTED);
  // The record interface is there without being requested.
  EXPECT_EQ((*recorder)->GetInterface(recorder, SL_IID_RECORD, &itf), SL_RESULT_SUCCESS);
  EXPECT_NE(itf, nullptr);
}

}  // namespace
