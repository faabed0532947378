#pragma once
// Where the speech model files live: Tovinreach/models in the home folder.
#include <filesystem>

#include "util/result.hpp"

namespace qv::voice {

// ggml-small.en.bin in the model folder, which is created when missing (a
// failure shows only when the file is used). Without a home folder the
// current directory takes its place.
std::filesystem::path speech_model_path();

// ggml-base.en.bin beside `main_model` when it exists, announced with its
// size; otherwise the sentence that no model is available.
Result<std::filesystem::path> find_speech_model(const std::filesystem::path& main_model);

}  // namespace qv::voice
