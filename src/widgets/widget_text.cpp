/*
 * Small helpers for text, JSON and User-Agent strings that the widgets build on. Text is measured
 * and cut by code point, so a multi-byte character is never split, and the number readers return
 * none instead of a rounded or wrapped value.
 */
#include "widgets/widget_text.hpp"

#include "platform/env.hpp"
#include "util/unicode.hpp"

namespace qv::widgets {

std::string trim_text(std::string_view s) { return std::string(unicode::trim_white_space(s)); }

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // next_code_point moves i past one code point, so n counts characters, not bytes: "é" is two
    // bytes but adds one.
    for (std::size_t i = 0; i < s.size(); ++n) unicode::next_code_point(s, i);
    return n;
}

std::string first_scalars(std::string_view s, std::size_t n) {
    // Ends as a byte offset on a code point boundary; an n beyond the text's length returns the
    // whole text.
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) unicode::next_code_point(s, i);
    return std::string(s.substr(0, i));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = UINT64_MAX;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 the digit 5
        // still fits and gives 2^64 - 1; for 6 the limit drops to 1844674407370955160 and the
        // value is refused.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer leads into the caller's object and is valid only while that object lives
    // unchanged. A member holding JSON null is found, not reported as absent.
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json* m = json_member(object, key);
    if (!m || !m->is_number_unsigned()) return std::nullopt;
    return m->get<std::uint64_t>();
}

namespace {
std::string site_user_agent(std::string_view product) {
    std::string ua(product);
    ua += " (";
    ua += platform::get_env("DRAVIK_PRODUCT_SITE").value_or("");
    ua += ", 1.0)";
    return ua;
}
}  // namespace

std::string product_user_agent() { return site_user_agent("Quorvel"); }
std::string product_channels_user_agent() { return site_user_agent("Quorvel-Zera"); }

const json::Record<FollowerCountResult>& FollowerCountResult::json_record() {
    // Built on the first call and shared by later ones.
    static const json::Record<FollowerCountResult> r(
        "FollowerCountResult",
        {
            json::field<&FollowerCountResult::followers>("followers"),
            json::field<&FollowerCountResult::source>("source"),
            json::field<&FollowerCountResult::subscribers>("subscribers", json::Presence::Auto,
                                                           json::Emit::UnlessAbsent),
        });
    return r;
}

}  // namespace qv::widgets
