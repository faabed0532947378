/*
 * Builds the subject and text of an invitation mail around a join link. The origin of the link is
 * settled separately by join_page_origin(), so a caller can refuse early when there is none and
 * pass the result to compose_invitation_mail() later. The whole invitation travels inside the
 * link, so the mail text must be treated as confidential.
 */
#include "team_invitation_email/invitation_mail.hpp"

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "team_invitation_email/control_characters.hpp"
#include "util/base64.hpp"
#include "util/json_equal.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "workspace_pilot/connection.hpp"

#ifndef QV_JOIN_PAGE_ORIGIN
#define QV_JOIN_PAGE_ORIGIN ""
#endif

namespace qv::team_invitation_email {
namespace {

// Counted in code points, not bytes, so a name in a multi-byte script gets the same length as a
// Latin one.
constexpr std::size_t kMaxWorkspaceNameCharacters = 100;

}  // namespace

Result<std::string> join_page_origin() {
    std::string text = QV_JOIN_PAGE_ORIGIN;
    // The environment variable takes precedence over the origin set at build time, but a value
    // that is not valid UTF-8 is ignored and the built-in one stays.
    if (auto v = platform::get_env("DRAVIK_JOIN_PAGE_ORIGIN"); v && text::is_valid_utf8(*v))
        text = *v;
    // A link to nowhere, or over plain http, is worse than no mail.
    auto origin = workspace_pilot::customer_origin_of(text);
    if (text.empty() || !origin || !origin->starts_with("https://"))
        return err(std::string(kJoinPageOriginUnset));
    return std::move(*origin);
}

// Control characters are dropped and do not count towards the limit: "A\nB" becomes "AB" with two
// characters kept. This keeps the subject on one line. The fallback name is used only when the
// value is missing or not a string.
std::string mail_workspace_name(const json::Json* name) {
    const std::string_view text = name && name->is_string()
                                      ? std::string_view(name->get_ref<const std::string&>())
                                      : std::string_view("Team workspace");
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < kMaxWorkspaceNameCharacters;) {
        const std::size_t start = i;
        if (is_control_character(unicode::next_code_point(text, i))) continue;
        // Copies the original bytes of the whole code point, so the cut at the limit cannot fall
        // inside a character.
        out.append(text.substr(start, i - start));
        ++kept;
    }
    return out;
}

// The invitation is placed after the #, a part browsers do not send to the web server, so the
// page's host does not receive it in the request. The URL-safe alphabet without padding avoids +,
// / and =, which could be altered when a link is copied or parsed.
std::string join_link(std::string_view origin, const json::Json& invitation) {
    return std::string(origin) + "/join-team.html#" +
           util::base64_encode(json::write_compact(invitation), util::Base64Alphabet::UrlSafe,
                               /*pad=*/false);
}

InvitationMail compose_invitation_mail(const json::Json& reply, const json::Json& request,
                                       std::string_view origin) {
    const std::string workspace = mail_workspace_name(json::member(reply, "workspaceName"));
    const json::Json* role = json::member(request, "role");
    // The role comes from the request; check_invitation_reply() has already required the reply to
    // name the same one. A role that is not a string reads as "member".
    const std::string role_word =
        role && role->is_string() ? role->get<std::string>() : std::string("member");
    const json::Json* invitation = json::member(reply, "invitation");
    const std::string link = join_link(origin, invitation ? *invitation : json::Json(nullptr));

    InvitationMail mail;
    mail.subject = "Invitation to join " + workspace + " on Quorvel";
    mail.text = "You have been invited to " + workspace + " as a " + role_word + ".\n\n" +
                "Accept your invitation: " + link + "\n\n" +
                "The page includes instructions for an existing installation and for installing "
                "Quorvel. This one-use invitation gives access to the owner's Team server. Do not "
                "forward this link.\n\n"
                "The invitation expires in seven days. Ask the owner for a replacement if it "
                "expires. If you did not expect this invitation, ignore it.";
    return mail;
}

}  // namespace qv::team_invitation_email
