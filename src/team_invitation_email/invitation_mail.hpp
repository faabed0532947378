#pragma once
// The Team invitation mail: its subject, its plain-text body and the join
// link that carries the whole invitation to the join page on the product's
// web site:
//
//   <origin>/join-team.html#<compact invitation JSON, base64url, no padding>
//
// The origin is the build setting QV_JOIN_PAGE_ORIGIN, overridden at run
// time by DRAVIK_JOIN_PAGE_ORIGIN; it must be HTTPS, and nothing is mailed
// while neither names one.
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::team_invitation_email {

inline constexpr std::string_view kJoinPageOriginUnset =
    "Set DRAVIK_JOIN_PAGE_ORIGIN (or the build setting QV_JOIN_PAGE_ORIGIN) to the HTTPS "
    "origin of the join page before sending invitations";

// https://host[:port]
Result<std::string> join_page_origin();

struct InvitationMail {
    std::string subject;
    std::string text;
};

// The workspace name as the mail shows it: `name` when it is text, else
// "Team workspace", without control characters, its first 100 characters.
std::string mail_workspace_name(const json::Json* name);

std::string join_link(std::string_view origin, const json::Json& invitation);

// From the host's reply (workspaceName, invitation) and the request's role.
InvitationMail compose_invitation_mail(const json::Json& reply, const json::Json& request,
                                       std::string_view origin);

}  // namespace qv::team_invitation_email
