/*
 * Settles where the speech models live and looks for the smaller one when the main one cannot be
 * had. Both files share a folder, so the fallback is found from the main model's path.
 */
#include "voice/model_paths.hpp"

#include <cmath>
#include <system_error>

#include "platform/user_dirs.hpp"
#include "voice/console.hpp"

namespace qv::voice {
namespace fs = std::filesystem;

fs::path speech_model_path() {
    const auto home = platform::profile_dir();
    const fs::path folder = (home ? *home : fs::path(".")) / "Tovinreach" / "models";
    std::error_code ec;
    // The error code overload keeps a failure from throwing.
    fs::create_directories(folder, ec);
    return folder / "ggml-small.en.bin";
}

Result<fs::path> find_speech_model(const fs::path& main_model) {
    const fs::path candidate = main_model.parent_path() / "ggml-base.en.bin";
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    if (ec || !fs::exists(st))
        return err("No Whisper model available — download failed and no fallback on disk");
    const auto size = fs::file_size(candidate, ec);
    // Rounded to the nearest MiB: 1572864 bytes are 1.5 and print as 2. An unreadable size prints
    // as 0 and does not reject the file.
    const long long mb = ec ? 0 : std::llround(static_cast<double>(size) / 1048576.0);
    console_line("✅ Using fallback base.en model (" + std::to_string(mb) + " MB)");
    return candidate;
}

}  // namespace qv::voice
