/*
 * Sends the support desk's operations to the backend and checks speech text and dictation clips
 * before voice work. Each backend function builds its arguments with call(), runs them and passes
 * the reply through one_document(), which lets through JSON text or an error. The two checks start
 * no backend run and leave it to the caller to stop on an error. Nothing is kept between calls.
 */
#include "support_desk/support_desk.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/node_helper.hpp"
#include "backend/runner.hpp"
#include "util/unicode.hpp"
#include "voice/dictation.hpp"

namespace qv::support_desk {
namespace {

// JSON's own white space, the only kind a document may have around it.
std::string_view trim_json_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // For " {}\n" first is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The reply must be exactly one JSON document; the reader's own description
// is dropped for the command's sentence.
Result<std::string> one_document(Result<std::string> reply, const char* unreadable) {
    if (!reply) return reply;
    const std::string_view text = trim_json_space(*reply);
    // Only validates, so the page gets the backend's own key order and number spelling; a blank
    // reply fails here too.
    if (!nlohmann::json::accept(text)) return err(unreadable);
    return std::string(text);
}

// The text keeps its place even when empty, so the version is the third argument in each call.
std::vector<std::string> call(std::string_view operation, const std::string& text) {
    return {std::string(operation), text, std::string(kAppVersion)};
}

}  // namespace

Result<std::string> ask_support_desk(const std::string& question_json) {
    return one_document(backend::run_node_api(call("support-desk-ask", question_json)),
                        "Could not read the support answer");
}

Result<std::string> read_support_desk_history() {
    return one_document(backend::run_node_helper(call("support-desk-history", "")),
                        "Could not read Support Desk history");
}

Result<std::string> send_support_feedback(const std::string& feedback_json) {
    return one_document(backend::run_node_helper(call("support-desk-feedback", feedback_json)),
                        "Could not save support feedback");
}

Result<std::string> read_support_desk_insights() {
    return one_document(backend::run_node_helper(call("support-desk-insights", "")),
                        "Could not read support insights");
}

Result<void> check_speech_text(std::string_view text) {
    if (unicode::trim_white_space(text).empty()) return err("Support voice opening is too long");
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        (void)unicode::next_code_point(text, i);
        // Counts code points, not bytes: the 1,000th passes, the 1,001st ends the walk at once.
        if (++chars > kSpeechMaxChars) return err("Support voice opening is too long");
    }
    return {};
}

Result<std::string> decode_dictation_clip(std::string_view pcm_base64) {
    // Tested before decoding, so an oversized clip costs no decoding work.
    if (pcm_base64.size() > voice::kDictationMaxBase64) return err("Record no more than twenty seconds");
    auto pcm = voice::decode_base64_strict(pcm_base64);
    if (!pcm) return err("Invalid dictation audio");
    if (pcm->size() % 2 != 0 || pcm->size() < voice::kDictationMinBytes ||
        pcm->size() > voice::kDictationMaxBytes)
        return err("Record between 0.1 and twenty seconds");
    return std::move(*pcm);
}

}  // namespace qv::support_desk
