#pragma once
// Fetching the main speech model (ggml-small.en.bin) from the model hub. The
// hub address and the file's SHA-256 are settings (config.json keys
// `speechModelUrl` and `speechModelSha256`); a download is refused while
// either is unset, so a file the recogniser would parse is never taken
// unchecked. Everything is written through a `.part` file beside the model:
// size and digest checked, flushed to disk, then renamed into place, so a cut
// download never leaves a truncated model behind. One download at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace qv::voice {

inline constexpr std::uint64_t kModelMaxBytes = 629145600;  // 600 MiB
inline constexpr std::uint64_t kModelMinBytes = 52428800;   // 50 MiB

// Where the model comes from and what it must hash to.
struct ModelSource {
    std::string url;
    std::string sha256;   // lower-case hex
    std::string ca_file;  // DRAVIK_SPEECH_MODEL_CA_FILE: a private CA of a local mirror
};
// The sentence naming the setting to fill when one is missing.
Result<ModelSource> speech_model_source();

// The client both paths use: a connect time-out and an idle time-out, no
// limit on the whole transfer unless `total` is given, so a slow line still
// gets the file.
Result<http::Client> speech_model_client(const ModelSource& source,
                                         std::chrono::milliseconds total = std::chrono::milliseconds(0));

// Blocking (run it on the blocking pool). The path of the main model once it
// exists: at once when it is there already, else after one checked download.
Result<std::filesystem::path> ensure_speech_model();

// The whole reply body of a GET of the model (the assistant's start path);
// a 400..599 status is an error and its body is not read. `timed_out`, when
// given, tells whether the client's time limit ended it.
Result<std::string> download_speech_model(http::Client& client, const ModelSource& source,
                                          bool* timed_out = nullptr);
// Writes a model fetched whole by `download_speech_model` into place with the
// same checks as `ensure_speech_model`; nothing is replaced when one is there.
Result<std::filesystem::path> store_speech_model(std::string_view bytes, const ModelSource& source);

}  // namespace qv::voice
