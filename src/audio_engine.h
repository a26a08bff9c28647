// Audio capture: the sound engine, the recorder on the default input, and the raw PCM file that
// each filled capture buffer is appended to.
#ifndef AUDIO_ENGINE_H
#define AUDIO_ENGINE_H

#include <atomic>
#include <cstdio>

// Shared with the platform's callback thread.
extern std::atomic<bool> bClosing;
extern std::atomic<FILE*> rawFile;

// Called in this order, once each, from the main thread. Each failure is reported on stderr.
void createEngine();
// True when the recorder is created, realised and ready to start.
bool createAudioRecorder();
// True when recording is under way; false when there is no recorder or no output file.
bool startRecording();
void shutdown();

// Called once, on the platform's thread, after a write to the output file has failed; the
// file then holds whole blocks only and takes no more. Must be async-signal-safe.
void setWriteFailureHandler(void (*handler)());

#endif
