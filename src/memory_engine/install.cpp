/*
 * Turns the release settings into a download source, then fetches, verifies, unpacks, tries out
 * and swaps in a managed engine. install_ollama decides under the setup lock whether there is
 * anything to do and passes the source on to download_and_install_ollama. From there the work
 * stays in a staging folder until publish renames it, so a failure before that leaves the
 * installed copy as it was. The order carries the guarantees: the digest is compared before
 * unpacking, the trial run precedes the marker, and the marker precedes the swap.
 */
#include "memory_engine/install.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "memory_engine/engine.hpp"
#include "memory_engine/engine_archive.hpp"
#include "memory_engine/install_rules.hpp"
#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "platform/tree_files.hpp"
#include "settings/store.hpp"
#include "util/base64.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace qv::memory_engine {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUrlKey = "ollamaReleaseUrl";
constexpr const char* kAssetKey = "ollamaReleaseAsset";
constexpr const char* kShaKey = "ollamaReleaseSha256";
constexpr const char* kDefaultReleaseUrl =
    "https://github.com/ollama/ollama/releases/latest/download";
constexpr const char* kDefaultAsset = "ollama-linux-amd64.tgz";
constexpr const char* kMarker = ".dravik-install-complete";
// Progress events go out at most once per this many bytes, and once at the end.
constexpr std::uint64_t kProgressStep = 1024 * 1024;

Error write_failure(const std::error_code& ec, std::string_view code, std::string_view message) {
    return err(install_write_failure(ec, code, message));
}

// Does nothing when no receiver was given, so callers need not check `emit` themselves.
void send(const InstallEventFn& emit, std::string_view event, const json& payload) {
    if (!emit) return;
    try {
        emit(event, payload);
    } catch (...) {
        // A page that misses an event does not stop the installation.
    }
}

// Gives an empty text for a missing key, a value of another type or a blank one, so callers treat
// all of these as "not set".
std::string setting_text(const json& config, const char* key) {
    if (!config.is_object()) return {};
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The name becomes the last part of the download URL. Allowing only these ASCII characters keeps
// out slashes, "?", "#" and "%", which would change which address is meant.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool exists_here(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and gets cleared or moved like anything else in the way.
    return fs::exists(fs::symlink_status(p, ec));
}

// Removes the staging folder when the run ends, whichever way it ends.
class StagingFolder {
  public:
    // Takes over a folder that already exists. Copying is disabled because each copy would delete
    // the same folder.
    explicit StagingFolder(fs::path dir) : dir_(std::move(dir)) {}
    ~StagingFolder() { remove(); }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return dir_; }
    // May be called more than once. After a successful publish the folder has been renamed, so
    // nothing is found under the old name and the destructor leaves the new engine alone.
    void remove() {
        std::error_code ec;
        if (exists_here(dir_)) fs::remove_all(dir_, ec);
    }

  private:
    fs::path dir_;
};

// The archive on its way to the disk: written, hashed and counted piece by
// piece, so it is never held in memory.
class ArchiveDownload {
  public:
    ArchiveDownload(fs::path file, const InstallEventFn& emit)
        : file_(std::move(file)), emit_(emit) {}

    // Runs one GET whose head handler opens the file and whose body handler fills it. The handlers
    // can only answer true or false, so they leave the reason for stopping in `status` or
    // `failure_`, and the checks after the exchange turn it into an error.
    Result<void> fetch(http::Client& client, const std::string& url) {
        int status = 0;
        const http::Exchange ex = client.get(
            url,
            [&](const http::ResponseHead& head) {
                status = head.status;
                if (status < 200 || status > 299) return false;
                declared_ = head.content_length;
                std::error_code why;
                auto out = platform::WriteFile::open(file_, &why);
                if (!out) {
                    failure_ = write_failure(why, "write_failed", msg::kDownloadCreate);
                    return false;
                }
                out_.emplace(std::move(*out));
                // A first event with 0 bytes tells the page the total before any data arrives.
                report();
                return true;
            },
            [&](std::string_view piece) {
                if (!out_->write(piece)) {
                    failure_ = write_failure(out_->error(), "download_interrupted",
                                             msg::kDownloadInterrupted);
                    return false;
                }
                // Hash and count take a piece only after the file accepted it, so both describe
                // what was written.
                digest_.update(piece);
                written_ += piece.size();
                // With pieces of 300000 bytes the fourth brings the count to 1200000, past the
                // step of 1048576, and an event goes out; the next step is measured from 1200000.
                if (written_ - reported_ >= kProgressStep) report();
                return true;
            });
        if (!ex.head) return install_error("download_failed", msg::kDownloadFailed);
        // A handler that stops the exchange also leaves it incomplete, so the status and
        // `failure_` are looked at before `completed`. A 404 is thus reported as a status and not
        // as an interrupted download.
        if (status < 200 || status > 299)
            return install_error("download_status", msg::download_status(status));
        if (failure_) return std::move(*failure_);
        if (!ex.completed) return install_error("download_interrupted", msg::kDownloadInterrupted);
        if (!out_->sync()) return write_failure(out_->error(), "write_failed", msg::kDownloadFlush);
        // Without a declared length any non-zero count passes here and the digest has to catch a
        // short file. With 1000 declared, 999 written is an error.
        if (written_ == 0 || (declared_ && *declared_ != written_))
            return install_error("download_incomplete", msg::kDownloadIncomplete);
        if (!out_->close())
            return write_failure(out_->error(), "write_failed", msg::kDownloadFlush);
        // Sends the closing event unless the last piece has just triggered one with the same
        // count.
        if (written_ != reported_) report();
        return {};
    }

    // Ends the digest.
    std::string sha256() { return digest_.hex_digest(); }

  private:
    void report() {
        reported_ = written_;
        send(
            emit_, kInstallDownloadEvent,
            json{{"completed", written_}, {"total", declared_ ? json(*declared_) : json(nullptr)}});
    }

    fs::path file_;
    // A reference, so the caller's function must outlive this object.
    const InstallEventFn& emit_;
    std::optional<platform::WriteFile> out_;
    // Set by a handler that stops the exchange because of the file; fetch returns it afterwards.
    std::optional<Error> failure_;
    util::Sha256Stream digest_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t written_ = 0;
    std::uint64_t reported_ = 0;
};

// The unpacked engine program: `ollama` at the top, or the release's
// `bin/ollama`, which then gets a top-level link of our own so the engine
// lookup finds it where it looks.
std::optional<fs::path> staged_program(const fs::path& staging) {
    std::error_code ec;
    const fs::path top = staging / kExecutable;
    if (fs::is_regular_file(fs::symlink_status(top, ec))) return top;
    // Something other than a regular file holds the top-level name, so the link could not be made
    // there.
    if (exists_here(top)) return std::nullopt;
    const fs::path in_bin = staging / "bin" / kExecutable;
    if (!fs::is_regular_file(fs::symlink_status(in_bin, ec))) return std::nullopt;
    // The link's target is relative, "bin/ollama", so it still resolves after the staging folder
    // has been renamed to `current`.
    fs::create_symlink(fs::path("bin") / kExecutable, top, ec);
    if (ec) return std::nullopt;
    return in_bin;
}

// The engine lookup accepts the managed copy only with this file beside it, so it must be written
// after the trial run has succeeded.
Result<void> write_marker(const fs::path& staging) {
    auto out = platform::WriteFile::open(staging / kMarker);
    if (!out || !out->write("1") || !out->close())
        return install_error("write_failed", msg::kMarkerWrite);
    return {};
}

// Moves the staged engine in as `current`, keeping the one it replaces as
// `previous`.
Result<void> publish(const fs::path& home, const fs::path& staging) {
    const fs::path current = home / "current";
    const fs::path previous = home / "previous";
    std::error_code ec;
    // The old `previous` has to go first, since a folder cannot be renamed onto one that is not
    // empty.
    if (exists_here(previous)) {
        fs::remove_all(previous, ec);
        if (ec) return install_error("cleanup_failed", msg::kPreviousClear);
    }
    if (exists_here(current)) {
        fs::rename(current, previous, ec);
        if (ec) return install_error("engine_in_use", msg::kEngineInUse);
    }
    fs::rename(staging, current, ec);
    if (ec) {
        std::error_code ignored;
        // The new engine did not get in, so the old one is moved back. The result is ignored
        // because the caller gets `publish_failed` either way.
        if (exists_here(previous)) fs::rename(previous, current, ignored);
        return install_error("publish_failed", msg::kPublishFailed);
    }
    return {};
}

}  // namespace

Result<ReleaseSource> ollama_release_source() {
    auto config = settings::load_config_value();
    // An unreadable configuration counts as an empty one: the address and asset fall back to their
    // defaults, but the digest has none, so the answer is then `digest_missing`.
    const json c = config ? *config : json::object();
    ReleaseSource s;
    std::string base = setting_text(c, kUrlKey);
    if (base.empty()) base = kDefaultReleaseUrl;
    s.asset = setting_text(c, kAssetKey);
    if (s.asset.empty()) s.asset = kDefaultAsset;
    if (!is_plain_file_name(s.asset)) return install_error("release_setting", msg::kReleaseAsset);
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = http::parse_url(base + "/" + s.asset);
    if (!url || url->scheme != "https" || url->has_credentials)
        return install_error("release_setting", msg::kReleaseUrl);
    s.url = url->href;
    s.sha256 = setting_text(c, kShaKey);
    // The digest is later compared as text with the computed one, so "AB12" must become "ab12"
    // first.
    for (char& ch : s.sha256)
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (s.sha256.empty()) return install_error("digest_missing", msg::kDigestMissing);
    if (!util::is_sha256_hex(s.sha256))
        return install_error("digest_missing", msg::kDigestMalformed);
    if (auto ca = platform::get_env("DRAVIK_OLLAMA_RELEASE_CA_FILE"); ca && !ca->empty())
        s.ca_file = *ca;
    return s;
}

Result<void> download_and_install_ollama(const ReleaseSource& source, const InstallEventFn& emit) {
    QV_TRY_ASSIGN(fs::path home, ollama_home_dir());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return install_error("directory_denied", msg::kInstallFolder);

    // The staging folder lies inside `home`, next to `current`, which lets publish swap it in by
    // renaming instead of copying.
    const fs::path staging_dir = home / ("install-" + std::to_string(platform::current_pid()));
    // A folder of this name can only be left from an earlier run, since the caller holds the setup
    // lock; its files must not mix with the new ones.
    if (exists_here(staging_dir)) {
        fs::remove_all(staging_dir, ec);
        if (ec) return install_error("cleanup_failed", msg::kStagingClear);
    }
    // create_directory answers false without an error when the folder already exists, so both
    // results are checked.
    if (!fs::create_directory(staging_dir, ec) || ec)
        return install_error("directory_denied", msg::kStagingCreate);
    // Created only once the folder is ours, so the returns above delete nothing.
    StagingFolder staging(staging_dir);

    http::ClientOptions o;
    o.connect_timeout = 20s;
    o.total_timeout = 3600s;
    o.max_redirects = 10;
    o.ca_file = source.ca_file;
    auto client = http::Client::create(o);
    if (!client) return install_error("http_client", msg::kDownloadClient);

    // The download keeps the archive's own kind in its name; libarchive
    // reads it by its content either way.
    const std::string download_name =
        source.asset.size() > 4 && source.asset.ends_with(".zip") ? "download.zip" : "download.tar";
    const fs::path archive = staging_dir / download_name;
    ArchiveDownload download(archive, emit);
    QV_TRY(download.fetch(*client, source.url));
    if (download.sha256() != source.sha256) {
        staging.remove();
        return install_error("digest_mismatch", msg::kDigestMismatch);
    }

    QV_TRY(unpack_engine_archive(archive, staging_dir, download_name));
    // Keeps the archive out of the folder that is about to be published.
    fs::remove(archive, ec);

    auto program = staged_program(staging_dir);
    if (!program) return install_error("binary_invalid", msg::kBinaryInvalid);
    // A zip made on Windows carries no execute bit; the digest already vouches
    // for the file.
    fs::permissions(*program, fs::perms::owner_exec, fs::perm_options::add, ec);
    // Runs the program through its top-level name, which also tests the link made by
    // staged_program.
    if (!ollama_binary_runs(staging_dir / kExecutable))
        return install_error("binary_invalid", msg::kBinaryInvalid);
    QV_TRY(write_marker(staging_dir));
    return publish(home, staging_dir);
}

Result<std::string> install_ollama(bool force_reinstall, const InstallEventFn& emit) {
    return memory_setup_lock().run<std::string>(
        "install", msg::kSetupLockStart, [&]() -> Result<std::string> {
            // Both checks run inside the lock, so a call that comes after another installation
            // sees its result. Without force, a running server or a working executable is enough
            // to stop; with force, a found but stopped engine is replaced, while a running one is
            // refused.
            const bool running = probe_ollama_api().ok();
            const bool found = find_ollama_executable().has_value();
            if (!force_reinstall && (running || found)) return std::string("already_installed");
            if (force_reinstall && running)
                return install_error("engine_in_use", msg::kReinstallRunning);
            QV_TRY_ASSIGN(ReleaseSource source, ollama_release_source());
            send(emit, kInstallProgressEvent,
                 json{{"message", msg::kInstallDownloading}, {"status", "downloading"}});
            QV_TRY(download_and_install_ollama(source, emit));
            send(emit, kInstallProgressEvent,
                 json{{"message", msg::kInstallDone}, {"status", "installed"}});
            return std::string("installed");
        });
}

}  // namespace qv::memory_engine
