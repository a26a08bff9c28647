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
// After shutdown: the file flushed to storage and closed. False, with a line on stderr, when
// storage did not take it whole.
bool finishOutput();

// The path the recording goes to.
const char* outputPath();

// True once a write, a re-queue or a flush has failed: the recording has ended by itself, and
// the file holds whole blocks only.
bool recordingFailed();

// Called on the platform's thread after every callback. Must not block: the audio waits.
void setCallbackHandler(void (*handler)());

// CLOCK_MONOTONIC in ns, never 0, which stands for "none" where times are kept.
// Async-signal-safe.
int64_t monotonicNs();

// How long the platform's thread has been in a block's write, in ns; 0 when it is in none.
int64_t blockWriteUnderwayNs();

// Storage is to be told to write out the blocks written since the last time (by the main
// thread: a flush can take long); syncOutput does it, and a failure fails the recording.
bool outputSyncDue();
void syncOutput();

// Cuts the file back to its whole blocks, for an exit that cannot wait for the clean stop: a
// write under way to a regular file is waited for (briefly), and no write starts after it.
// Async-signal-safe.
void cutToWholeBlocks();

// The console's writer (console_main.cpp): a line goes out when its stream takes it at once and
// is owed otherwise, so no thread ever waits for a console. Callable from any thread.
void sayCreatingAudioRecorder();
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
