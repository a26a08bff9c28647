// The sound server's source through libpulse's asynchronous API, on a main loop that only the
// capture thread runs. Between reads nothing watches the server's socket: the server keeps what
// it hears for the recorder, and the recorder sleeps until all that its reader will take in a
// row (a whole queued buffer) is due by the clock and the server's usual delay. Then it reads
// the socket one piece at a time, straight into the reader's samples (small pieces into a store
// of the input's own as they come), so that a 5 s buffer costs one wake-up and libpulse holds
// little. What the server skips shows in the stream's read index (PipeWire); what it drops when
// its buffer is full (PulseAudio), only against the clock. Every wait also watches the stop
// wake-up, an eventfd.
#include "inputs/pulse_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "inputs/server_timing.h"
#include "inputs/wake_event.h"
#include "libraries/pulse_library.h"
#include "support/log.h"

namespace slhost {
namespace {

// Set by the first open(); every call into libpulse goes through it.
const PulseLibrary* pa = nullptr;

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = sizeof(int16_t);
// Samples per read(): 200 ms, a whole number of which fills a 5 s buffer, so that a buffer ends
// where a read does and no read has to wait in the recorder's ring for the next buffer.
constexpr size_t kReadFrames = 3200;
// The server sends at most this much in one piece: 1 s.
constexpr uint32_t kFragmentBytes = kSampleRate * kFrameBytes;
// Corked until the recorder starts; never moved to another source by the server, since a
// recording that went on from another source (often silence) would not say that its own is gone.
constexpr pa_stream_flags_t kStreamFlags =
    pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
// A server that has not answered the connection or the stream within this is stuck.
constexpr std::chrono::seconds kAnswerWithin(5);
// When what is due has not come, how long to wait for the server to send it.
constexpr int kLateWaitUs = 100000;
// A server that sends more than a trickle within this of a wait's start sent because some was
// read: it holds back the rest. pipewire-pulse's first piece comes within 24 to 115 us of the read,
// the rest 1 to 58 ms later, on its graph's next cycle (1024 samples, 64 ms at 16 kHz), which that
// rest waits for.
constexpr auto kSentAtOnce = std::chrono::milliseconds(2);
constexpr uint64_t kServerCycleFrames = kSampleRate * 70 / 1000;
// A server still late after that and after the look for a loss is waited for on its socket up
// to this long: it may send only in pieces of its own, a second or two apart, and the piece
// wakes the wait. One that trickles is rested for up to as long.
constexpr int kLateSocketWaitUs = 1000000;
// What the clock says is complete at a stop is waited for until this long after its end.
constexpr auto kSentAfterTheStopWithin = std::chrono::seconds(2);
// Less than this in one arrival, when late, is a trickle: 50 ms.
constexpr size_t kTrickleBytes = kSampleRate / 20 * kFrameBytes;
// Pieces up to this size (16 ms) are copied out of libpulse as they come, into a store of up
// to 5 s: libpulse keeps each piece in a page of its own pool until it is dropped, and the
// thousand 5 ms pieces of a busy server read in one round of its main loop touched all 1024
// (4 MiB of the recorder's own memory); copied out as each comes, one page serves them all. A
// piece of a kilobyte or more (a quiet server's) fills a good part of its pages anyway, and
// storing it only adds the store's.
constexpr size_t kStoredPieceBytes = 512;
constexpr size_t kStoreFrames = 5 * kSampleRate;

class PulseInput : public ServerInput {
 public:
  explicit PulseInput(std::string source) : source_(std::move(source)) {}

  ~PulseInput() override {
    // No round trip on the way out: closing the socket ends the stream as well.
    if (stream_ != nullptr) {
      pa->pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa->pa_stream_set_state_callback(stream_, nullptr, nullptr);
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
    offset_ = storedFrom_ = storedTo_ = 0;
    lookPutOff_ = false;
    const auto now = Clock::now();
    const pa_timing_info* info = position();
    timing_.start(now, bufferFrames_, info != nullptr,
                  info != nullptr ? info->read_index / int64_t(kFrameBytes) : 0);
  }

  void willRead(uint64_t frames) override { ahead_ = frames; }

  // A stop whose last read ended with a whole buffer of what the server had kept: a drop found
  // beyond it is told now, and a reader that was away longer than the server's buffer lasts may
  // still be far behind the clock, with the drop meanwhile learnt only by asking. Lost all the
  // same, wherever it lies.
  void readingEnded() override {
    if (!failed_ && timing_.readIndexKnown() && timing_.shortfallToLookInto(Clock::now())) {
      if (const pa_timing_info* info = position(kAnswerWithin)) countLoss(*info);
    }
    lost_ += timing_.dropsReached(UINT64_MAX);
  }

  size_t read(int16_t* samples, size_t frames) override {
    const uint64_t ahead = std::max<uint64_t>(frames, ahead_);
    ahead_ = 0;
    size_t got = 0;
    reading_ = true;
    while (got < frames && !failed_) {
      // After a stop only what completes the reader's buffer by the clock is worth taking in,
      // and that is waited for: the server has it, or sends it soon.
      const bool stopping = wake_.signalled();
      if (stopping && !completeByTheClock(ahead - got)) break;
      got += takeStored(samples + got, frames - got);
      got += takeHeld(samples + got, frames - got);
      tellReachedDrops();
      if (got == frames || failed_ || fetch()) continue;
      if (stopping) {
        if (sentAfterTheStop(ahead - got)) continue;
        break;
      }
      // What is due and not here yet is most often in the server still: it keeps only so much in
      // flight to a reader (about 2 s on PulseAudio, 3 s on pipewire-pulse) and sends the rest
      // as that is read. Only when nothing comes is it late.
      const bool late = timing_.due(pending(ahead - got)) <= Clock::now();
      if (!late) {
        chasing_ = lookPutOff_ = false;
      } else if (!chasing_) {
        // A server that holds back what it has beyond so much in flight (pipewire-pulse, about
        // 3 s) sends a piece of it as soon as some is read and the rest on its next cycle: one
        // rest of a cycle takes it all in one wake-up, not one a piece. One whose rest brought
        // less than that is behind the clock (a trickle after a loss), not holding back.
        if (holdsBack_) {
          restFor(kServerCycleFrames);
          holdsBack_ = fetch(true) && heldBytes() >= offset_ + (ahead - got) * kFrameBytes;
          if (heldBytes() > 0) continue;
        }
        // Else the first wait for a late server is on its socket: what is in flight comes at
        // once. A trickle after it (a server later than the input allows for, sending in real
        // time) is waited for in one go from then on. What comes at once was sent because some
        // was read: a trickle is not that. Nor is a server that holds back one whose pieces are
        // small (a busy PulseAudio's, 5 ms each), which refills its shared ring a little behind
        // a reader that takes each piece as it comes: only its next piece is waited for.
        const auto asked = Clock::now();
        if (waitForArrival(asked + std::chrono::microseconds(kLateWaitUs))) {
          const bool sentAtOnce = Clock::now() - asked < kSentAtOnce;
          const bool trickle = heldBytes() < kTrickleBytes;
          chasing_ = trickle && !sentAtOnce;
          holdsBack_ = !trickle && sentAtOnce && storedFrames() == 0;
          continue;
        }
        holdsBack_ = false;
        // Nothing was in flight: the server is later than its usual delay (a sink that sends in
        // bursts a second apart), and its next piece wakes a wait on its socket. The delay is
        // learnt now; what is missing is looked into only if nothing came by then, since a look
        // is a round trip to the server and a wake-up more. A server found so again before the
        // reader was ever not late more likely lost what is missing: it is looked into at once,
        // or a reader behind the clock after a loss would wait for each piece for ever.
        if (!lookPutOff_) {
          lookPutOff_ = true;
          timing_.caughtUp(Clock::now(), true, false);
          if (waitForArrival(Clock::now() + std::chrono::microseconds(kLateSocketWaitUs))) {
            continue;
          }
        }
      } else {
        // Still behind, and the server trickles (pieces of 5 ms on a busy PulseAudio): the
        // rest comes in real time at best. All it sent is taken, so what the clock says is
        // missing is looked into first: after a loss the trickle is all there is, and chasing
        // it would never end. Then the rest is waited for in one go, not piece by piece: all
        // of it at real time, up to the longest wait (a server 0.5 s behind the clock after a
        // loss on a busy PulseAudio took five rests of 100 ms a block).
        caughtUp(late);
        if (timing_.due(pending(ahead - got)) > Clock::now()) continue;
        restFor(
            std::min<uint64_t>(ahead - got, kLateSocketWaitUs * uint64_t(kSampleRate) / 1000000));
        if (fetch()) continue;
      }
      // The server has sent all it has for now. A stop that came meanwhile is the loop's top's.
      if (wake_.signalled()) continue;
      caughtUp(late);
      if (!waitUntilDue(ahead - got) && late && !chasing_) iterate(kLateSocketWaitUs);
    }
    // The recording ends here (a stop, or the server failed): a drop found beyond what was taken
    // is lost all the same.
    if (got < frames && (wake_.signalled() || failed_)) lost_ += timing_.dropsReached(UINT64_MAX);
    reading_ = false;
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
    // How long the server keeps what the recorder has not taken: only a reader away longer
    // can have lost some to a full buffer.
    const pa_buffer_attr* granted = pa->pa_stream_get_buffer_attr(stream_);
    bufferFrames_ = granted != nullptr ? granted->maxlength / kFrameBytes : 0;
    pa->pa_stream_set_read_callback(stream_, onReadable, this);
    opened_ = true;
    return true;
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

  // Runs the main loop until `done`; false on a failed loop, when `within` has passed first, or
  // on a stop if `heedStop`.
  template <class Done>
  bool waitUntil(Done done, Clock::duration within = Clock::duration::max(), bool heedStop = true) {
    const bool bounded = within != Clock::duration::max();
    const auto deadline = bounded ? Clock::now() + within : Clock::time_point::max();
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          bounded ? deadline - Clock::now() : std::chrono::microseconds(-1));
      if ((bounded && left.count() <= 0) || (heedStop && wake_.signalled()) ||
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

  // Copies up to `frames` samples of what libpulse holds into `samples`; returns how many. A
  // hole (what the server did not have) is lost.
  size_t takeHeld(int16_t* samples, size_t frames) {
    size_t got = 0;
    while (got < frames) {
      // The piece stays as peeked until it is dropped: a read within it asks libpulse nothing.
      if (pieceBytes_ == 0) {
        if (readable_ == 0) break;
        if (pa->pa_stream_peek(stream_, &pieceData_, &pieceBytes_) < 0) {
          fail(std::string("cannot read: ") + serverError());
          break;
        }
        if (pieceBytes_ == 0) {
          readable_ = 0;
          break;
        }
      }
      const void* const data = pieceData_;
      const size_t bytes = pieceBytes_;
      if (data != nullptr && offset_ + kFrameBytes <= bytes) {
        const size_t count = std::min(frames - got, (bytes - offset_) / kFrameBytes);
        std::memcpy(samples + got, static_cast<const uint8_t*>(data) + offset_,
                    count * kFrameBytes);
        got += count;
        offset_ += count * kFrameBytes;
        if (offset_ + kFrameBytes <= bytes) break;
      }
      if (data == nullptr) lost_ += bytes / kFrameBytes;
      timing_.took(bytes / kFrameBytes);
      offset_ = 0;
      pieceBytes_ = 0;
      readable_ -= std::min(readable_, bytes);
      pa->pa_stream_drop(stream_);
    }
    return got;
  }

  // Copies up to `frames` samples of the store into `samples`; returns how many.
  size_t takeStored(int16_t* samples, size_t frames) {
    const size_t count = std::min(frames, storedFrames());
    if (count == 0) return 0;
    std::memcpy(samples, store_.get() + storedFrom_, count * kFrameBytes);
    storedFrom_ += count;
    if (storedFrom_ == storedTo_) storedFrom_ = storedTo_ = 0;
    return count;
  }

  // As a piece comes in a read: a small one, with all else that libpulse holds, goes into the
  // store. A piece is never left half taken: libpulse would then hold it acquired through the
  // next round of its main loop, and one that loses the server waits there for it to be
  // released, for ever.
  void store() {
    if (!reading_) return;
    const size_t readable = readable_;
    if (readable > kStoredPieceBytes) return;
    if (store_ == nullptr) store_.reset(new int16_t[kStoreFrames]);
    if (storedFrom_ > 0 && storedTo_ + kStoreFrames / 2 > kStoreFrames) {
      std::memmove(store_.get(), store_.get() + storedFrom_, storedFrames() * kFrameBytes);
      storedTo_ -= storedFrom_;
      storedFrom_ = 0;
    }
    const size_t room = kStoreFrames - storedTo_;
    if (readable > room * kFrameBytes) return;
    storedTo_ += takeHeld(store_.get() + storedTo_, room);
  }

  // Bytes the server sent that the reader has not been given.
  size_t heldBytes() const { return storedFrames() * kFrameBytes + readable_; }

  size_t storedFrames() const { return storedTo_ - storedFrom_; }

  // Reads the socket on, without waiting, until something is held, or until it holds nothing
  // more if `all`; false when nothing is held then.
  bool fetch(bool all = false) {
    // A bound, in case something stays ready for ever.
    for (int rounds = 0; rounds < 1000 && !failed_; ++rounds) {
      if (!all && heldBytes() > 0) return true;
      if (iterate(0) <= 0) break;
    }
    return !failed_ && heldBytes() > 0;
  }

  // Waits on the socket until `until` for the server to send samples (a round of the main loop
  // may read only a piece's header, its samples still on their way); false when none came, or
  // on a stop if `heedStop`.
  bool waitForArrival(Clock::time_point until, bool heedStop = true) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0 || (heedStop && wake_.signalled()) || iterate(int(left.count())) < 0) {
        return false;
      }
      if (fetch()) return true;
    }
  }

  // Waits on the socket, after a stop, for the server to send more of the `frames` that the
  // clock says are complete; false once it is later with them than a server sending its
  // pieces and its own blocks of up to a second each can be.
  bool sentAfterTheStop(uint64_t frames) {
    auto until = timing_.due(pending(frames), 0) + kSentAfterTheStopWithin;
    if (until <= Clock::now()) {
      // Long past their time: the reader was away, and the server may still hold what came
      // meanwhile, or have lost some. What it holds is waited for as long as it keeps sending.
      if (!heldAfterTheStop(frames)) return false;
      if (fetch() || !completeByTheClock(frames)) return true;
      until = Clock::now() + kSentAfterTheStopWithin;
    }
    return waitForArrival(until, false);
  }

  // After a stop, with the next `frames` long overdue: whether the server holds them all, once
  // what it lost meanwhile is counted. A server a little behind the clock holds less than
  // that, and is not waited for past the usual bound.
  bool heldAfterTheStop(uint64_t frames) {
    if (!timing_.readIndexKnown()) return false;
    const pa_timing_info* info = position(kAnswerWithin);
    if (info == nullptr) return false;
    countLoss(*info);
    return info->write_index / int64_t(kFrameBytes) - info->read_index / int64_t(kFrameBytes) >=
           int64_t(pending(frames));
  }

  bool completeByTheClock(uint64_t frames) const {
    return timing_.completeByTheClock(offset_ / kFrameBytes + frames, storedFrames(), Clock::now());
  }

  // `frames` more than the reader has been given, counted from what is accounted for: what of the
  // current piece was given out counts, and what is stored does not.
  uint64_t pending(uint64_t frames) const {
    const uint64_t given = offset_ / kFrameBytes + frames;
    const uint64_t stored = storedFrames();
    return given > stored ? given - stored : 0;
  }

  // Everything the server sent has been taken. A shortfall against the clock that has grown
  // past the slack is looked into: the server skipped it, still holds it, is late, or dropped
  // it because its buffer was full.
  void caughtUp(bool late) {
    const auto now = Clock::now();
    bool lookedInto = true;
    if (timing_.shortfallToLookInto(now) && timing_.readIndexKnown()) {
      const pa_timing_info* info = position();
      lookedInto = info != nullptr;
      if (lookedInto) countLoss(*info);
    }
    timing_.caughtUp(now, late, lookedInto);
  }

  // What the server's indexes say was lost, counted, and told where the reader has come to it.
  void countLoss(const pa_timing_info& info) {
    lost_ += timing_.lossFound(Clock::now(), info.read_index / int64_t(kFrameBytes),
                               info.write_index / int64_t(kFrameBytes));
    tellReachedDrops();
  }

  // What the server dropped is told once the reader has been given what came before it.
  void tellReachedDrops() {
    lost_ += timing_.dropsReached(timing_.taken() + offset_ / kFrameBytes - storedFrames());
  }

  // Sleeps for as long as `frames` samples last, or until a stop.
  void restFor(uint64_t frames) {
    pollfd wake = {wake_.fd(), POLLIN, 0};
    if (poll(&wake, 1, int(frames * 1000 / kSampleRate) + 1) < 0 && errno != EINTR) {
      fail(std::string("cannot wait: ") + std::strerror(errno));
    }
  }

  // Sleeps until `frames` more samples are due, or a stop; false when they are due already.
  bool waitUntilDue(uint64_t frames) {
    const auto at = timing_.due(pending(frames));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wake = {wake_.fd(), POLLIN, 0};
    if (poll(&wake, 1, int(left.count()) + 1) < 0 && errno != EINTR) {
      fail(std::string("cannot wait: ") + std::strerror(errno));
    }
    return true;
  }

  void discardQueued() {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa->pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0)
      pa->pa_stream_drop(stream_);
    pieceBytes_ = 0;
    readable_ = 0;
  }

  // Asks the server where the stream stands and waits for the answer; nullptr when there is
  // none (a failure; a stop, unless waited for `atTheStop`, or no answer within that).
  const pa_timing_info* position(Clock::duration atTheStop = Clock::duration::max()) {
    int answer = -1;  // -1 until the server answers, then whether it could say
    pa_operation* operation = pa->pa_stream_update_timing_info(
        stream_, [](pa_stream*, int success, void* to) { *static_cast<int*>(to) = success; },
        &answer);
    if (operation == nullptr) return nullptr;
    // A cancelled operation (the server went away) never answers.
    const bool done = waitUntil(
        [&answer, operation] {
          return answer >= 0 || pa->pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
        },
        atTheStop, atTheStop == Clock::duration::max());
    pa->pa_operation_unref(operation);
    const pa_timing_info* info =
        done && answer > 0 ? pa->pa_stream_get_timing_info(stream_) : nullptr;
    if (info == nullptr || info->write_index_corrupt || info->read_index_corrupt) return nullptr;
    return info;
  }

  void fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    logLine("sound server source %s failed: %s", source_.empty() ? "(default)" : source_.c_str(),
            reason.c_str());
  }

  bool stopped() const { return failed_ || wake_.signalled(); }

  const char* serverError() const { return pa->pa_strerror(pa->pa_context_errno(context_)); }

  // Once is enough: the stop stays signalled, and every wait looks at it first.
  static void onWake(pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void*) {
    api->io_enable(event, PA_IO_EVENT_NULL);
  }

  static void onReadable(pa_stream*, size_t bytes, void* self) {
    auto* input = static_cast<PulseInput*>(self);
    input->readable_ = bytes;
    input->store();
  }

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

  std::string source_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_io_event* wakeEvent_ = nullptr;
  WakeEvent wake_;
  bool answered_ = false;
  bool opened_ = false;
  bool failed_ = false;

  size_t bufferFrames_ = 0;  // what the server keeps for the recorder at most
  uint64_t ahead_ = 0;       // what the reader will take in a row, this read included
  // libpulse's current piece, as peeked (none: 0 bytes), and how much of it was given out.
  const void* pieceData_ = nullptr;
  size_t pieceBytes_ = 0;
  // What libpulse holds, the current piece included: its read callback says it as each piece
  // comes, and a drop takes the piece off. Asking libpulse costs a system call (its fork check).
  size_t readable_ = 0;
  size_t offset_ = 0;
  std::unique_ptr<int16_t[]> store_;  // taken out of libpulse, not yet given to the reader
  size_t storedFrom_ = 0;
  size_t storedTo_ = 0;
  bool reading_ = false;  // within read(): what comes before the start is not kept
  ServerTiming timing_;
  bool chasing_ = false;     // late, and the server trickles
  bool holdsBack_ = false;   // the server sends some only once some is read
  bool lookPutOff_ = false;  // late with nothing in flight, and not looked into since
  std::atomic<uint64_t> lost_{0};
};

}  // namespace

std::unique_ptr<ServerInput> makeServerInput(const std::string& source) {
  return std::make_unique<PulseInput>(source);
}

}  // namespace slhost
