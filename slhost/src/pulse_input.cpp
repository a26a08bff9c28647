// The sound server's source through libpulse's asynchronous API, on a main loop that only the
// capture thread runs, and only while it drains. Between drains nothing watches the server's
// socket: the server keeps what it hears in the stream's record buffer (as large as it grants)
// and the recorder sleeps. Every 2 s it takes in all that has come, and reads are served from
// that at once. When the server says it holds more than 0.5 s not yet sent, the recorder was
// late (stopped, starved) and catches up at once, in short waits. Every wait also watches the
// stop wake-up, an eventfd.
#include "pulse_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "capture_ring.h"
#include "log.h"
#include "pulse_library.h"
#include "shared_pages.h"
#include "wake_event.h"

namespace slhost {
namespace {

// Set by the first open(); every call into libpulse goes through it.
const PulseLibrary* pa = nullptr;

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr size_t kFrameBytes = sizeof(int16_t);
// Samples per read(): 200 ms, a whole number of which fills a 5 s buffer, so that a buffer ends
// where a read does and no read has to wait in the recorder's ring for the next buffer.
constexpr size_t kReadFrames = 3200;
// How long the recorder sleeps between drains while it keeps up.
constexpr Milliseconds kDrainEvery(2000);
// More than this waiting in the server, and the recorder catches up at once.
constexpr int64_t kBehindFrames = kSampleRate / 2;
// While catching up: the longest wait for more, and what counts as little.
constexpr int kPieceWaitMs = 50;
constexpr uint64_t kTrickleFrames = kSampleRate / 10;
// The server sends at most this much in one piece: 1 s.
constexpr uint32_t kFragmentBytes = kSampleRate * kFrameBytes;
constexpr size_t kPieceFrames = kFragmentBytes / kFrameBytes;
// Corked until the recorder starts; never moved to another source by the server, since a
// recording that went on from another source (often silence) would not say that its own is gone.
constexpr pa_stream_flags_t kStreamFlags =
    pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
// A server that has not answered the connection or the stream within this is stuck.
constexpr std::chrono::seconds kAnswerWithin(5);
// What one drain may take in: a drain's worth, what it may be behind and a piece, and spare.
constexpr size_t kHeldFrames = 5 * kSampleRate;

class PulseInput : public ServerInput {
 public:
  explicit PulseInput(std::string source) : source_(std::move(source)), held_(kHeldFrames) {}

  ~PulseInput() override {
    // No round trip on the way out: closing the socket ends the stream as well.
    if (stream_ != nullptr) {
      pa->pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa->pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa->pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa->pa_context_set_state_callback(context_, nullptr, nullptr);
      pa->pa_context_disconnect(context_);
      pa->pa_context_unref(context_);
    }
    if (wakeEvent_ != nullptr) pa->pa_mainloop_get_api(loop_)->io_free(wakeEvent_);
    if (loop_ != nullptr) pa->pa_mainloop_free(loop_);
  }

  bool open(std::string* reason) override {
    pa = pulseLibrary(reason);
    if (pa == nullptr) return false;  // no server library: no server to answer
    if (!wake_.open(reason)) return false;
    loop_ = pa->pa_mainloop_new();
    if (loop_ == nullptr) {
      *reason = "cannot make a main loop for the sound server: out of memory";
      return false;
    }
    pa_mainloop_api* api = pa->pa_mainloop_get_api(loop_);
    wakeEvent_ = api->io_new(api, wake_.fd(), PA_IO_EVENT_INPUT, onWake, this);
    context_ = pa->pa_context_new(api, "recorder");
    if (wakeEvent_ == nullptr || context_ == nullptr) {
      *reason = "cannot make a sound server connection: out of memory";
      return false;
    }
    pa->pa_context_set_state_callback(context_, onContextState, this);
    const bool connecting =
        pa->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    const auto answered = [this] {
      return !PA_CONTEXT_IS_GOOD(pa->pa_context_get_state(context_)) ||
             pa->pa_context_get_state(context_) == PA_CONTEXT_READY;
    };
    if (connecting && !waitUntil(answered, kAnswerWithin)) {
      // Something took the connection: a server is there, and an ALSA device would only reach
      // the same one.
      answered_ = true;
      *reason = "cannot connect to the sound server: " + silentServer();
      return false;
    }
    if (!connecting || pa->pa_context_get_state(context_) != PA_CONTEXT_READY) {
      *reason = std::string("cannot connect to the sound server: ") + serverError();
      return false;
    }
    answered_ = true;
    return openStream(reason);
  }

  bool serverAnswered() const override { return answered_; }

  void start() override {
    if (stopped()) return;
    // What was heard before this start is not kept, as a device that starts now would not.
    if (!complete(pa->pa_stream_flush(stream_, nullptr, nullptr)) ||
        !complete(pa->pa_stream_cork(stream_, 0, nullptr, nullptr))) {
      if (!wake_.signalled()) fail(std::string("cannot start: ") + serverError());
      return;
    }
    discardQueued();
    held_.clear();
    haveBase_ = haveAnswer_ = false;
    received_ = skipped_ = 0;
    // Where the server stands now: what it writes from here on is the recorder's.
    requestTiming();
    if (!waitUntil([this] { return !timingPending_; })) return;
    nextDrain_ = Clock::now() + drainEvery_;
  }

  size_t read(int16_t* samples, size_t frames) override {
    size_t got = 0;
    while (got < frames && !stopped()) {
      got += held_.pop(samples + got, frames - got);
      if (got == frames) break;
      take();
      if (held_.size() > 0) continue;
      if (!sleepUntilDrain()) break;
      drain();
    }
    return got;
  }

  void interrupt() override { wake_.signal(); }

  size_t periodFrames() const override { return kReadFrames; }

  uint64_t framesLost() const override { return lost_.load(); }

 private:
  bool openStream(std::string* reason) {
    const pa_sample_spec wanted = {PA_SAMPLE_S16LE, kSampleRate, 1};
    pa_channel_map mono;
    pa->pa_channel_map_init_mono(&mono);
    stream_ = pa->pa_stream_new(context_, "recording", &wanted, &mono);
    if (stream_ == nullptr) {
      *reason = std::string("cannot make a sound server stream: ") + serverError();
      return false;
    }
    pa->pa_stream_set_state_callback(stream_, onStreamState, this);
    pa->pa_stream_set_read_callback(stream_, onReadable, this);
    // The largest record buffer the server grants (it keeps what the recorder has not taken
    // yet), sent in large pieces. No latency is asked for, so the source's own timing, set by
    // its other clients, stays as it is.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    const char* source = source_.empty() ? nullptr : source_.c_str();
    const std::string what = "sound server cannot record from " +
                             (source_.empty() ? std::string("its default source") : source_) + ": ";
    if (pa->pa_stream_connect_record(stream_, source, &attr, kStreamFlags) < 0) {
      *reason = what + serverError();
      return false;
    }
    if (!waitUntil([this] { return pa->pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                   kAnswerWithin)) {
      *reason = what + silentServer();
      return false;
    }
    if (pa->pa_stream_get_state(stream_) != PA_STREAM_READY) {
      *reason = what + serverError();
      return false;
    }
    const char* device = pa->pa_stream_get_device_name(stream_);
    if (device != nullptr) source_ = device;
    const pa_sample_spec* given = pa->pa_stream_get_sample_spec(stream_);
    if (given->format != wanted.format || given->rate != wanted.rate ||
        given->channels != wanted.channels) {
      char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
      pa->pa_sample_spec_snprint(text, sizeof text, given);
      *reason =
          "sound server source " + source_ + " cannot give s16le 1ch 16000Hz: it gives " + text;
      return false;
    }
    // A server that grants a short buffer is drained more often: four drains per buffer.
    const pa_buffer_attr* granted = pa->pa_stream_get_buffer_attr(stream_);
    bufferFrames_ = granted != nullptr ? granted->maxlength / kFrameBytes : 0;
    drainEvery_ = std::chrono::duration_cast<Clock::duration>(
        std::min(kDrainEvery, Milliseconds(bufferFrames_ * 1000.0 / kSampleRate / 4)));
    opened_ = true;
    return true;
  }

  // Sleeps `ms` or until interrupted; false when interrupted.
  bool sleepFor(int ms) {
    pollfd wake = {wake_.fd(), POLLIN, 0};
    while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
    }
    return !stopped();
  }

  // Sleeps until the next drain is due, at once when behind; false when interrupted.
  bool sleepUntilDrain() {
    pollfd wake = {wake_.fd(), POLLIN, 0};
    while (outstanding() <= kBehindFrames && !wake_.signalled()) {
      const Milliseconds left = nextDrain_ - Clock::now();
      if (left.count() <= 0) break;
      const int ready = poll(&wake, 1, static_cast<int>(left.count()) + 1);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) {
        fail(std::string("cannot wait: ") + std::strerror(errno));
        return false;
      }
    }
    return !stopped();
  }

  void drain() {
    pump();
    // Catching up: the server sends the rest as the transport to the recorder empties, most
    // often at once. When it sends only small pieces, a short sleep gathers them.
    bool stale = false;    // the last answer said more was there than came
    bool trickle = false;  // the last round brought little
    while (!stopped() && outstanding() > kBehindFrames && held_.room() >= kPieceFrames) {
      const uint64_t had = received_;
      if (trickle ? !sleepFor(kPieceWaitMs) : iterate(kPieceWaitMs * 1000) < 0) break;
      pump();
      take();
      trickle = received_ - had < kTrickleFrames;
      if (received_ > had) continue;
      // Nothing came: what the server dropped it no longer holds. Ask where it stands.
      if (stale) break;
      stale = true;
      if (!timingPending_) requestTiming();
      if (!waitUntil([this] { return !timingPending_; })) break;
    }
    // The next drain learns from this where the server stood.
    if (!timingPending_) requestTiming();
    pump();
    nextDrain_ = Clock::now() + drainEvery_;
  }

  // Samples the server holds for the recorder now, by where it stood at its last answer and
  // the time since; 0 before any answer.
  int64_t outstanding() const {
    if (!haveAnswer_) return 0;
    const std::chrono::duration<double> since = Clock::now() - answerSent_;
    return answerFrames_ + int64_t(since.count() * kSampleRate) - int64_t(received_);
  }

  // Runs the main loop without waiting until it has nothing more to do.
  void pump() {
    int rounds = 0;
    // A bound, in case something stays ready for ever.
    while (rounds < 10000 && !stopped()) {
      const int dispatched = iterate(0);
      if (dispatched <= 0) break;
      take();
      ++rounds;
    }
  }

  // One round of the main loop, waiting at most `timeoutUs` (-1: until something happens);
  // returns the number of events dispatched, negative when the loop failed.
  int iterate(int timeoutUs) {
    if (pa->pa_mainloop_prepare(loop_, timeoutUs) < 0 || pa->pa_mainloop_poll(loop_) < 0) {
      fail("its main loop failed");
      return -1;
    }
    const int dispatched = pa->pa_mainloop_dispatch(loop_);
    if (dispatched < 0) fail("its main loop failed");
    return dispatched;
  }

  // Runs the main loop until `done`; false on a stop, a failed loop, or when `within` has
  // passed first.
  template <class Done>
  bool waitUntil(Done done, Clock::duration within = Clock::duration::max()) {
    const bool bounded = within != Clock::duration::max();
    const auto deadline = bounded ? Clock::now() + within : Clock::time_point::max();
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          bounded ? deadline - Clock::now() : std::chrono::microseconds(-1));
      if ((bounded && left.count() <= 0) || wake_.signalled() ||
          iterate(bounded ? int(left.count()) : -1) < 0) {
        return false;
      }
    }
    return true;
  }

  // Why open() gave up waiting for the server's answer.
  std::string silentServer() const {
    if (wake_.signalled()) return "stopped while waiting";
    return "it does not answer (waited " + std::to_string(kAnswerWithin.count()) + " s)";
  }

  // Waits for `operation` to finish; false when it could not.
  bool complete(pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool done = waitUntil(
        [operation] { return pa->pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    const bool finished = done && pa->pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa->pa_operation_unref(operation);
    return finished && !stopped();
  }

  // Moves what libpulse holds into `held_`, as far as it has room.
  void take() {
    while (!stopped()) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa->pa_stream_peek(stream_, &data, &bytes) < 0) {
        fail(std::string("cannot read: ") + serverError());
        return;
      }
      if (bytes == 0) return;
      if (data != nullptr && bytes / kFrameBytes > held_.room()) return;  // waits in libpulse
      received_ += bytes / kFrameBytes;
      if (data != nullptr) {
        held_.push(data, bytes / kFrameBytes);
        pages_.release(data, bytes);
      } else {
        lost_ += bytes / kFrameBytes;  // a hole: what the server did not have
      }
      pa->pa_stream_drop(stream_);
    }
  }

  void discardQueued() {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa->pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0)
      pa->pa_stream_drop(stream_);
  }

  void requestTiming() {
    pa_operation* operation = pa->pa_stream_update_timing_info(stream_, onTiming, this);
    if (operation == nullptr) return;
    pa->pa_operation_unref(operation);
    timingPending_ = true;
    timingSent_ = Clock::now();
  }

  // Where the server stood when it answered the timing request sent at `sent`: `writeIndex`
  // bytes written into the stream since it was made, `readIndex` bytes sent or skipped, less
  // what libpulse still holds. Everything sent before the answer has come before it, so what
  // the read index is ahead of what was taken was skipped: PipeWire drops what overflows the
  // stream that way. PulseAudio keeps it.
  void onPosition(int64_t writeIndex, int64_t readIndex, Clock::time_point sent) {
    const int64_t taken = int64_t(received_) * int64_t(kFrameBytes);
    if (!haveBase_) {
      // The first answer after a start: what was written until then is not the recorder's.
      baseWrite_ = writeIndex;
      baseRead_ = readIndex - taken;
      haveBase_ = true;
    }
    const int64_t skipped = (readIndex - baseRead_ - taken) / int64_t(kFrameBytes);
    if (skipped > int64_t(skipped_)) {
      lost_ += uint64_t(skipped) - skipped_;
      skipped_ = uint64_t(skipped);
    }
    answerFrames_ = (writeIndex - baseWrite_) / int64_t(kFrameBytes);
    answerSent_ = sent;
    haveAnswer_ = true;
  }

  void fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    logLine("sound server source %s failed: %s; recording ends here",
            source_.empty() ? "(default)" : source_.c_str(), reason.c_str());
  }

  bool stopped() const { return failed_ || wake_.signalled(); }

  const char* serverError() const { return pa->pa_strerror(pa->pa_context_errno(context_)); }

  static void onWake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}

  static void onContextState(pa_context* context, void* self) {
    auto* input = static_cast<PulseInput*>(self);
    const pa_context_state_t state = pa->pa_context_get_state(context);
    if (input->opened_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
      input->fail(input->serverError());
    }
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* input = static_cast<PulseInput*>(self);
    const pa_stream_state_t state = pa->pa_stream_get_state(stream);
    if (input->opened_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      input->fail(input->serverError());
    }
  }

  static void onReadable(pa_stream*, size_t, void* self) { static_cast<PulseInput*>(self)->take(); }

  static void onTiming(pa_stream* stream, int success, void* self) {
    auto* input = static_cast<PulseInput*>(self);
    input->timingPending_ = false;
    const pa_timing_info* info = success ? pa->pa_stream_get_timing_info(stream) : nullptr;
    if (info == nullptr || info->write_index_corrupt || info->read_index_corrupt) return;
    input->onPosition(info->write_index, info->read_index, input->timingSent_);
  }

  std::string source_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_io_event* wakeEvent_ = nullptr;
  WakeEvent wake_;
  bool answered_ = false;
  bool opened_ = false;
  bool failed_ = false;

  CaptureRing held_;  // drained, not read yet
  SharedPages pages_;
  size_t bufferFrames_ = 0;
  Clock::duration drainEvery_ = std::chrono::duration_cast<Clock::duration>(kDrainEvery);
  Clock::time_point nextDrain_;
  uint64_t received_ = 0;  // samples taken from libpulse since the start, holes included
  bool timingPending_ = false;
  Clock::time_point timingSent_;
  bool haveBase_ = false;
  int64_t baseWrite_ = 0;
  int64_t baseRead_ = 0;
  uint64_t skipped_ = 0;  // what the server skipped since the start
  bool haveAnswer_ = false;
  int64_t answerFrames_ = 0;  // written for the recorder when the server last answered
  Clock::time_point answerSent_;
  std::atomic<uint64_t> lost_{0};
};

}  // namespace

std::unique_ptr<ServerInput> makeServerInput(const std::string& source) {
  return std::make_unique<PulseInput>(source);
}

}  // namespace slhost
