/*
 * Turns an access token into the verified account in two stages. The first checks the token's form
 * and claims locally and records a pending sign-in; the second asks the sign-in service who owns
 * the token and commits only if the answer names the same account. The pending record carries the
 * state counters across the request, so no account lock is held while waiting on the network. A
 * token that fails the local checks clears the current account, whereas a failed request just
 * returns its error.
 */
#include "accounts/team_sync.hpp"

#include <array>
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "platform/env.hpp"
#include "util/base64.hpp"
#include "util/http_client.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxTokenBytes = 8192;
// Seconds: a token may expire at most one day ahead of the local clock.
constexpr uint64_t kMaxTokenLifetime = 86400;
constexpr size_t kMaxReplyBytes = 32768;
constexpr std::chrono::seconds kRequestTimeout{12};

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

// Any white space; bytes that are not UTF-8 count as such too (the router
// only passes valid text, so this is belt and braces).
bool has_white_space(std::string_view s) {
    // Decodes one character per round. For example, the bytes C2 A0 give c = 0x02 from the lead
    // byte, then (0x02 << 6) | 0x20 = 0xA0, a no-break space, so the token is refused.
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b >> 5) == 0x6) {
            c = b & 0x1F;
            len = 2;
        } else if ((b >> 4) == 0xE) {
            c = b & 0x0F;
            len = 3;
        } else if ((b >> 3) == 0x1E) {
            c = b & 0x07;
            len = 4;
        } else
            return true;
        // A sequence cut off by the end of the text stops here, before the loop below could read
        // past it.
        if (i + len > s.size()) return true;
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb >> 6) != 0x2) return true;
            c = (c << 6) | (cb & 0x3F);
        }
        if (is_white_space(c)) return true;
        i += len;
    }
    return false;
}

struct Claims {
    std::string sub;
    uint64_t exp = 0;
};

// The claims returned are only a proposal: they select the account to ask about, and
// verify_team_user needs the service's agreement before anything is committed. Form and claim
// failures share one error, while a clock failure keeps its own.
Result<Claims> check_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenBytes) return sign_in_required_error();
    if (has_white_space(token)) return sign_in_required_error();
    std::array<std::string_view, 3> parts;
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = token.find('.', start);
        std::string_view part =
            token.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Checked before the write, so a fourth part cannot overrun the array: "a.b.c" leaves
        // count at 3, "a.b.c.d" is refused here, and "a.b" ends the loop with 2 and fails below.
        if (count == 3) return sign_in_required_error();
        parts[count++] = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return sign_in_required_error();
    auto payload = util::base64_decode(parts[1], util::Base64Alphabet::UrlSafe, util::Base64Padding::Forbidden);
    if (!payload) return sign_in_required_error();
    // With exceptions switched off, malformed JSON comes back as a discarded value.
    Json claims = Json::parse(*payload, nullptr, false);
    if (claims.is_discarded()) return sign_in_required_error();
    Claims out;
    const Json* exp = claims.is_object() && claims.contains("exp") ? &claims["exp"] : nullptr;
    // Only a non-negative integer passes; a negative, fractional or quoted expiry is refused.
    if (!exp || !exp->is_number_unsigned()) return sign_in_required_error();
    out.exp = exp->get<uint64_t>();
    const Json* sub = claims.is_object() && claims.contains("sub") ? &claims["sub"] : nullptr;
    if (!sub || !sub->is_string() || !is_account_id_text(sub->get_ref<const std::string&>()))
        return sign_in_required_error();
    out.sub = sub->get<std::string>();
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    // Expiry is exclusive and the lifetime limit inclusive. With now = 1000, an exp of 1000 is
    // refused, 1001 to 87400 pass, and 87401 is too far ahead.
    if (out.exp <= now) return sign_in_required_error();
    QV_TRY_ASSIGN(now, account_clock_now());
    if (out.exp > now + kMaxTokenLifetime) return sign_in_required_error();
    return out;
}

struct SignInService {
    std::string user_url;
    std::string publishable_key;
    std::string ca_file;
};

Result<SignInService> sign_in_service() {
    auto origin = platform::get_env("DRAVIK_SIGNIN_ORIGIN");
    auto key = platform::get_env("DRAVIK_SIGNIN_PUBLISHABLE_KEY");
    if (!origin || origin->empty() || !key || key->empty())
        return err(std::string(kSignInNotConfigured));
    auto url = http::parse_url(*origin);
    if (!url || url->scheme != "https" || url->has_credentials || url->path != "/")
        return err(
            "DRAVIK_SIGNIN_ORIGIN must be an https origin such as https://signin.example.com");
    // Trailing slashes are dropped so that the appended path does not start with a double slash.
    std::string base = url->href;
    while (!base.empty() && base.back() == '/') base.pop_back();
    SignInService s{base + "/auth/v1/user", *key,
                    platform::get_env("DRAVIK_SIGNIN_CA_FILE").value_or("")};
    return s;
}

}  // namespace

bool is_account_id_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// A refused token first signs the previous account out, then its own error is returned; an error
// from the reset takes precedence. On success the state has already moved when this returns,
// before any request is made.
Result<PendingSignIn> prepare_team_sign_in(std::string_view access_token) {
    auto claims = check_token(access_token);
    if (!claims) {
        auto reset = reset_verified_account();
        if (!reset) return std::move(reset).take_error();
        return std::move(claims).take_error();
    }
    return begin_team_sign_in(std::move(claims->sub), claims->exp, std::string(access_token));
}

Result<SyncAnswer> verify_team_user(const PendingSignIn& pending) {
    QV_TRY_ASSIGN(auto service, sign_in_service());
    http::ClientOptions options;
    options.total_timeout = kRequestTimeout;
    options.ca_file = service.ca_file;
    auto client = http::Client::create(options);
    if (!client) return sign_in_required_error();

    std::string body;
    bool too_large = false;
    int status = 0;
    auto exchange = client->get(
        service.user_url,
        {"Authorization: Bearer " + pending.access_token, "apikey: " + service.publishable_key,
         "Accept: application/json"},
        [&](const http::ResponseHead& head) {
            // Kept outside the callback because the checks after the exchange need it to tell a
            // refusal from an accepted reply.
            status = head.status;
            return status >= 200 && status <= 299;
        },
        [&](std::string_view piece) {
            // Tested before appending, so body never grows past the limit: with 32000 bytes held,
            // a piece of 1000 is refused.
            if (body.size() + piece.size() > kMaxReplyBytes) {
                too_large = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    // No response head means the service gave no verdict, so this is reported as unavailable and
    // not as a rejected sign-in.
    if (!exchange.head) return err(std::string(kSignInUnavailable));
    if (status < 200 || status > 299) return sign_in_required_error();
    if (too_large || !exchange.completed) return sign_in_required_error();
    Json user = Json::parse(body, nullptr, false);
    if (user.is_discarded() || !user.is_object()) return sign_in_required_error();
    auto id = user.find("id");
    // The match is byte for byte, so an id differing only in letter case is refused. It ties the
    // service's answer to the sub claim the pending sign-in was built from.
    if (id == user.end() || !id->is_string() ||
        id->get_ref<const std::string&>() != pending.account_id)
        return sign_in_required_error();
    return commit_verified_account(pending);
}

Result<Json> workspace_customer_account_sync(std::optional<std::string> access_token) {
    if (!access_token) {
        QV_TRY_ASSIGN(uint64_t epoch, reset_verified_account());
        return Json{{"accountId", nullptr}, {"epoch", epoch}};
    }
    // Runs on the calling thread before the request is queued, so a newer sync raises the attempt
    // counter and an older one still waiting fails at its commit.
    QV_TRY_ASSIGN(auto pending, prepare_team_sign_in(*access_token));
    Result<SyncAnswer> answer = err(std::string(kSyncTaskFailed));
    try {
        // The closure owns the pending sign-in, and get() blocks until the request ends. An
        // exception from the task becomes the task-failed error below.
        answer = runtime::run_blocking([pending = std::move(pending)] {
                     return verify_team_user(pending);
                 }).get();
    } catch (const std::exception&) {
        return err(std::string(kSyncTaskFailed));
    }
    if (!answer) return std::move(answer).take_error();
    Json id = answer->account_id ? Json(*answer->account_id) : Json(nullptr);
    return Json{{"accountId", id}, {"epoch", answer->epoch}};
}

}  // namespace qv::accounts
