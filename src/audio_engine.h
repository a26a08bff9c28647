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
// After createAudioRecorder succeeded. True when recording is under way; false when there is
// no output file or the platform refused to start.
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

// The platform's thread writes a byte to `fd` when the main thread has work for the recording:
// a flush due (syncOutput) or a recording that has failed.
void setWorkWakeFd(int fd);

// CLOCK_MONOTONIC in ns, never 0, which stands for "none" where times are kept.
// Async-signal-safe.
int64_t monotonicNs();

// Readable once no block has come for 10 s: tellNoBlock then says why.
int noBlockTimerFd();
// Says why no block has come, once until a block takes it back: a block's write that storage
// holds up, or a platform that gives no audio. A late wake-up (this process was stopped or
// starved) says nothing and counts the time again. True when it said the platform gives none.
bool tellNoBlock();

// Storage is to be told to write out the blocks written since the last time (by the main
// thread: a flush can take long); syncOutput does it, and a failure fails the recording.
bool outputSyncDue();
void syncOutput();

// Cuts the file back to its whole blocks, for an exit that cannot wait for the clean stop; no
// write starts after it. A block's write under way to a regular file is given half a second to
// end, so that its block is kept. Past that the cut goes on, and the system lets it come only
// after that write returns (both need the file's lock): a write that storage holds up holds the
// exit until it returns, and its block is cut away. A FIFO or a device is not cut and holds up
// nothing. Async-signal-safe.
void cutToWholeBlocks();

#endif
