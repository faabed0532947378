#pragma once
// Installing a managed copy of the engine into ~/.dravik/ollama without
// administrator rights: the release archive is fetched over HTTPS into a
// staging folder `install-<pid>`, checked against the SHA-256 of the
// setting ollamaReleaseSha256 before anything of it is unpacked or run,
// unpacked under the entry rule, run once, marked complete and swapped in
// as `current`, the copy it replaces kept as `previous`.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::memory_engine {

// {message, status}: "downloading" before the download, "installed" after.
inline constexpr std::string_view kInstallProgressEvent = "ollama-install-progress";
// {completed, total}: bytes of the archive written so far and its declared
// length (null when the server declared none), while it downloads.
inline constexpr std::string_view kInstallDownloadEvent = "ollama-install-download-progress";

// Receives each event the installation sends to the page.
using InstallEventFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Where the archive comes from and what it must hash to.
struct ReleaseSource {
    std::string url;      // the archive's https address
    std::string asset;    // its file name; a name ending in ".zip" is a zip, else a tar
    std::string sha256;   // lower-case hexadecimal
    std::string ca_file;  // trusted CAs in place of the system's; empty: the system's
};

// From the settings ollamaReleaseUrl (the release folder), ollamaReleaseAsset
// and ollamaReleaseSha256, and DRAVIK_OLLAMA_RELEASE_CA_FILE. Without a
// digest the answer is a memory error naming the setting.
Result<ReleaseSource> ollama_release_source();

// The page command: "installed" or "already_installed", or a memory error.
// Holds memory_setup_lock throughout.
Result<std::string> install_ollama(bool force_reinstall, const InstallEventFn& emit);

// The installation itself; the caller holds memory_setup_lock.
Result<void> download_and_install_ollama(const ReleaseSource& source, const InstallEventFn& emit);

}  // namespace qv::memory_engine
