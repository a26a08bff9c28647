// Audio capture: the sound engine, the recorder on the default input, and the raw PCM file that
// each filled capture buffer is appended to.
#ifndef AUDIO_ENGINE_H
#define AUDIO_ENGINE_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// Shared with the platform's callback thread.
extern std::atomic<bool> bClosing;
extern std::atomic<FILE*> rawFile;
// Filled buffers handled so far: each appended to the file, or the one whose write failed; the
// console prints one "Recorder callback!" line for each.
extern std::atomic<uint64_t> callbacksDone;

// Called in this order, once each, from the main thread. Each failure is reported on stderr.
void createEngine();
// True when the recorder is created, realised and ready to start.
bool createAudioRecorder();
// True when recording is under way; false when there is no recorder, no output file, or the
// platform refused to start.
bool startRecording();
void shutdown();

// True once a write or a re-queue has failed: the recording has ended by itself, and the file
// holds whole blocks only.
bool recordingFailed();

// Called on the platform's thread after every callback. Must not block: the audio waits.
void setCallbackHandler(void (*handler)());

// Cuts the file back to its whole blocks, for an exit that cannot wait for the clean stop: a
// write under way to a regular file is waited for (briefly), and no write starts after it.
// Async-signal-safe.
void cutToWholeBlocks();

#endif
