/*
 * Turns a backend reply into its data or an error sentence. The public functions differ only in
 * where the reply comes from, either run here through run_node_api or passed in by the caller, and
 * in the wording they give read_envelope, which does all the reading. An error from the run itself
 * is returned unchanged, without a prefix.
 */
#include "backend/envelope.hpp"

#include <nlohmann/json.hpp>

#include "backend/runner.hpp"
#include "util/json_reader.hpp"

namespace qv::backend {
namespace {

// Holds views only, so the texts must outlive the read_envelope call.
struct Wording {
    std::string_view parse_prefix;
    std::string_view unknown;
};

constexpr std::string_view kRunnerPrefix = "Parse error: ";
constexpr std::string_view kReplyPrefix = "Failed to parse response: ";
constexpr Wording kAutoOps{"Failed to parse Doru Red response: ", "Unknown Doru Red error"};

Result<nlohmann::json> read_envelope(std::string_view reply, const Wording& words) {
    auto value = json::parse_json(reply);
    if (!value) return err(std::string(words.parse_prefix) + value.error());
    const nlohmann::json& v = *value;
    if (v.is_object()) {
        auto success = v.find("success");
        // The type is tested first because get<bool> throws on other types; 1 and "true" therefore
        // count as failure.
        if (success != v.end() && success->is_boolean() && success->get<bool>()) {
            auto data = v.find("data");
            return data == v.end() ? nlohmann::json(nullptr) : *data;
        }
        auto error = v.find("error");
        // An error text is passed on as it is, even when empty; the fallback sentence serves a
        // missing or non-text error and a reply such as [1] that is no object.
        if (error != v.end() && error->is_string()) return err(error->get<std::string>());
    }
    return err(std::string(words.unknown));
}

}  // namespace

Result<nlohmann::json> parse_api_response(const std::vector<std::string>& args,
                                          std::string_view unknown) {
    QV_TRY_ASSIGN(std::string reply, run_node_api(args));
    return read_envelope(reply, {kRunnerPrefix, unknown});
}

Result<void> parse_api_ack(const std::vector<std::string>& args, std::string_view unknown) {
    QV_TRY_ASSIGN(std::string reply, run_node_api(args));
    // The envelope is still read in full, so a reported failure comes back as an error; only the
    // data is dropped.
    QV_TRY(read_envelope(reply, {kRunnerPrefix, unknown}));
    return {};
}

Result<nlohmann::json> parse_api_reply(std::string_view reply) {
    return read_envelope(reply, {kRunnerPrefix, kUnknownError});
}

Result<nlohmann::json> parse_reply_text(std::string_view reply, std::string_view unknown) {
    return read_envelope(reply, {kReplyPrefix, unknown});
}

Result<nlohmann::json> read_reply_envelope(std::string_view reply, std::string_view parse_prefix,
                                           std::string_view unknown) {
    return read_envelope(reply, {parse_prefix, unknown});
}

Result<nlohmann::json> parse_auto_ops_reply(std::string_view reply) {
    return read_envelope(reply, kAutoOps);
}

}  // namespace qv::backend
