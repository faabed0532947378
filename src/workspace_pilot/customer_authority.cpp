/*
 * Obtains an identity proof from the customer authority for one invitation on this device.
 * prove_customer_identity keeps a pending record as a protected credential, posts its attemptId
 * with the invitation and device ids, and hands the reply to check_authority_identity_answer,
 * which matches the binding and token payload against what was asked. The account found must then
 * pass the verified-account check and match the one the record already names, if any. The record
 * is saved before the request and again after success, so a repeated call can continue the same
 * attempt.
 */
#include "workspace_pilot/customer_authority.hpp"

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/env.hpp"
#include "util/base64.hpp"
#include "util/json_equal.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

#ifndef QV_CUSTOMER_AUTHORITY_ORIGIN
#define QV_CUSTOMER_AUTHORITY_ORIGIN ""
#endif

namespace qv::workspace_pilot {
namespace {

using json::member;

constexpr const char* kBindingRefused =
    "Authority returned a different or unavailable customer binding";
constexpr const char* kInvalidProof = "Invalid authority identity proof";
constexpr const char* kOtherInvitation =
    "Authority identity belongs to another invitation or device";
constexpr const char* kRequestFailed =
    "Customer authority identity verification failed; retry after checking your sign-in";

// nlohmann reads 1.0 as a float, so it fails here, as does the string "1".
bool is_integer_one(const json::Json* v) {
    return v && v->is_number_integer() && v->get<std::int64_t>() == 1;
}

// 1 to 8192 bytes and no Unicode white space anywhere.
bool usable_access_token(const std::string& token) {
    if (token.empty() || token.size() > 8192) return false;
    for (std::size_t i = 0; i < token.size();) {
        const char32_t c = unicode::next_code_point(token, i);
        if (c != unicode::kNotACodePoint && unicode::is_white_space(c)) return false;
    }
    return true;
}

Result<std::uint64_t> clock_now() {
    auto now = accounts::account_clock_now();
    if (!now) return err("System clock is invalid");
    return *now;
}

// Replaces only attemptId. An accountId already in the record stays, so a pending join remains
// tied to its first account across attempts.
Result<void> new_attempt(json::Json& record) {
    QV_TRY_ASSIGN(auto attempt, new_random_token());
    record["attemptId"] = std::move(attempt);
    return {};
}

}  // namespace

Result<std::string> customer_authority_origin() {
    // A valid UTF-8 environment value replaces the built-in one; an invalid one is ignored. Either
    // way customer_origin_of cuts the text to scheme, host and port before the https test.
    const std::string built_in = QV_CUSTOMER_AUTHORITY_ORIGIN;
    std::string text = built_in;
    if (auto v = platform::get_env("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN");
        v && text::is_valid_utf8(*v))
        text = *v;
    if (text.empty() && built_in.empty()) return err(kAuthorityNotHttps);
    QV_TRY_ASSIGN(auto origin, customer_origin_of(text));
    if (!origin.starts_with("https://")) return err(kAuthorityNotHttps);
    return origin;
}

Result<json::Json> check_authority_identity_answer(const json::Json& expected,
                                                   const std::string& device_id,
                                                   const json::Json& answer) {
    // Each lookup depends on the one before, so a missing level leaves a null pointer that the
    // condition refuses. `revoked` must be present and false; leaving it out is refused just like
    // true.
    const json::Json* ok = member(answer, "ok");
    const json::Json* result = member(answer, "result");
    const json::Json* binding = result ? member(*result, "binding") : nullptr;
    const json::Json* revoked = binding ? member(*binding, "revoked") : nullptr;
    if (!ok || !ok->is_boolean() || !ok->get<bool>() || !binding || !binding->is_object() ||
        !same_customer_binding(*binding, expected) || !revoked || !revoked->is_boolean() ||
        revoked->get<bool>())
        return err(kBindingRefused);

    const json::Json* identity = member(*result, "identity");
    if (!identity || !identity->is_string() ||
        identity->get_ref<const std::string&>().size() > 16384)
        return err("Authority identity proof missing");
    const std::string& token = identity->get_ref<const std::string&>();

    // The token needs exactly two dots. In "aa.bbb.cc" first is 2 and second is 6, so the slice
    // starts at 3 with length 3 and gives "bbb", the part decoded as the JSON payload.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        return err(kInvalidProof);
    auto bytes = util::base64_decode(std::string_view(token).substr(first + 1, second - first - 1),
                                     util::Base64Alphabet::UrlSafe, util::Base64Padding::Forbidden);
    if (!bytes) return err(kInvalidProof);
    json::Json payload = json::Json::parse(*bytes, nullptr, false);
    if (payload.is_discarded()) return err(kInvalidProof);

    // The payload must repeat the binding and carry the device id as its nonce, so a token meant
    // for another device or invitation does not match. sub becomes the accountId.
    const json::Json* sub = member(payload, "sub");
    if (!is_integer_one(member(payload, "version")) ||
        !json::string_is(member(payload, "purpose"), "identity") ||
        !same_customer_binding(payload, expected) ||
        !json::string_is(member(payload, "nonce"), device_id) ||
        !json::json_equal(member(payload, "invitationId"), member(expected, "invitationId")) ||
        !sub || !sub->is_string() || sub->get_ref<const std::string&>().empty() ||
        sub->get_ref<const std::string&>().size() > 256)
        return err(kOtherInvitation);

    // Passed on as found, or as null when absent; prove_customer_identity then rejects anything
    // but an unsigned integer.
    const json::Json* exp = member(payload, "exp");
    return json::Json{{"identityProof", token},
                      {"accountId", *sub},
                      {"expiresAt", exp ? *exp : json::Json(nullptr)}};
}

Result<json::Json> prove_customer_identity(const json::Json& invitation,
                                           const std::string& device_id,
                                           const std::string& credential_ref,
                                           const std::string& access_token,
                                           const std::optional<std::string>& replacement_id) {
    QV_TRY(check_customer_invitation(invitation));
    QV_TRY_ASSIGN(auto origin, customer_authority_origin());
    // With a replacement id, the request and the checks on the reply both use it; the caller's
    // invitation stays unchanged.
    json::Json expected = invitation;
    if (replacement_id) expected["invitationId"] = *replacement_id;
    if (!usable_access_token(access_token)) return err("Sign in to verify your Team account");

    const std::string entry = credential_ref + "-customer-identity";
    json::Json record = json::Json(json::Json::value_t::discarded);
    if (auto stored = require_device_session(entry); stored)
        record = json::Json::parse(*stored, nullptr, false);
    if (record.is_discarded()) {
        QV_TRY_ASSIGN(auto attempt, new_random_token());
        record = json::Json{{"attemptId", std::move(attempt)}, {"deviceId", device_id}};
    }
    if (!json::string_is(member(record, "deviceId"), device_id))
        return err("A different customer device join is pending");
    if (!json::json_equal(member(record, "invitationId"), member(expected, "invitationId"))) {
        QV_TRY(new_attempt(record));
        record["invitationId"] = expected["invitationId"];
    }
    QV_TRY_ASSIGN(auto now, clock_now());
    // An expiry equal to now counts as passed: 1000 against a clock of 1000 starts a new attempt.
    if (const json::Json* e = member(record, "expiresAt");
        e && e->is_number_unsigned() && e->get<std::uint64_t>() <= now)
        QV_TRY(new_attempt(record));
    const auto save = [&] { return save_protected_credential(entry, json::write_compact(record)); };
    // Saved before sending, so after an interrupted request the next call finds the same
    // attemptId. If saving fails, nothing is sent.
    QV_TRY(save());

    // Both causes share one retry, so at most two requests go out. A 409 followed by an expired
    // proof ends in the expiry error; an expired proof followed by a 409 ends in the request
    // error.
    bool retried = false;
    for (;;) {
        const json::Json body{{"workspaceId", expected["workspaceId"]},
                              {"invitationId", expected["invitationId"]},
                              {"deviceId", device_id},
                              {"attemptId", record["attemptId"]}};
        auto answer = host_http_request(origin, "/v1/customer-authority/identity", "POST",
                                        access_token, &body, std::nullopt);
        if (!answer) {
            if (!retried && answer.error().starts_with("409:")) {
                retried = true;
                QV_TRY(new_attempt(record));
                QV_TRY(save());
                continue;
            }
            return err(kRequestFailed);
        }
        QV_TRY_ASSIGN(auto identity, check_authority_identity_answer(expected, device_id, *answer));
        const json::Json& account = identity["accountId"];
        if (!account.is_string()) return err("Authority account identity missing");
        QV_TRY(accounts::require_verified_account_id(account.get_ref<const std::string&>()));
        const json::Json& expires = identity["expiresAt"];
        if (!expires.is_number_unsigned()) return err("Invalid authority identity expiry");
        // The clock is read again because the request took time; the earlier value could let
        // through a proof that expired meanwhile.
        QV_TRY_ASSIGN(auto checked_at, clock_now());
        if (expires.get<std::uint64_t>() <= checked_at) {
            if (retried) return err("Authority identity expired; retry joining");
            retried = true;
            QV_TRY(new_attempt(record));
            QV_TRY(save());
            continue;
        }
        // Compared before the record is changed, so signing in with another account leaves the
        // first one's pending record in place.
        const json::Json* proved = member(record, "accountId");
        if (proved && proved->is_string() && !json::json_equal(*proved, account))
            return err("Sign in with the same account used for this pending customer join");
        record["accountId"] = account;
        record["expiresAt"] = expires;
        QV_TRY(save());
        return identity;
    }
}

}  // namespace qv::workspace_pilot
