/*
 * Decides whether an invitation is well formed and whether a host's capability document matches
 * it. The invitation check moves from the exact member set to fixed values, then to member
 * formats, and finally ties the code to the invitation id by hash. The admission check later
 * compares the host's document with that same invitation and with the account id from the identity
 * proof. Nothing is stored here, and the result depends on the arguments alone.
 */
#include "workspace_pilot/customer_invitation.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "backend/helpers.hpp"
#include "util/base64.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::workspace_pilot {
namespace {

using json::member;

// The complete member set of an invitation. Its order does not matter, but its size does: a new
// member must be added here or invitations carrying it are refused.
constexpr std::array<const char*, 11> kMembers = {
    "version",      "kind",       "authorityId",       "endpoint",
    "workspaceId",  "activationId", "serverFingerprint", "serverEpoch",
    "testMode",     "code",       "invitationId"};

constexpr const char* kUnsupported = "Unsupported customer invitation or authority";
constexpr const char* kNotAdmitted =
    "Host capabilities do not match the verified customer account and server";

bool is_safe_string(const json::Json& v) {
    return v.is_string() && is_safe_identifier(v.get_ref<const std::string&>());
}

}  // namespace

// 43 characters is the length of 32 bytes in unpadded base64url: 30 bytes give 40 characters and
// the last 2 bytes give 3. new_random_token makes tokens of the same form.
bool is_invitation_code(std::string_view text) {
    if (text.size() != 43) return false;
    // Read as unsigned char so that bytes from 0x80 up are not negative; they match no range and
    // are refused.
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Upper-case digits are refused, which lets digests be compared as plain text.
bool is_lower_hex_digest(const json::Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_server_epoch(const json::Json& value) {
    constexpr std::uint64_t kMax = 9007199254740991ULL;
    // The JSON library keeps unsigned, signed and floating numbers apart. Thus 1 passes, 0 and
    // 9007199254740992 fail, and 1.0 fails both integer tests.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n >= 1 && n <= kMax;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
    return false;
}

Result<void> check_customer_invitation(const json::Json& inv) {
    if (!inv.is_object()) return err("Invalid customer invitation");
    // Equal size plus the presence of each name proves the exact set, as object keys are unique.
    // Twelve members fail here; eleven with one misspelt fail in the loop. The loop must also
    // precede the inv[...] reads, because indexing a const object with an absent key is undefined.
    if (inv.size() != kMembers.size()) return err(kUnsupported);
    for (const char* key : kMembers)
        if (!inv.contains(key)) return err(kUnsupported);
    const auto& version = inv["version"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != 2) return err(kUnsupported);
    if (!json::string_is(&inv["kind"], "customer-account")) return err(kUnsupported);
    if (!json::string_is(&inv["authorityId"], kCustomerAuthorityId)) return err(kUnsupported);
    if (!inv["testMode"].is_boolean()) return err(kUnsupported);
    if (!is_server_epoch(inv["serverEpoch"])) return err(kUnsupported);
    if (!is_safe_string(inv["workspaceId"]) || !is_safe_string(inv["activationId"]))
        return err("Invalid customer workspace binding");
    if (!is_lower_hex_digest(inv["serverFingerprint"]) || !is_lower_hex_digest(inv["invitationId"]))
        return err("Invalid customer invitation fingerprint");
    const auto& code = inv["code"];
    if (!code.is_string() || !is_invitation_code(code.get_ref<const std::string&>()))
        return err("Invalid customer invitation code");
    // The id is the lower-case hex SHA-256 of the code's 43 characters as text, not of the bytes
    // they encode. Both formats are checked above, so neither get_ref can throw on a wrong type.
    if (backend::hex_encode(util::sha256(code.get_ref<const std::string&>())) !=
        inv["invitationId"].get_ref<const std::string&>())
        return err("Customer invitation code does not match its identity");
    const auto& endpoint = inv["endpoint"];
    if (!endpoint.is_string()) return err("Invitation host missing");
    QV_TRY(validate_host_address(endpoint.get_ref<const std::string&>()));
    return {};
}

Result<void> check_customer_admission(const json::Json& capabilities,
                                      const json::Json& invitation,
                                      const json::Json& account_identity) {
    const json::Json* admission = member(capabilities, "customerAdmission");
    const json::Json* version = admission ? member(*admission, "version") : nullptr;
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return err(kNotAdmitted);
    // The workspace id sits at the top level of the document, whereas the four server values are
    // read from customerBinding.
    if (!json::json_equal(member(capabilities, "workspaceId"), member(invitation, "workspaceId")))
        return err(kNotAdmitted);
    const json::Json* binding = member(capabilities, "customerBinding");
    if (!binding || !binding->is_object()) return err(kNotAdmitted);
    for (const char* key : {"activationId", "serverFingerprint", "serverEpoch", "testMode"})
        if (!json::json_equal(member(*binding, key), member(invitation, key)))
            return err(kNotAdmitted);
    // The account id comes from the identity proof's answer, not from the invitation, which has no
    // such member.
    if (!json::json_equal(member(*binding, "accountId"), member(account_identity, "accountId")))
        return err(kNotAdmitted);
    return {};
}

}  // namespace qv::workspace_pilot
