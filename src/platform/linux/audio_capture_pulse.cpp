// Microphone capture on the PulseAudio client library, which speaks to a
// PulseAudio server and to PipeWire's Pulse server alike. Every host has its
// own connection and threaded main loop; that loop's thread is the capture
// thread of the streams built on it, and it ends when the last of them (and
// the host) is gone, so a closed stream leaves no client on the server.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_capture.hpp"

namespace qv::platform {
namespace {

constexpr const char* kAppName = "Quorvel";
// Linux cuts thread names to 15 characters, so a longer name would not show whole.
constexpr const char* kThreadName = "qv-capture";
// How long the server may take to answer one request before we give up.
constexpr pa_usec_t kAnswerTimeout = 5 * PA_USEC_PER_SEC;
// Blocks of about 20 ms keep the speech detection close to real time.
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;

// Holds the loop lock for a scope. Code outside the loop's thread needs it for calls on a running
// connection or its streams. Callbacks already run with it held, and the library forbids taking it
// on the loop's own thread.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// Wakes the threads blocked in Connection::wait, which then test their condition again. The 0
// means the loop does not pause until the waiter has taken notice.
void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// A copy of what the server says about one source, since the library's own record is valid only
// during the callback.
struct SourceRecord {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    // True for a source that records what an output device plays, not a microphone.
    bool monitor = false;
};

// Owns one loop and one context. The host and its streams share it, so the last owner to go closes
// it; that must not happen on the loop's thread, because the destructor locks and stops the loop.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Also cleans up after a failed open, where either pointer may still be null. The context is
    // disconnected under the lock, but the loop is stopped without it: stopping waits for the
    // loop's thread, which needs the lock to finish. The context goes before the loop whose API it
    // uses.
    ~Connection() {
        if (ctx_ && loop_) {
            LoopLock lock(loop_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
        }
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (ctx_) pa_context_unref(ctx_);
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    static Result<std::shared_ptr<Connection>> open() {
        auto c = std::make_shared<Connection>();
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_) return err("Cannot start the sound server connection");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kAppName);
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorvel");
        c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), kAppName, props);
        pa_proplist_free(props);
        if (!c->ctx_) return err("Cannot start the sound server connection");
        // Set before the loop starts, so no lock is needed yet and no state change goes unnoticed
        // by wait.
        pa_context_set_state_callback(
            c->ctx_, [](pa_context*, void* loop) { signal_loop(loop); }, c->loop_);
        pa_threaded_mainloop_set_name(c->loop_, kThreadName);
        if (pa_threaded_mainloop_start(c->loop_) < 0) return err("Cannot start the sound server connection");

        // Declared after c, so an early return releases the lock before the connection's
        // destructor stops the loop.
        LoopLock lock(c->loop_);
        const auto no_server = [](const std::string& why) {
            return "No sound server answered (the program needs PulseAudio or PipeWire's Pulse "
                   "server): " +
                   why;
        };
        // The null name picks the default server; the flag keeps the library from launching one
        // when none runs.
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return err(no_server(c->error_text()));
        // A failed context ends the wait too, rather than using up the time-out, so the state is
        // checked again below to tell ready from failed.
        const bool answered = c->wait([&] {
            const pa_context_state_t s = pa_context_get_state(c->ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!answered) return err(no_server("it did not answer in time"));
        if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return err(no_server(c->error_text()));
        return c;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    // The context's latest error, so it has to be read before another request replaces it.
    std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

    // With the loop lock held: waits until `done` or the answer time-out.
    bool wait(const std::function<bool()>& done) {
        // Lives on this frame and is reached from the timer callback, so the timer must be freed
        // before returning.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop_};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, kAnswerTimeout);
        // Waiting on the loop has no time limit of its own; this timer provides one by signalling
        // the loop. The wait releases the loop lock meanwhile, which lets the callbacks run.
        pa_time_event* ev = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* a) {
                auto* al = static_cast<Alarm*>(a);
                al->rang = true;
                signal_loop(al->loop);
            },
            &alarm);
        while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
        api->time_free(ev);
        // Asked again instead of returning whether the alarm rang, so an answer that arrived
        // together with the alarm still counts.
        return done();
    }

    // With the loop lock held: runs `op` and waits for it; a request that
    // times out is cancelled so its callback never sees our frame again.
    bool finish(pa_operation* op, const bool& done) {
        // The library gives no operation when the request could not be sent. `done` is a reference
        // to the flag the caller's callback sets, so each wake-up reads its current value.
        if (!op) return false;
        const bool ok = wait([&] { return done; });
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    // Collects the list through one callback per source plus a closing one: two sources give calls
    // with eol 0, 0 and 1. A negative eol means the listing failed. The query lives on this frame,
    // which holds because finish returns only once the list has ended or the request is cancelled.
    Result<std::vector<SourceRecord>> sources() {
        struct Query {
            pa_threaded_mainloop* loop;
            std::vector<SourceRecord> out;
            bool done = false;
            bool failed = false;
        } q{loop_, {}};
        LoopLock lock(loop_);
        pa_operation* op = pa_context_get_source_info_list(
            ctx_,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                if (eol != 0) {
                    q->failed = eol < 0;
                    q->done = true;
                    signal_loop(q->loop);
                    return;
                }
                SourceRecord r;
                r.name = i->name ? i->name : "";
                r.description = i->description ? i->description : "";
                r.rate = i->sample_spec.rate;
                r.channels = i->sample_spec.channels;
                r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                q->out.push_back(std::move(r));
            },
            &q);
        if (!finish(op, q.done) || q.failed)
            return err("The sound server did not list its input devices: " + error_text());
        return std::move(q.out);
    }

    // Empty when the server names no default or does not answer in time; the caller treats both as
    // no device.
    std::string default_source_name() {
        struct Query {
            pa_threaded_mainloop* loop;
            std::string name;
            bool done = false;
        } q{loop_, {}};
        LoopLock lock(loop_);
        pa_operation* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* q = static_cast<Query*>(u);
                if (i && i->default_source_name) q->name = i->default_source_name;
                q->done = true;
                signal_loop(q->loop);
            },
            &q);
        if (!finish(op, q.done)) return {};
        return q.name;
    }

  private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

// One recording stream: build connects it paused, start lets it run, and on_read then hands over
// blocks. Both handlers run on the loop's thread with the loop lock held, so a slow handler holds
// up the whole connection, and a handler must not start or destroy a stream.
class PulseStream : public AudioCaptureStream {
  public:
    PulseStream(std::shared_ptr<Connection> conn, AudioBlockHandler on_block, AudioErrorHandler on_error)
        : conn_(std::move(conn)), on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}

    ~PulseStream() override {
        if (!stream_) return;
        // Once the lock is held no callback is running, and clearing both keeps later ones from
        // reaching this object. The lock is released before conn_ is, as the connection's
        // destructor may follow.
        LoopLock lock(conn_->loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Result<void> build(const AudioInputDevice& device, const AudioInputConfig& config) {
        pa_sample_spec spec{};
        // Native byte order lets on_read copy the bytes straight into floats.
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        // The unnarrowed count is checked as well, because the cast to 8 bits would turn 257
        // channels into a valid 1.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return err("The sound server cannot capture 32-bit float samples as " + config.description);
        pa_channel_map map;
        // Channels beyond the standard layouts become auxiliary ones, so unusual counts still get
        // a map.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

        LoopLock lock(conn_->loop());
        stream_ = pa_stream_new(conn_->context(), "Voice assistant microphone", &spec, &map);
        if (!stream_) return err(conn_->error_text());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // The other fields are left to the server. At 48000 Hz stereo, 20 ms is 960 frames of 8
        // bytes, so 7680 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
        // The first flag has the server fit the device's latency to the fragment size; the second
        // connects the stream paused, so no block arrives before start.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags) < 0)
            return err(conn_->error_text());
        const bool answered = conn_->wait([&] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!answered) return err("The sound server did not open the microphone in time");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return err(conn_->error_text());
        return {};
    }

    Result<void> start() override {
        struct Cork {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool ok = false;
        } c{conn_->loop()};
        LoopLock lock(conn_->loop());
        // A cork value of 0 resumes the stream. `done` says the server answered, `ok` that it
        // agreed. The lock is released while waiting, so the first blocks may reach the handler
        // before start returns.
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* u) {
                auto* c = static_cast<Cork*>(u);
                c->ok = success != 0;
                c->done = true;
                signal_loop(c->loop);
            },
            &c);
        if (!conn_->finish(op, c.done)) return err("The sound server did not start the microphone in time");
        if (!c.ok) return err(conn_->error_text());
        // Until this is set, failures come back as the result of build or start; from then on
        // on_state passes them to the error handler. Both sides touch the flag under the loop
        // lock.
        started_ = true;
        return {};
    }

  private:
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        signal_loop(self->conn_->loop());
        if (self->started_ && pa_stream_get_state(s) == PA_STREAM_FAILED)
            self->report(self->conn_->error_text());
    }

    // Drains all fragments that are ready. An empty peek (0 bytes) has nothing to drop and ends
    // the loop, whereas a hole has a length and must be dropped like data.
    static void on_read(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                self->report(self->conn_->error_text());
                return;
            }
            if (bytes == 0) return;
            // A hole in the recording (data null) carries no samples.
            if (data) {
                // Copied out: the server's buffer need not be float-aligned.
                self->scratch_.resize(bytes / sizeof(float));
                std::memcpy(self->scratch_.data(), data, self->scratch_.size() * sizeof(float));
                // An exception must not travel through the C library that called us. It is
                // reported instead, and capture goes on with the next fragment.
                try {
                    self->on_block_(std::span<const float>(self->scratch_));
                } catch (const std::exception& e) {
                    self->report(e.what());
                } catch (...) {
                    self->report("the capture callback failed");
                }
            }
            // Without this the next peek would return the same fragment again.
            pa_stream_drop(s);
        }
    }

    // Swallows what the handler throws, for it too is called from inside the C library.
    void report(const std::string& message) {
        if (!on_error_) return;
        try {
            on_error_(message);
        } catch (...) {
        }
    }

    std::shared_ptr<Connection> conn_;
    AudioBlockHandler on_block_;
    AudioErrorHandler on_error_;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    std::vector<float> scratch_;
};

// Answers device questions by asking the server afresh each time, so devices plugged in or removed
// show up. A device's id is the server's source name, which build later connects to.
class PulseHost : public AudioHost {
  public:
    explicit PulseHost(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    Result<std::vector<AudioInputDevice>> input_devices() override {
        QV_TRY_ASSIGN(auto sources, conn_->sources());
        std::vector<AudioInputDevice> out;
        for (auto& s : sources)
            if (!s.monitor) out.push_back({s.name, s.description});
        return out;
    }

    // The server gives just the default's name, so the list is searched for its description. The
    // answer is none when the default is a monitor or vanished between the two requests.
    std::optional<AudioInputDevice> default_input_device() override {
        const std::string name = conn_->default_source_name();
        if (name.empty()) return std::nullopt;
        auto sources = conn_->sources();
        if (!sources) return std::nullopt;
        for (auto& s : *sources)
            if (s.name == name && !s.monitor) return AudioInputDevice{s.name, s.description};
        return std::nullopt;
    }

    // Offers the source's own rate and channel count. The sample format is always 32-bit float,
    // whatever the device uses, as the server converts.
    Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
        auto sources = conn_->sources();
        if (!sources) return err("Failed to get input config");
        for (auto& s : *sources) {
            if (s.name != device.id || s.rate == 0 || s.channels == 0) continue;
            AudioInputConfig c;
            c.sample_rate = s.rate;
            c.channels = s.channels;
            c.description = fmt::format("channels: {}, sample rate: {} Hz, buffer size: default, sample format: f32",
                                        s.channels, s.rate);
            return c;
        }
        return err("Failed to get input config");
    }

    Result<std::unique_ptr<AudioCaptureStream>> build_input_stream(const AudioInputDevice& device,
                                                                   const AudioInputConfig& config,
                                                                   AudioBlockHandler on_block,
                                                                   AudioErrorHandler on_error) override {
        auto stream = std::make_unique<PulseStream>(conn_, std::move(on_block), std::move(on_error));
        // On failure the early return destroys the stream, which disconnects whatever build had
        // set up.
        QV_TRY(stream->build(device, config));
        return std::unique_ptr<AudioCaptureStream>(std::move(stream));
    }

  private:
    std::shared_ptr<Connection> conn_;
};

}  // namespace

// May block for the answer time-out when a server accepts the connection but stays silent.
Result<std::unique_ptr<AudioHost>> open_audio_host() {
    QV_TRY_ASSIGN(auto conn, Connection::open());
    return std::unique_ptr<AudioHost>(std::make_unique<PulseHost>(std::move(conn)));
}

}  // namespace qv::platform
