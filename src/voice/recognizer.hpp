#pragma once
// The on-device speech recogniser: one loaded model (a context without a
// decoding state) and one transcription per call. Each call makes its own
// decoding state and frees it before it returns, so a context serves any
// number of successive calls and carries no text from one to the next. The
// callers keep a context to one call at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

struct whisper_context;

namespace qv::voice {

// A loaded speech model. Moves, never copies; frees the model when it goes.
class SpeechContext {
  public:
    SpeechContext() = default;
    explicit SpeechContext(whisper_context* ctx) : ctx_(ctx) {}
    SpeechContext(SpeechContext&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    SpeechContext& operator=(SpeechContext&& o) noexcept;
    SpeechContext(const SpeechContext&) = delete;
    SpeechContext& operator=(const SpeechContext&) = delete;
    ~SpeechContext();

    whisper_context* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }

  private:
    whisper_context* ctx_ = nullptr;
};

// Loads a model file with the default context parameters and no state.
// "Failed to load speech model PATH" when whisper.cpp refuses it; a file cut
// before its weights is refused as incomplete.
Result<SpeechContext> load_speech_context(const std::string& path);

// Transcribes mono samples at `sample_rate` Hz: resampled to 16 kHz, levelled,
// then greedy decoding. The recognised text, trimmed (possibly empty).
Result<std::string> run_speech_recognizer(const SpeechContext& ctx, std::span<const float> samples,
                                          std::uint32_t sample_rate);

// The steps before decoding, for tests and benchmarks.
// Linear interpolation to 16 kHz (a plain copy at 16 kHz).
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);
// Gain towards an RMS of 0.1 (capped at 20x, none for a near-silent clip),
// clamping to -1..1, then scaling so the loudest sample reaches 1.0.
std::vector<float> level_samples(std::span<const float> samples);
// Decoder threads for `logical_processors` (0: unknown): n - 2, within 4..8.
int recognizer_threads(unsigned logical_processors);

}  // namespace qv::voice
