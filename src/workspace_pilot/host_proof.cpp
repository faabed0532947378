/*
 * Checks one signed answer as a chain. The target's endpoint is reduced to an origin, the host is
 * asked to sign it with a new nonce, the returned key is tied to the invitation by its SHA-256
 * fingerprint, the payload is compared with what was asked, and the signature over that payload is
 * verified with the same key. The links depend on each other: a good signature proves nothing
 * unless the key is the invited one. The first failure ends the call with its own sentence.
 */
#include "workspace_pilot/host_proof.hpp"

#include <nlohmann/json.hpp>

#include "backend/helpers.hpp"
#include "util/base64.hpp"
#include "util/ed25519.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::workspace_pilot {
namespace {

using json::member;

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
// SubjectPublicKeyInfo of an Ed25519 key up to its 32 key bytes.
constexpr std::string_view kEd25519Header("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
constexpr const char* kDifferent = "Host proof has a different customer, address or challenge";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// The size test and the nine lookups together demand exactly these keys, so a signed payload with
// an extra or a missing field is refused. The version must be a JSON integer: 1 passes, 1.0 and
// "1" do not.
bool payload_matches(const json::Json& payload, const std::string& nonce,
                     const std::string& origin, const json::Json& target) {
    static constexpr const char* kNine[] = {"version",      "purpose",           "nonce",
                                            "endpoint",     "workspaceId",       "activationId",
                                            "serverFingerprint", "serverEpoch",  "testMode"};
    if (!payload.is_object() || payload.size() != 9) return false;
    for (const char* key : kNine)
        if (!payload.contains(key)) return false;
    const auto& version = payload["version"];
    return version.is_number_integer() && version.get<std::int64_t>() == 1 &&
           json::string_is(member(payload, "purpose"), "dravik-customer-host-v1") &&
           json::string_is(member(payload, "nonce"), nonce) && json::string_is(member(payload, "endpoint"), origin) &&
           same_customer_binding(payload, target);
}

// The DER bytes between the PEM lines of a public key.
Result<std::string> decode_public_key_pem(const json::Json& public_key) {
    // The caller must have checked that the value is a string, because get_ref throws on any other
    // type.
    const auto& text = public_key.get_ref<const std::string&>();
    if (text.size() > 1024) return err("Invalid host public key");
    std::string_view pem = trim_ascii(text);
    // The length test keeps the two marker lines from overlapping, so the subtraction below cannot
    // wrap around.
    if (pem.size() < kBegin.size() + kEnd.size() || !pem.starts_with(kBegin) ||
        !pem.ends_with(kEnd))
        return err("Invalid host public key");
    pem = pem.substr(kBegin.size(), pem.size() - kBegin.size() - kEnd.size());
    // PEM breaks its base64 into lines, so whitespace is dropped before the strict decoder sees
    // the digits.
    std::string digits;
    for (char c : pem)
        if (!is_ascii_space(c)) digits.push_back(c);
    auto der = util::base64_decode(digits, util::Base64Alphabet::Standard,
                                   util::Base64Padding::Required);
    if (!der) return err("Invalid host public key");
    return std::move(*der);
}

}  // namespace

Result<void> verify_customer_host(const json::Json& target) {
    // The nonce is new on every call, so a proof recorded from an earlier exchange fails in
    // payload_matches.
    QV_TRY_ASSIGN(auto nonce, new_random_token());
    const json::Json* endpoint = member(target, "endpoint");
    if (!endpoint || !endpoint->is_string()) return err("Invitation host missing");
    QV_TRY_ASSIGN(auto origin, customer_origin_of(endpoint->get_ref<const std::string&>()));

    const json::Json body{{"endpoint", origin}, {"nonce", nonce}};
    QV_TRY_ASSIGN(auto proof, host_http_request(origin, "/v1/customer/host-proof", "POST",
                                                std::nullopt, &body, std::nullopt));

    const json::Json* public_key = member(proof, "publicKey");
    if (!public_key || !public_key->is_string()) return err("Host public key missing");
    QV_TRY_ASSIGN(auto der, decode_public_key_pem(*public_key));
    // 12 header bytes plus a 32-byte key make 44. The fingerprint covers all 44 bytes, whereas the
    // signature check below takes only the last 32.
    if (der.size() != 44 || !std::string_view(der).starts_with(kEd25519Header))
        return err("Host must prove its Ed25519 identity");
    const json::Json fingerprint = backend::hex_encode(util::sha256(der));
    if (!json::json_equal(&fingerprint, member(target, "serverFingerprint")))
        return err("Host key does not match this customer invitation");

    const json::Json* payload_text = member(proof, "payload");
    if (!payload_text || !payload_text->is_string() ||
        payload_text->get_ref<const std::string&>().size() > 4096)
        return err("Host proof missing");
    // The signature covers the payload exactly as the host wrote it, so this text is kept for
    // verification; writing the parsed value out again could change spacing or key order.
    const std::string& signed_bytes = payload_text->get_ref<const std::string&>();
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into an error.
    json::Json payload = json::Json::parse(signed_bytes, nullptr, false);
    if (payload.is_discarded()) return err("Invalid host proof");
    QV_TRY_ASSIGN(auto origin_again, customer_origin_of(endpoint->get_ref<const std::string&>()));
    if (!payload_matches(payload, nonce, origin_again, target)) return err(kDifferent);

    const json::Json* signature = member(proof, "signature");
    if (!signature || !signature->is_string()) return err("Host signature missing");
    // The signature is base64url without padding, unlike the key above, which uses the standard
    // alphabet with padding.
    auto raw = util::base64_decode(signature->get_ref<const std::string&>(),
                                   util::Base64Alphabet::UrlSafe, util::Base64Padding::Forbidden);
    if (!raw) return err("Invalid host signature");
    if (!util::ed25519_verify(std::string_view(der).substr(12), signed_bytes, *raw))
        return err("Host signature could not be verified");
    return {};
}

}  // namespace qv::workspace_pilot
