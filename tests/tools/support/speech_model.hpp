#pragma once
// A tiny speech model made at test time: the recogniser's legacy ggml file
// format (English vocabulary size, 64-wide states, one layer each side, f16
// weights, about 8 MB). Its weights ignore the audio: after the start token
// the decoder always picks one chosen vocabulary entry, then end-of-text, so
// every clip transcribes to `text` (the entry's bytes, trimmed).
#include <filesystem>
#include <string>

namespace qv::testing {

struct SpeechModelOptions {
    std::string text = " The generated model speaks";
    // False cuts the file before its tensors: whisper.cpp loads that as an
    // empty model without an error, which is why downloads check sizes and
    // our loader refuses it.
    bool with_tensors = true;
};

void write_speech_model(const std::filesystem::path& path, const SpeechModelOptions& options = {});

// A clip of speech-level noise: `seconds` of 16 kHz samples with RMS ~0.1
// from a fixed seed, as little-endian 16-bit PCM bytes.
std::string noise_pcm16(double seconds, unsigned seed = 7);

}  // namespace qv::testing
