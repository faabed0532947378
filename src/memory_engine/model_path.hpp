#pragma once
// The model folder the engine is started with: model-path.json in the engine
// folder, one JSON string, saved through a pending file and keeping the
// setting it replaced as model-path.json.previous.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::memory_engine {

// An absolute path without control characters (U+0000-U+001F, U+007F-U+009F).
bool check_model_folder(std::string_view path);

// The saved folder, none when there is no setting, or the memory error
// `model_path_unreadable` / `model_path_invalid`.
Result<std::optional<std::string>> read_model_path_setting(const std::filesystem::path& engine_dir);

// Checks, creates and write-tests `path`, saves it, and answers one of the
// two result sentences (whether a server answers already).
Result<std::string> set_ollama_models_path(const std::string& path);

// The folder in effect: the saved setting, else OLLAMA_MODELS, else
// ~/.ollama/models, else the empty text. Never fails.
std::string get_ollama_models_path();

inline constexpr std::string_view kSavedWhileRunning =
    "Model folder saved for the next QV-managed Ollama start. Ollama is already running and was "
    "left untouched. Quit and restart your Ollama service yourself to apply the folder; external "
    "Ollama installations may need their own OLLAMA_MODELS setting.";
inline constexpr std::string_view kSaved =
    "Model folder saved. QV will use it when starting Ollama. Existing model files were not moved.";

}  // namespace qv::memory_engine
