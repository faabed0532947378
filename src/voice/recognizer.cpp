/*
 * Turns a clip of mono samples into trimmed text with whisper.cpp. A loaded model comes without
 * decoding state; each recognition resamples the clip, levels it, decodes it in a state of its own
 * and joins the segments. Library messages pass through one callback, which also sets a per-thread
 * flag that tells the loader when a model file held no weights. Failures come back as error
 * results.
 */
#include "voice/recognizer.hpp"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "util/text.hpp"

namespace qv::voice {
namespace {

constexpr std::uint32_t kTargetRate = 16000;

// Set when the loader on this thread found no weights in the file. The
// library takes such a file as an empty model, which hears nothing in any
// clip, and says so only in its log.
thread_local bool t_loaded_no_weights = false;

// whisper.cpp reports through one process-wide callback; its chatter goes to
// the debug log instead of the console.
void route_library_log(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    std::string_view line(text);
    // The library reports this case only in words, so the test hangs on this exact wording; if it
    // no longer matched, an empty model would load as a good one.
    if (line.find("no tensors loaded from model file") != std::string_view::npos)
        t_loaded_no_weights = true;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (level == GGML_LOG_LEVEL_ERROR)
        spdlog::warn("[quorvel::voice] whisper: {}", line);
    else
        spdlog::debug("[quorvel::voice] whisper: {}", line);
}

void quiet_library() {
    static std::once_flag once;
    // The callback is process-wide, so it is set once, before the first model loads.
    std::call_once(once, [] { whisper_log_set(route_library_log, nullptr); });
}

// Frees a decoding state on every way out of a call.
struct StateGuard {
    whisper_state* state;
    ~StateGuard() {
        if (state) whisper_free_state(state);
    }
};

}  // namespace

SpeechContext& SpeechContext::operator=(SpeechContext&& o) noexcept {
    // Without this test, a self-assignment would free the model and then keep a dangling pointer.
    if (this != &o) {
        if (ctx_) whisper_free(ctx_);
        ctx_ = o.ctx_;
        o.ctx_ = nullptr;
    }
    return *this;
}

SpeechContext::~SpeechContext() {
    if (ctx_) whisper_free(ctx_);
}

Result<SpeechContext> load_speech_context(const std::string& path) {
    quiet_library();
    // An earlier refused load on this thread leaves the flag set, so it is cleared before each
    // load.
    t_loaded_no_weights = false;
    SpeechContext ctx(whisper_init_from_file_with_params_no_state(
        path.c_str(), whisper_context_default_params()));
    if (!ctx) return err("Failed to load speech model " + path);
    // Returning here destroys `ctx`, which frees the empty model.
    if (t_loaded_no_weights)
        return err("The speech model " + path + " is incomplete: it holds no model weights");
    return ctx;
}

std::vector<float> resample_to_16k(std::span<const float> in, std::uint32_t sample_rate) {
    // A rate of 0 would make the ratio 0 and divide by it below, so the samples pass through
    // unchanged.
    if (sample_rate == kTargetRate || sample_rate == 0) return {in.begin(), in.end()};
    const double ratio = static_cast<double>(sample_rate) / kTargetRate;
    const auto n_out = static_cast<std::size_t>(static_cast<double>(in.size()) / ratio);
    std::vector<float> out(n_out);
    for (std::size_t m = 0; m < n_out; ++m) {
        // `p` is the output sample's place in the input. From 44100 Hz the ratio is 2.75625, so
        // sample 1 lies 0.75625 of the way from input 2 to input 3.
        const double p = static_cast<double>(m) * ratio;
        const auto i = static_cast<std::size_t>(p);
        const float a = i < in.size() ? in[i] : 0.0f;
        // Past the last input sample there is no neighbour, so its own value is held.
        const float b = i + 1 < in.size() ? in[i + 1] : a;
        const auto frac = static_cast<float>(p - static_cast<double>(i));
        out[m] = a + frac * (b - a);
    }
    return out;
}

std::vector<float> level_samples(std::span<const float> in) {
    float gain = 1.0f;
    if (!in.empty()) {
        float sum = 0.0f;
        for (float s : in) sum += s * s;
        const float rms = std::sqrt(sum / static_cast<float>(in.size()));
        // An RMS of 0.02 gives a gain of 5, one of 0.004 would give 25 and is held at 20, and one
        // of 0.2 halves the clip.
        if (rms > 0.001f) gain = std::min(0.1f / rms, 20.0f);
    }
    std::vector<float> out(in.size());
    float peak = 0.0f;
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = std::clamp(in[i] * gain, -1.0f, 1.0f);
        peak = std::max(peak, std::fabs(out[i]));
    }
    // An all-zero clip has no peak to divide by. A near-silent clip skips the gain above but is
    // still scaled up here.
    if (peak > 0.0f && peak < 1.0f)
        for (float& s : out) s /= peak;
    return out;
}

int recognizer_threads(unsigned logical_processors) {
    if (logical_processors == 0) return 4;
    // Signed arithmetic keeps one processor from wrapping below zero. 4 processors give 4 threads,
    // 8 give 6, and 16 give 8.
    const int n = std::max(0, static_cast<int>(logical_processors) - 2);
    return std::clamp(n, 4, 8);
}

Result<std::string> run_speech_recognizer(const SpeechContext& ctx, std::span<const float> samples,
                                          std::uint32_t sample_rate) {
    if (!ctx) return err("Speech model is not loaded");
    const std::vector<float> clip = level_samples(resample_to_16k(samples, sample_rate));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = "en";
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_context = true;
    params.single_segment = true;
    params.n_threads = recognizer_threads(std::thread::hardware_concurrency());

    // The guard frees the state on the error returns below too; the text pointers read from it are
    // valid only until then.
    StateGuard guard{whisper_init_state(ctx.get())};
    if (!guard.state) return err("Failed to create a speech recognition state");
    const int rc = whisper_full_with_state(ctx.get(), guard.state, params, clip.data(),
                                           static_cast<int>(clip.size()));
    if (rc != 0) return err("Speech recognition failed (code " + std::to_string(rc) + ")");

    std::string joined;
    const int n = whisper_full_n_segments_from_state(guard.state);
    for (int i = 0; i < n; ++i) {
        const char* piece = whisper_full_get_segment_text_from_state(guard.state, i);
        const std::string_view text = piece ? piece : "";
        // One segment with broken UTF-8 fails the whole call, so a successful result is valid
        // UTF-8 throughout.
        if (!text::is_valid_utf8(text))
            return err("Speech recognition produced text that is not valid UTF-8");
        joined.append(text);
        joined.push_back(' ');
    }
    return std::string(text::trim(joined));
}

}  // namespace qv::voice
