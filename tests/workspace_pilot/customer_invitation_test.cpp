// Customer-account invitations: the check's order and sentences through
// workspace_customer_import_status on the real router, the authority origin
// it asks for, the join code rule and the customer admission check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/customer_authority.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/customer_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
const std::string kUnsupported = "Unsupported customer invitation or authority";
const std::string kBinding = "Invalid customer workspace binding";
const std::string kFingerprint = "Invalid customer invitation fingerprint";
const std::string kCode = "Invalid customer invitation code";
// Two checks share this sentence: the endpoint inside the invitation and the authority origin
// taken from the environment. Changing its text affects the cases of both tests below.
const std::string kHttps = "Use HTTPS for another computer, or a loopback address for this computer";
// The complete success value. answer_of compares the reply with it as a whole, so one extra member
// in the reply would fail the "ok" cases.
const Json kConfigured = {{"configured", true}, {"authorityId", "dravik-team"}};

Json valid() { return testing::customer_invitation("https://team.example:8443"); }

testing::CommandReply status(const Json& invitation) {
    return testing::call_command(router::command_table(), "workspace_customer_import_status",
                                 {{"invitation", invitation}});
}

// Folds a reply into one comparable string. A success becomes "ok" when its value equals
// kConfigured exactly; a different success value comes back as JSON text, so it cannot pass for
// "ok". A refusal gives its sentence without quotes.
std::string answer_of(const testing::CommandReply& r) {
    if (r.ok) return r.value == kConfigured ? "ok" : r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

TEST(CustomerInvitation, EachTestInOrderThroughTheCommand) {
    // With an HTTPS authority origin in place, the answers below depend on the invitation alone.
    testing::ScopedEnv env{{"DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", "https://authority.test"}};
    using Edit = std::function<void(Json&)>;
    struct Case {
        std::string what;
        Edit edit;
        std::string answer;
    };
    // "renamed member" erases one member and adds another, so a check that merely counted members
    // would let it through. 2.0 and 5.0 show that a whole number stored as a float is refused.
    // Epochs run from 1 to 2^53-1, which is 9007199254740991; the next integer is already refused.
    // "code other" has the right length and alphabet, so it passes the code rule and fails at the
    // comparison with the invitation's identity.
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, "ok"},
        {"loopback endpoint", [](Json& j) { j["endpoint"] = "http://127.0.0.1:4100"; }, "ok"},
        {"array", [](Json& j) { j = Json::array({valid()}); }, "Invalid customer invitation"},
        {"string", [](Json& j) { j = "invite"; }, "Invalid customer invitation"},
        {"twelfth member", [](Json& j) { j["note"] = 1; }, kUnsupported},
        {"member missing", [](Json& j) { j.erase("testMode"); }, kUnsupported},
        {"renamed member", [](Json& j) { j.erase("code"); j["Code"] = std::string(43, 'A'); }, kUnsupported},
        {"version float", [](Json& j) { j["version"] = 2.0; }, kUnsupported},
        {"version string", [](Json& j) { j["version"] = "2"; }, kUnsupported},
        {"version 1", [](Json& j) { j["version"] = 1; }, kUnsupported},
        {"kind", [](Json& j) { j["kind"] = "team"; }, kUnsupported},
        {"authority", [](Json& j) { j["authorityId"] = "other"; }, kUnsupported},
        {"testMode string", [](Json& j) { j["testMode"] = "false"; }, kUnsupported},
        {"testMode 0", [](Json& j) { j["testMode"] = 0; }, kUnsupported},
        {"epoch 0", [](Json& j) { j["serverEpoch"] = 0; }, kUnsupported},
        {"epoch -1", [](Json& j) { j["serverEpoch"] = -1; }, kUnsupported},
        {"epoch 5.0", [](Json& j) { j["serverEpoch"] = 5.0; }, kUnsupported},
        {"epoch 2^53", [](Json& j) { j["serverEpoch"] = 9007199254740992ULL; }, kUnsupported},
        {"epoch 1", [](Json& j) { j["serverEpoch"] = 1; }, "ok"},
        {"epoch 2^53-1", [](Json& j) { j["serverEpoch"] = 9007199254740991ULL; }, "ok"},
        {"workspace dot", [](Json& j) { j["workspaceId"] = "ws.1"; }, kBinding},
        {"activation 101", [](Json& j) { j["activationId"] = std::string(101, 'a'); }, kBinding},
        {"activation number", [](Json& j) { j["activationId"] = 5; }, kBinding},
        {"fingerprint upper",
         [](Json& j) { j["serverFingerprint"] = std::string(64, 'A'); }, kFingerprint},
        {"invitation id upper",
         [](Json& j) {
             std::string id = j["invitationId"];
             // Digits go through toupper unchanged, so the helper's id needs at least one letter
             // for this case to differ from a valid invitation.
             for (auto& c : id) c = static_cast<char>(std::toupper(c));
             j["invitationId"] = id;
         },
         kFingerprint},
        {"fingerprint 63", [](Json& j) { j["serverFingerprint"] = std::string(63, 'a'); }, kFingerprint},
        {"code 44", [](Json& j) { j["code"] = std::string(44, 'A'); }, kCode},
        {"code plus", [](Json& j) { j["code"] = std::string(42, 'A') + "+"; }, kCode},
        {"code slash", [](Json& j) { j["code"] = std::string(42, 'A') + "/"; }, kCode},
        {"code equals", [](Json& j) { j["code"] = std::string(42, 'A') + "="; }, kCode},
        {"code other", [](Json& j) { j["code"] = std::string(43, 'B'); },
         "Customer invitation code does not match its identity"},
        {"endpoint number", [](Json& j) { j["endpoint"] = 443; }, "Invitation host missing"},
        {"endpoint plain http", [](Json& j) { j["endpoint"] = "http://team.example"; }, kHttps},
        // The earliest test decides.
        {"fingerprint and code",
         [](Json& j) {
             j["serverFingerprint"] = "x";
             j["code"] = "y";
         },
         kFingerprint},
        {"code and endpoint",
         [](Json& j) {
             // An unusable endpoint is reported after a malformed code, so the HTTPS sentence must
             // not appear here.
             j["code"] = "y";
             j["endpoint"] = "http://team.example";
         },
         kCode},
        {"binding and version",
         [](Json& j) {
             // The empty workspace id is edited first, yet the version decides: the order of the
             // checks counts, not the order of the edits.
             j["workspaceId"] = "";
             j["version"] = 3;
         },
         kUnsupported},
    };
    for (const auto& c : cases) {
        // A fresh invitation per case, because the edit changes it in place.
        Json inv = valid();
        c.edit(inv);
        EXPECT_EQ(answer_of(status(inv)), c.answer) << c.what;
        // The same table runs against the function itself, without the router. Both paths must
        // give the same sentence, so the command may not reword what the check says.
        auto direct = check_customer_invitation(inv);
        EXPECT_EQ(direct ? "ok" : direct.error(), c.answer) << c.what;
    }
    // Just the refusal is fixed for a null invitation; its sentence is left open.
    EXPECT_FALSE(status(Json()).ok) << "a null invitation";
}

TEST(CustomerInvitation, TheAuthorityOriginDecidesAValidInvitation) {
    struct Case {
        std::optional<std::string> origin;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {std::nullopt, kAuthorityNotHttps},
        {"http://authority.test", kHttps},
        {"http://127.0.0.1:4000", kAuthorityNotHttps},
        {"https://authority.test", "ok"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env{{"DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", c.origin}};
        EXPECT_EQ(answer_of(status(valid())), c.answer) << c.origin.value_or("<unset>");
    }
    // The invitation is checked first.
    testing::ScopedEnv unset{{"DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", std::nullopt}};
    // Both the kind and the origin are wrong now, and the sentence about the kind must win.
    Json bad = valid();
    bad["kind"] = "x";
    EXPECT_EQ(answer_of(status(bad)), kUnsupported);
}

TEST(CustomerInvitation, InvitationCodeRule) {
    EXPECT_TRUE(is_invitation_code(std::string(43, '-')));
    // 26 + 10 + 4 + 3 = 43 characters, including both "_" and "-".
    EXPECT_TRUE(is_invitation_code("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9"));
    EXPECT_FALSE(is_invitation_code(std::string(42, 'a')));
    EXPECT_FALSE(is_invitation_code(std::string(44, 'a')));
    // The extra byte brings the length to 43, so the refusal comes from the byte, which is outside
    // ASCII, and not from the length.
    EXPECT_FALSE(is_invitation_code(std::string(42, 'a') + "\xc3"));
    EXPECT_FALSE(is_invitation_code(std::string(42, 'a') + " "));
}

TEST(CustomerAdmission, TheDocumentMustAdmitThisAccountAndServer) {
    const Json inv = valid();
    const Json identity = {{"accountId", "acct-1"}};
    // The activation id and fingerprint are copied from the invitation, but epoch 7 and testMode
    // false are written out. They must stay equal to what testing::customer_invitation sets, or
    // the good document is refused too.
    const Json good = {{"workspaceId", "ws-1"},
                       {"customerAdmission", {{"version", 1}}},
                       {"customerBinding",
                        {{"activationId", inv["activationId"]},
                         {"serverFingerprint", inv["serverFingerprint"]},
                         {"serverEpoch", 7},
                         {"testMode", false},
                         {"accountId", "acct-1"}}}};
    EXPECT_TRUE(check_customer_admission(good, inv, identity));
    // The JSON library's == treats 1 and 1.0 as equal, so the entries 1.0 and 7.0 catch a check
    // that compares values without looking at their type. The null binding takes away its five
    // members at once and must end in the same refusal.
    const std::vector<std::pair<std::string, Json>> bad = {
        {"/customerAdmission/version", 1.0},
        {"/customerAdmission/version", 2},
        {"/workspaceId", "ws-2"},
        {"/customerBinding/serverEpoch", 7.0},
        {"/customerBinding/testMode", true},
        {"/customerBinding/activationId", "other"},
        {"/customerBinding/serverFingerprint", std::string(64, '0')},
        {"/customerBinding/accountId", "acct-2"},
        {"/customerBinding", nullptr},
    };
    for (const auto& [pointer, value] : bad) {
        // Each entry starts from the good document, so one wrong value is enough for the refusal.
        Json doc = good;
        doc[Json::json_pointer(pointer)] = value;
        auto r = check_customer_admission(doc, inv, identity);
        // Stops at the first document wrongly admitted, so that error() is read from a failure
        // only.
        ASSERT_FALSE(r) << pointer;
        EXPECT_EQ(r.error(), "Host capabilities do not match the verified customer account and server");
    }
}

}  // namespace
}  // namespace qv::workspace_pilot
