/*
 * Brings the speech model onto the disk and lets it take its final name only after its size and
 * SHA-256 have been checked. There are two routes: ensure_speech_model streams the reply straight
 * into a part file, while download_speech_model collects it in memory for store_speech_model to
 * write later. Both end in ModelWriter, which owns the part file and removes it on every way out.
 * A process-wide mutex covers the streamed route and the storing step, but not the download into
 * memory.
 */
#include "voice/model_download.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "settings/store.hpp"
#include "util/file_presence.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "voice/model_paths.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrlKey = "speechModelUrl";
constexpr const char* kShaKey = "speechModelSha256";
constexpr const char* kTooBig = "Speech model download exceeded its size limit";
constexpr const char* kIncomplete = "Speech model download was incomplete";

// One download at a time for the whole process.
std::mutex& download_gate() {
    // Not recursive: ensure_speech_model and store_speech_model both hold it, so neither may call
    // the other.
    static std::mutex gate;
    return gate;
}

// A config that is not an object, a missing key and a value that is not text all give an empty
// string, so callers have one case to test for "not set".
std::string config_text(const nlohmann::json& config, const char* key) {
    if (!config.is_object()) return {};
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

// Changes ASCII letters only, which is enough for hexadecimal digits. The digest is later compared
// as plain text, so a setting typed in capitals must be lowered first.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The part file sits in the model's own folder so that the final rename stays within one
// directory. Process id and nanoseconds keep two processes from writing to the same name, as in
// remote-dictation-4242-1700000000000000000.part.
Result<fs::path> part_path(const fs::path& model) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return err("The system clock is set before 1970");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return model.parent_path() / ("remote-dictation-" + std::to_string(platform::current_pid()) + "-" +
                                  std::to_string(nanos) + ".part");
}

// A model file on its way in: counts, hashes and writes each piece, then
// checks, syncs and renames it into place. The part file goes with it.
class ModelWriter {
  public:
    ModelWriter(fs::path part, std::string sha256) : part_(std::move(part)), want_(std::move(sha256)) {}
    // Closes before removing, since Windows does not delete a file that is still open this way.
    // After a successful rename the part name is gone and the removal finds nothing; its error
    // code is ignored on purpose, as a destructor has no one to report to.
    ~ModelWriter() {
        out_.close();
        std::error_code ec;
        fs::remove(part_, ec);
    }

    Result<void> open() {
        out_.open(part_, std::ios::binary | std::ios::trunc);
        if (!out_) return err("Cannot create " + part_.string());
        return {};
    }

    // False stops the transfer; `error()` then says why.
    bool add(std::string_view piece) {
        total_ += piece.size();
        // Counted before writing, so the piece that crosses the limit never reaches the disk.
        // Exactly 629145600 bytes still pass.
        if (total_ > kModelMaxBytes) return fail(kTooBig);
        out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out_) return fail("Cannot write " + part_.string());
        digest_.update(piece);
        return true;
    }
    const std::string& error() const { return error_; }

    // Call once, after the last piece. The order matters: size, digest, close, sync, and the
    // rename last, so a failure at any step leaves the model's name untouched.
    Result<void> finish(const fs::path& model) {
        // Catches a short reply that came with a good status, such as a web page, before its
        // digest is looked at.
        if (total_ < kModelMinBytes) return err(kIncomplete);
        const std::string got = digest_.hex_digest();
        if (got.empty()) return err("Cannot compute the speech model's SHA-256");
        if (got != want_)
            return err("The downloaded speech model's SHA-256 is " + got + ", not the " + kShaKey +
                       " setting's " + want_);
        out_.flush();
        out_.close();
        // Tested after close, because buffered bytes may be written only then and a full disk
        // would show up here first.
        if (out_.fail()) return err("Cannot write " + part_.string());
        // Synced before the rename: otherwise a power cut could leave the final name pointing at
        // data that never reached the disk.
        QV_TRY(platform::sync_file(part_));
        // A model that appeared meanwhile stays; this copy is dropped.
        if (util::exists_no_follow(model)) return {};
        return platform::rename_synced(part_, model);
    }

  private:
    // Returns false so that add can record the reason and stop the transfer in one statement.
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    fs::path part_;
    std::string want_;
    std::ofstream out_;
    util::Sha256Stream digest_;
    std::uint64_t total_ = 0;
    std::string error_;
};

std::string status_error(int status) {
    return "Speech model download failed: HTTP " + http::status_text(status);
}

}  // namespace

// Read anew at each call, so changed settings count at the next attempt. A config that cannot be
// loaded is treated as an empty one and ends in the "not set up" error.
Result<ModelSource> speech_model_source() {
    auto config = settings::load_config_value();
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& c = config ? *config : empty;
    ModelSource s;
    s.url = config_text(c, kUrlKey);
    if (s.url.empty())
        return err("Speech recognition is not set up on this computer: it has no address to download "
                   "its speech model (ggml-small.en.bin) from");
    s.sha256 = lower(config_text(c, kShaKey));
    if (s.sha256.empty())
        return err("Speech recognition is not set up on this computer: its speech model "
                   "(ggml-small.en.bin) has no SHA-256 to be checked against, and it is never "
                   "downloaded unchecked");
    // Refuses a mistyped digest now, rather than after hundreds of megabytes that could never
    // match it.
    if (!util::is_sha256_hex(s.sha256))
        return err("The SHA-256 of the speech model set on this computer is not 64 hexadecimal digits");
    if (auto ca = platform::get_env("DRAVIK_SPEECH_MODEL_CA_FILE")) s.ca_file = *ca;
    return s;
}

Result<http::Client> speech_model_client(const ModelSource& source, std::chrono::milliseconds total) {
    http::ClientOptions o;
    o.total_timeout = total;
    o.connect_timeout = 30s;
    o.head_timeout = 180s;
    o.idle_timeout = 60s;
    o.ca_file = source.ca_file;
    return http::Client::create(o);
}

Result<fs::path> ensure_speech_model() {
    // Held through the whole download: a second caller waits here, then finds the finished model
    // at the next check instead of fetching it again.
    std::lock_guard gate(download_gate());
    const fs::path model = speech_model_path();
    // Comes before the settings are read, so a computer that already has the model needs neither
    // address nor digest.
    if (util::exists_no_follow(model)) return model;
    QV_TRY_ASSIGN(ModelSource source, speech_model_source());
    QV_TRY_ASSIGN(fs::path part, part_path(model));
    QV_TRY_ASSIGN(http::Client client, speech_model_client(source));

    ModelWriter writer(part, source.sha256);
    int status = 0;
    std::string open_error;
    const http::Exchange ex = client.get(
        source.url,
        [&](const http::ResponseHead& head) {
            status = head.status;
            // Stops before the part file is created, so the body of an error reply is not stored.
            if (status >= 400 && status <= 599) return false;
            if (auto opened = writer.open(); !opened) {
                open_error = opened.error();
                return false;
            }
            return true;
        },
        [&](std::string_view piece) { return writer.add(piece); });
    // The specific reasons come first. When a callback returned false the exchange did not
    // complete either, and testing that first would hide the status, the file error or the size
    // limit behind a general message.
    if (status >= 400 && status <= 599) return err(status_error(status));
    if (!open_error.empty()) return err(open_error);
    if (!writer.error().empty()) return err(writer.error());
    if (!ex.completed) return err("Speech model download failed: " + ex.error);
    QV_TRY(writer.finish(model));
    return model;
}

// Holds the whole model in memory and checks neither its digest nor its minimum size;
// store_speech_model does that when it writes the bytes.
Result<std::string> download_speech_model(http::Client& client, const ModelSource& source, bool* timed_out) {
    std::string body;
    int status = 0;
    const http::Exchange ex = client.get(
        source.url,
        [&](const http::ResponseHead& head) {
            status = head.status;
            return !(status >= 400 && status <= 599);
        },
        [&](std::string_view piece) {
            // The same ceiling as the streamed path: never more than a model holds.
            if (body.size() + piece.size() > kModelMaxBytes) return false;
            body.append(piece);
            return true;
        });
    if (status >= 400 && status <= 599) return err(status_error(status));
    // With error statuses already returned, the piece callback is the one left that can have
    // stopped the transfer, so a stop means the size limit.
    if (ex.stopped) return err(kTooBig);
    // Written only on this path. After an error status or an oversized body the caller's flag
    // keeps its earlier value, so it should be initialised before the call.
    if (timed_out) *timed_out = ex.timed_out;
    if (!ex.completed) return err("Speech model download failed: " + ex.error);
    return body;
}

Result<fs::path> store_speech_model(std::string_view bytes, const ModelSource& source) {
    std::lock_guard gate(download_gate());
    const fs::path model = speech_model_path();
    // If another caller stored a model while these bytes were being fetched, that one is kept and
    // the bytes are dropped unread.
    if (util::exists_no_follow(model)) return model;
    QV_TRY_ASSIGN(fs::path part, part_path(model));
    ModelWriter writer(part, source.sha256);
    QV_TRY(writer.open());
    if (!writer.add(bytes)) return err(writer.error());
    QV_TRY(writer.finish(model));
    return model;
}

}  // namespace qv::voice
