/*
 * Has the local server download a model and turns its stream of JSON lines into progress events
 * and one final answer. Body pieces are gathered into lines, and each line is checked for an
 * error, noted if it reports success, and passed on to the progress callback. The callbacks can
 * only stop the stream, so they leave the reason in local variables that are examined after the
 * request returns. A "success" line alone is not enough: the model must also be listed as
 * installed.
 */
#include "memory_engine/model_pull.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "util/json_utf8.hpp"

namespace qv::memory_engine {

using nlohmann::json;
namespace qvjson = ::qv::json;

namespace {

struct ErrorClass {
    // Phrases must be in lower case, as they are searched in lowered text. An empty string fills
    // an unused slot and has to be skipped, because find locates it in any text.
    std::array<std::string_view, 3> phrases;
    std::string_view code;
    std::string_view message;
};

// Checked in this order: the first group with a phrase found decides.
constexpr std::array<ErrorClass, 3> kErrorClasses{{
    {{"no space left", "not enough space", "disk full"}, "disk_full", msg::kPullDiskFull},
    {{"permission denied", "access is denied", ""}, "permission_denied", msg::kPullPermission},
    {{"requires a newer version", "412", "precondition failed"},
     "engine_outdated",
     msg::kPullOutdated},
}};

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string model_error(std::string_view code, std::string_view message) {
    return memory_error_text("model", code, message);
}

}  // namespace

std::string classify_pull_error(std::string_view server_text) {
    const std::string lower = ascii_lower(server_text);
    // "Error: No space left on device" is lowered and matches the first group, giving `disk_full`.
    // A text with both "permission denied" and "412" gives `permission_denied`, as that group
    // comes earlier.
    for (const auto& group : kErrorClasses)
        for (std::string_view phrase : group.phrases)
            if (!phrase.empty() && lower.find(phrase) != std::string::npos)
                return model_error(group.code, group.message);
    return model_error("download_failed", msg::kPullServerFailed);
}

// A line {"status":"pulling manifest"} gives status "pulling", message "pulling manifest", and
// null for completed and total. Absent numbers stay null rather than 0, so unknown differs from
// none yet.
json pull_progress_payload(const std::string& model_id, const json& line) {
    // Points into `line` and is used only while that is alive.
    const json* status = nullptr;
    json completed = nullptr;
    json total = nullptr;
    if (line.is_object()) {
        if (auto it = line.find("status"); it != line.end() && it->is_string()) status = &*it;
        if (auto it = line.find("completed"); it != line.end()) completed = *it;
        if (auto it = line.find("total"); it != line.end()) total = *it;
    }
    const bool success = status && status->get_ref<const std::string&>() == "success";
    return json{{"status", success ? "complete" : "pulling"},
                {"model", model_id},
                {"message", status ? *status : json("downloading")},
                {"completed", std::move(completed)},
                {"total", std::move(total)}};
}

Result<std::string> pull_ollama_model(const std::string& model_id, const PullProgressFn& progress) {
    QV_TRY_ASSIGN(auto client, memory_http_client(3600));

    bool saw_success = false;
    bool not_utf8 = false;
    std::string failure;  // the memory error of the first failing line
    std::string line;     // the line being gathered; never more than one is held

    // False ends the stream: the line failed.
    auto take_line = [&](std::string_view text) {
        // Accepts lines ended by CR LF, whose CR is still there after the split at LF.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!qvjson::is_valid_utf8(text)) {
            not_utf8 = true;
            return false;
        }
        json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            failure = model_error("invalid_response", msg::kPullInvalidLine);
            return false;
        }
        if (value.is_object()) {
            // Checked before progress is reported, so a failing line reaches the caller as the
            // result and not as an event.
            if (auto it = value.find("error"); it != value.end() && it->is_string()) {
                failure = classify_pull_error(it->get_ref<const std::string&>());
                return false;
            }
            if (auto it = value.find("status");
                it != value.end() && it->is_string() && *it == "success")
                saw_success = true;
        }
        if (progress) {
            try {
                progress(pull_progress_payload(model_id, value));
            } catch (...) {
                // The page missing one event does not stop the download.
            }
        }
        return true;
    };

    int status = 0;
    auto on_head = [&](const http::ResponseHead& head) {
        // Kept outside the callback so that the status can be judged after the request has
        // returned.
        status = head.status;
        return status >= 200 && status <= 299;
    };
    auto on_body = [&](std::string_view piece) {
        // Pieces need not end where lines do. {"status":"suc in one piece and cess"} with a line
        // feed in the next make one line; a piece with several line feeds gives several.
        while (!piece.empty()) {
            const auto lf = piece.find('\n');
            if (lf == std::string_view::npos) {
                line.append(piece);
                break;
            }
            line.append(piece.substr(0, lf));
            piece.remove_prefix(lf + 1);
            // Leaves `line` uncleared on failure, which does no harm: the checks after the request
            // return before they would look at it again.
            if (!take_line(line)) return false;
            line.clear();
        }
        return true;
    };
    const json request{{"model", model_id}, {"stream", true}};
    http::Exchange ex = client.post(ollama_url("/api/pull"), {"Content-Type: application/json"},
                                    request.dump(), on_head, on_body);

    if (!ex.head) return memory_error("model", "download_failed", msg::kPullRequestFailed);
    if (status < 200 || status > 299)
        return memory_error("model", status == 412 ? "engine_outdated" : "download_status",
                            msg::pull_status(status));
    // Comes before the test for a completed exchange, because a line that failed has stopped the
    // stream itself and "interrupted" would hide the real reason.
    if (!failure.empty()) return err(std::move(failure));
    if (not_utf8 || !ex.completed)
        return memory_error("model", "download_interrupted", msg::kPullInterrupted);
    // The last line may lack its line feed and is then still waiting here; it could be the
    // "success" line.
    if (!line.empty()) {
        if (!take_line(line)) {
            if (!failure.empty()) return err(std::move(failure));
            return memory_error("model", "download_interrupted", msg::kPullInterrupted);
        }
    }
    if (!saw_success) return memory_error("model", "download_incomplete", msg::kPullIncomplete);
    // Asks the server itself for the model; if that question fails, its error is passed on.
    QV_TRY_ASSIGN(bool listed, is_model_installed(model_id));
    if (!listed) return memory_error("model", "download_incomplete", msg::kPullIncomplete);
    return std::string("complete");
}

}  // namespace qv::memory_engine
