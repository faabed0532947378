/*
 * Keeps the wallet list and the per-wallet limits on disk and decides whether an order may go
 * ahead. check_order takes one merged set of limits from get_trading_limits and passes it to
 * check_order_against, which stops at the first test that fails. Reading limits never reports an
 * error: whatever cannot be read turns into defaults, and those have trading switched off. Saving
 * is stricter, refusing to overwrite a limits file it cannot understand. Both save functions hold
 * the settings file lock while they write.
 */
#include "trading/wallets.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/store.hpp"
#include "util/json_reader.hpp"
#include "util/unicode.hpp"

namespace qv::trading {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLimitsFile = "trading-limits.json";
// Used both in the default document and as the fallback in check_order_against, so limits passed
// in without a numeric maximum are still capped.
constexpr double kDefaultMaxTradeUsd = 100.0;

// The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would throw
// on it.
std::string pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<void> make_parent(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The error code is tested rather than the return value, which is also false when the
    // directory already exists.
    if (ec) return err(ec.message());
    return {};
}

// The JSON library keeps integers and floating-point numbers as different types. A stored 50 is an
// integer while the default 100.0 is not, so comparing types directly would discard the user's 50
// and put 100 in its place.
bool same_type(const Json& stored, const Json& wanted) {
    if (wanted.is_number()) return stored.is_number();
    return stored.type() == wanted.type();
}

// Whether a number that a double cannot hold is too large for one (or too
// small, so it rounds to zero): by the place of its first significant digit.
bool beyond_largest(std::string_view number) {
    if (!number.empty() && (number.front() == '-' || number.front() == '+'))
        number.remove_prefix(1);
    const auto e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view x = number.substr(e + 1);
        const bool negative = !x.empty() && x.front() == '-';
        if (!x.empty() && (x.front() == '+' || x.front() == '-')) x.remove_prefix(1);
        auto [end, ec] = std::from_chars(x.data(), x.data() + x.size(), exponent);
        // On overflow from_chars leaves the exponent at 0, which would make
        // 1e-99999999999999999999 look too large instead of too small.
        if (ec != std::errc()) exponent = 100000;  // out of range: only its sign matters
        if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = number.substr(0, e);
    const auto point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    long long order = 0;  // of the first significant digit
    if (!whole.empty()) {
        // Leading zeros are already gone: "00123" has become "123", order 2.
        order = static_cast<long long>(whole.size()) - 1;
    } else if (point != std::string_view::npos) {
        // For "0.001" the point is at 1 and the first nonzero digit at 4, giving order -3.
        const auto first = mantissa.find_first_not_of('0', point + 1);
        order = -static_cast<long long>(first == std::string_view::npos ? 1 : first - point);
    }
    // 1e400 gives 0 + 400, too large; 1e-400 gives -400, too small; 0.001e400 gives 397. Zero is
    // enough as the dividing line because the caller only asks about numbers outside a double's
    // range, which are never near 1.
    return order + exponent >= 0;
}

// The standard textual form of a number, the whole text and nothing else.
std::optional<double> parse_size(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes no plus sign; one is allowed before the number itself.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+')
        digits.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                     std::chars_format::general);
    // Checked before the error code, so "1e999x" is malformed rather than infinite. Empty text
    // passes this test, since nothing was consumed and nothing remains, and is refused by the last
    // error check.
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double: an infinite size, or one that rounds to zero.
        if (!beyond_largest(digits)) return 0.0;
        // The infinity is meant for the caller, whose finite test answers with its own message.
        // The texts "inf" and "nan" parse normally and end at the same test.
        return digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// An amount as it is, in the shortest decimal form that reads back the same:
// 100.004 stays 100.004 and a limit of 100 reads 100.
std::string amount_text(double value) {
    // In fixed form the largest double takes 309 digits and the smallest about 326 characters, so
    // the buffer has room for both.
    char buf[1200];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

}  // namespace

Result<fs::path> trading_limits_path() {
    QV_TRY_ASSIGN(auto dir, settings::data_dir());
    return dir / kLimitsFile;
}

Result<Json> read_wallets_file() {
    QV_TRY_ASSIGN(auto path, settings::wallets_path());
    auto text = settings::read_utf8_file(path);
    if (!text) return err("Failed to read wallets: " + text.error());
    // A successful read holding no text means there is no file. A damaged file is reported as an
    // error instead, so it is not mistaken for an empty list.
    if (!*text) return Json::array();
    auto value = json::parse_json(**text);
    if (!value) return err("Failed to parse wallets: " + value.error());
    return std::move(value).value();
}

Result<std::string> save_wallets(const Json& wallets) {
    QV_TRY_ASSIGN(auto path, settings::wallets_path());
    if (auto made = make_parent(path); !made) return err("Failed to create .dravik dir: " + made.error());
    // Serialized before the lock is taken, so a failure here leaves the stored file untouched.
    std::string text;
    try {
        text = pretty(wallets);
    } catch (const std::exception& e) {
        return err(std::string("Failed to serialize wallets: ") + e.what());
    }
    settings::SettingsFileLock lock(path);
    if (auto w = settings::write_file_atomically(path, text); !w)
        return err("Failed to write wallets: " + w.error());
    return std::string("Wallets saved");
}

// Valid JSON of another type is returned as it stands, which is why get_trading_limits tests for
// an object itself.
Json read_trading_limits_file() {
    auto path = trading_limits_path();
    if (!path) return Json::object();
    auto text = settings::read_utf8_file(*path);
    if (!text || !*text) return Json::object();
    auto value = json::parse_json(**text);
    if (!value) return Json::object();
    return std::move(value).value();
}

// These members are also the list get_trading_limits repairs: one added here is filled in for
// wallets saved earlier.
Json default_trading_limits() {
    return Json{{"allowedAssets", "BTC-USD,ETH-USD,SOL-USD"},
                {"maxTradeSizeUsd", kDefaultMaxTradeUsd},
                {"requireConfirmation", true},
                {"tradingEnabled", false}};
}

Json get_trading_limits(std::string_view wallet_id) {
    Json defaults = default_trading_limits();
    Json file = read_trading_limits_file();
    if (!file.is_object()) return defaults;
    auto it = file.find(std::string(wallet_id));
    if (it == file.end() || !it->is_object()) return defaults;
    // Starting from the stored entry keeps members the defaults do not know. With
    // {"maxTradeSizeUsd":"500","tradingEnabled":true} stored, the switch stays on, the text "500"
    // is replaced by 100, and the other two members come from the defaults.
    Json merged = *it;
    for (const auto& [key, value] : defaults.items()) {
        auto member = merged.find(key);
        if (member == merged.end() || !same_type(*member, value)) merged[key] = value;
    }
    return merged;
}

Result<void> save_trading_limits(std::string_view wallet_id, const Json& limits) {
    QV_TRY_ASSIGN(auto path, trading_limits_path());
    QV_TRY(make_parent(path));
    // Held from the read to the write. Otherwise two saves for different wallets could both start
    // from the same document, and the later write would drop the earlier one's entry.
    settings::SettingsFileLock lock(path);
    auto text = settings::read_utf8_file(path);
    if (!text) return err(text.error());
    Json content = Json::object();
    if (*text && !unicode::trim_white_space(**text).empty()) {
        // What cannot be kept is never replaced by a document holding only this wallet.
        auto value = json::parse_json(**text);
        if (!value || !value->is_object()) return err(std::string(kNotAnObjectText));
        content = std::move(value).value();
    }
    // Stored without checking its members; wrong types are corrected on reading.
    content[std::string(wallet_id)] = limits;
    std::string out;
    try {
        out = pretty(content);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    return settings::write_file_atomically(path, out);
}

Result<void> check_order_against(const Json& limits, std::string_view wallet_id,
                                 std::string_view product_id, std::string_view quote_size) {
    // Only the JSON value true opens trading; a missing switch, 1 or "true" counts as off.
    auto enabled = limits.find("tradingEnabled");
    if (enabled == limits.end() || *enabled != true)
        return err(fmt::format("Trading is disabled for wallet '{}'. Enable it in Settings → Trading.",
                               wallet_id));

    double max = kDefaultMaxTradeUsd;
    if (auto m = limits.find("maxTradeSizeUsd"); m != limits.end() && m->is_number())
        max = m->get<double>();
    auto size = parse_size(quote_size);
    if (!size) return err(std::string(kQuoteSizeText));
    if (!std::isfinite(*size))
        return err(fmt::format("quoteSize \"{}\" is not a finite number", quote_size));
    // Also refuses sizes that rounded to zero, such as 1e-400.
    if (!(*size > 0)) return err(std::string(kQuoteSizeText));
    // A size equal to the limit passes: with a limit of 100, 100 is accepted and 100.004 refused.
    if (*size > max)
        return err(fmt::format(
            "Order size ${} exceeds the configured limit of ${} for this wallet. Adjust in "
            "Settings → Trading.",
            amount_text(*size), amount_text(max)));

    std::string allowed;
    if (auto a = limits.find("allowedAssets"); a != limits.end() && a->is_string())
        allowed = a->get<std::string>();
    std::string_view trimmed = unicode::trim_white_space(allowed);
    // The pieces are views into allowed, which must stay alive and unchanged until the comparison
    // is done.
    std::vector<std::string_view> pieces;
    std::string_view rest = trimmed;
    while (true) {
        auto comma = rest.find(',');
        auto piece = unicode::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) pieces.push_back(piece);
        // Must come before the prefix is removed: npos + 1 wraps to 0, so the loop would read the
        // last piece forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // An empty list allows nothing: a cleared field must not open every product.
    if (pieces.empty())
        return err(fmt::format("No assets are allowed for wallet '{}'. Update in Settings → Trading.",
                               wallet_id));
    // An exact, case-sensitive match: "btc-usd" does not match "BTC-USD".
    for (auto piece : pieces)
        if (piece == product_id) return {};
    return err(fmt::format(
        "Asset '{}' is not in the allowed list ({}) for this wallet. Update in Settings → Trading.",
        product_id, trimmed));
}

Result<void> check_order(std::string_view wallet_id, std::string_view product_id,
                         std::string_view quote_size) {
    return check_order_against(get_trading_limits(wallet_id), wallet_id, product_id, quote_size);
}

}  // namespace qv::trading
