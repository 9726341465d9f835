// The microphone on PulseAudio: a threaded main loop and a context per device, the server's
// default source with its sample spec, and a record stream that starts corked.
//
// Every libpulse call runs with the loop's lock held; the lock is never held while a caller's
// callback could wait on something else than the buffer it appends to. Waits for the server are
// bounded, so a hung sound server fails the start instead of blocking the session.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "qel/os/microphone.hpp"

namespace qel::os {
namespace {

// PA_USEC_PER_SEC is 1,000,000, so this is 5,000,000 microseconds. It bounds one wait, not a whole
// operation: default_input() waits up to three times (connect, server info, source info) and so
// can take about 15 seconds.
constexpr pa_usec_t kServerWaitUs = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragmentUs = 20 * PA_USEC_PER_MSEC;

// The caller's message is the outer error and libpulse's text for the code is nested in it as the
// cause.
Error pulse_error(std::string message, int code) {
  return Error(std::move(message), Error(pa_strerror(code)));
}

// Holds the loop's lock for a scope.
class LoopLock {
 public:
  // libpulse forbids taking this lock on the loop's own thread, so a LoopLock must not be created
  // inside a callback; the loop already holds the lock while it dispatches one.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The loop and a connected context. Destroyed off the loop's thread.
class PulseConnection {
 public:
  // On success the context is READY. Each failure return drops `c`, whose destructor cleans up
  // whatever had been created by then.
  static Result<std::shared_ptr<PulseConnection>> open() {
    auto c = std::shared_ptr<PulseConnection>(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("cannot create the PulseAudio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "QEL");
    if (!c->context_) return fail("cannot create a PulseAudio context");
    // Set before the loop starts and before the connect, so no state change goes by without a
    // signal. The raw pointer stays valid because the destructor clears the callback before the
    // object goes.
    pa_context_set_state_callback(c->context_, &PulseConnection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return fail("cannot start the PulseAudio main loop");
    // Tells the destructor that there is a thread to stop; it stays false when the start fails.
    c->loop_running_ = true;

    // Declared after `c`, so a failed return releases the lock before the destructor of `c` runs,
    // which must stop the loop with the lock free.
    LoopLock lock(c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(pulse_error("cannot connect to the sound server", pa_context_errno(c->context_)));
    }
    // A failed or terminated context ends the wait as well, so a refused connection is reported at
    // once and not after five seconds. The state is read again below to tell the two outcomes
    // apart.
    const bool settled = c->wait_locked([&] {
      const pa_context_state_t s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return fail("the sound server did not answer in time");
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      return fail(pulse_error("cannot connect to the sound server", pa_context_errno(c->context_)));
    }
    return c;
  }

  // The order matters. The callback is cleared first, so that the disconnect cannot call into a
  // dying object; the loop is stopped with the lock released, because its thread may need the lock
  // to finish; the context is released before the loop whose API it uses. Null checks cover an
  // open() that failed halfway.
  ~PulseConnection() {
    if (loop_ && loop_running_) {
      {
        LoopLock lock(loop_);
        if (context_) {
          pa_context_set_state_callback(context_, nullptr, nullptr);
          pa_context_disconnect(context_);
        }
      }
      pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits, lock held, until `done()` or kServerWaitUs; false on the time-out.
  template <class Pred>
  bool wait_locked(Pred done) {
    // Nothing to wait for, so no timer is made.
    if (done()) return true;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_, false};
    // The deadline is absolute, on libpulse's own clock: at a reading of 1,000,000 the event is
    // due at 6,000,000. The callback signals the loop because the waiter below would otherwise
    // sleep on when the server sends nothing.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + kServerWaitUs,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    bool ok = true;
    // The predicate is tested before the timer flag, so an answer that arrives together with the
    // time-out still counts as success. Wake-ups are shared by everything that signals this loop,
    // hence the new test after each one.
    while (!done()) {
      if (timer.fired) {
        ok = false;
        break;
      }
      // Releases the lock while sleeping and holds it again on return; without that the loop's
      // thread could not run the callbacks that change the state.
      pa_threaded_mainloop_wait(loop_);
    }
    // The event points at `timer` on this stack frame, so it has to be freed before returning,
    // still under the lock.
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return ok;
  }

  // Waits, lock held, for an operation; false on the time-out (the operation is cancelled).
  bool wait_operation_locked(pa_operation* op) {
    if (!op) return false;
    const bool ok =
        wait_locked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Callers pass the address of a local as user data; cancelling keeps a late reply from writing
    // to it after they have returned.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

 private:
  PulseConnection() = default;

  static void on_state(pa_context*, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
};

// One recording. It is built unconnected, connect_locked() brings it to READY but corked, and
// start() lets the data flow. Both callbacks run on the loop's thread with its lock held, so they
// must neither destroy the stream nor call start(), which take that lock.
class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, InputConfig config, DataCallback on_data,
              StreamErrorCallback on_error)
      : connection_(std::move(connection)),
        config_(config),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    {
      // Callbacks are cleared before the disconnect, since the terminated state it leads to would
      // otherwise be reported through on_error_ as a failure.
      LoopLock lock(connection_->loop());
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // The connection (and the loop's thread) goes with the last holder; after the unlock above
    // no callback of this stream can run.
  }

  // Lock held.
  Result<void> connect_locked(const std::string& source) {
    pa_sample_spec spec{};
    // Everything other than I16 becomes float here and in on_read(); build_stream() has already
    // turned away other formats. Both are in the host's byte order, so samples can be handed on
    // without swapping.
    spec.format = config_.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = config_.sample_rate_hz;
    spec.channels = static_cast<std::uint8_t>(config_.channels);
    if (!pa_sample_spec_valid(&spec)) return fail("the sample spec is not valid for PulseAudio");
    pa_channel_map map;
    // The extending variant fills up with auxiliary channels when no standard layout has this
    // many, so unusual channel counts still get a map.
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
      return fail("no channel map for this channel count");
    }
    stream_ = pa_stream_new(connection_->context(), "QEL dictation", &spec, &map);
    if (!stream_)
      return fail(
          pulse_error("cannot create the record stream", pa_context_errno(connection_->context())));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    // For 48,000 Hz stereo floats, 20 ms is 960 frames of 8 bytes, so 7,680 bytes per fragment.
    // With PA_STREAM_ADJUST_LATENCY the server also tunes the source's latency towards this size.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return fail(pulse_error("cannot connect the record stream",
                              pa_context_errno(connection_->context())));
    }
    const bool settled = connection_->wait_locked([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return fail("the record stream did not become ready in time");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail(
          pulse_error("the record stream failed", pa_context_errno(connection_->context())));
    }
    // From here on on_state() reports a lost stream through on_error_. Earlier failures go back as
    // this method's result, so the caller does not hear of them twice.
    ready_ = true;
    return {};
  }

  Result<void> start() override {
    LoopLock lock(connection_->loop());
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail("the record stream is not ready");
    }
    struct Done {
      pa_threaded_mainloop* loop;
      int success = 0;
    } done{connection_->loop(), 0};
    // A cork value of 0 uncorks. The reply only fills `done` and signals; the waiting thread
    // judges the result.
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* d = static_cast<Done*>(userdata);
          d->success = success;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (!connection_->wait_operation_locked(op))
      return fail("the sound server did not start the stream in time");
    // `success` is also still 0 when the operation was cancelled because the stream died during
    // the wait.
    if (!done.success)
      return fail(pulse_error("the sound server refused to start the stream",
                              pa_context_errno(connection_->context())));
    return {};
  }

 private:
  // Signals first, for a thread waiting in connect_locked() or start(), then reports the loss of a
  // stream that had been ready.
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state) && !self->failed_) {
      self->failed_ = true;
      if (self->on_error_) {
        self->on_error_(
            pulse_error("the record stream ended", pa_context_errno(self->connection_->context())));
      }
    }
  }

  // Empties the buffer fragment by fragment. The span given to on_data_ points into libpulse's
  // memory and is valid only until the drop, so the callback has to copy what it keeps.
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const std::size_t sample_bytes = self->config_.format == SampleFormat::I16 ? 2 : 4;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (!self->failed_ && self->on_error_) {
          self->failed_ = true;
          self->on_error_(pulse_error("reading the record stream failed",
                                      pa_context_errno(self->connection_->context())));
        }
        return;
      }
      // With an empty buffer there is no fragment to drop, so this returns before
      // pa_stream_drop().
      if (bytes == 0) return;  // nothing more buffered
      // data == nullptr is a hole (lost fragment): dropped, there is nothing to hand on.
      if (data && self->on_data_) {
        // Counts samples of all channels together, not frames: 7,680 bytes of stereo floats give
        // 1,920 samples.
        const std::size_t count = bytes / sample_bytes;
        if (self->config_.format == SampleFormat::I16) {
          self->on_data_(SampleBlock(
              std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), count)));
        } else {
          self->on_data_(
              SampleBlock(std::span<const float>(static_cast<const float*>(data), count)));
        }
      }
      // Needed for holes too: until a fragment is dropped, peek returns the same one and the loop
      // would not advance.
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<PulseConnection> connection_;
  InputConfig config_;
  DataCallback on_data_;
  StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;   // loop thread and lock holders only
  bool failed_ = false;  // reported once
};

// The source's own format, as the stream will ask for it: 16-bit integers for sources of 16 bits
// or fewer, floats for everything finer (the server converts, without losing precision).
SampleFormat stream_format_for(pa_sample_format_t source_format) {
  switch (source_format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;
  }
}

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> connection, std::string source, pa_sample_spec spec)
      : connection_(std::move(connection)), source_(std::move(source)), spec_(spec) {}

  // Answers from the spec read in default_input(), without asking the server again.
  Result<InputConfig> default_config() override {
    InputConfig config;
    config.channels = spec_.channels;
    config.sample_rate_hz = spec_.rate;
    config.format = stream_format_for(spec_.format);
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                    StreamErrorCallback on_error) override {
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32) {
      return fail("PulseAudio records " + std::string(to_string(config.format)) +
                  " samples only through conversion");
    }
    auto stream =
        std::make_unique<PulseStream>(connection_, config, std::move(on_data), std::move(on_error));
    {
      // The lock's scope ends before a failed `stream` is destroyed, as that destructor takes the
      // lock itself.
      LoopLock lock(connection_->loop());
      if (auto connected = stream->connect_locked(source_); !connected)
        return fail(connected.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::string source_;
  pa_sample_spec spec_;
};

class PulseMicrophone final : public Microphone {
 public:
  // A null device in a successful result means there is no default source; errors are kept for a
  // server that fails to connect or answer. The new connection is shared with the device and its
  // streams, and closes with the last of them.
  Result<std::unique_ptr<InputDevice>> default_input() override {
    auto connection = PulseConnection::open();
    if (!connection) return fail(connection.error());
    auto& c = **connection;

    struct Query {
      pa_threaded_mainloop* loop;
      std::string default_source;
      std::optional<pa_sample_spec> spec;
    } query{c.loop(), {}, std::nullopt};

    LoopLock lock(c.loop());
    pa_operation* op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          // The info structure lives only during the callback, so the name is copied out.
          if (info && info->default_source_name) q->default_source = info->default_source_name;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!c.wait_operation_locked(op))
      return fail("the sound server did not describe itself in time");
    if (query.default_source.empty()) return std::unique_ptr<InputDevice>();

    op = pa_context_get_source_info_by_name(
        c.context(), query.default_source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          // Called once with the source and eol 0, then with a positive eol at the end of the
          // list; a negative eol means failure, such as an unknown name, and leaves `spec` empty.
          if (eol == 0 && info) q->spec = info->sample_spec;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!c.wait_operation_locked(op))
      return fail("the sound server did not describe its default source in time");
    if (!query.spec) return std::unique_ptr<InputDevice>();  // named, but gone
    return std::unique_ptr<InputDevice>(
        std::make_unique<PulseDevice>(*connection, query.default_source, *query.spec));
  }
};

}  // namespace

// Touches no sound server yet; each default_input() call opens its own connection.
std::shared_ptr<Microphone> make_microphone() { return std::make_shared<PulseMicrophone>(); }

}  // namespace qel::os
