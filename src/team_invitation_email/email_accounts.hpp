#pragma once
// The user's e-mail accounts as Team invitations use them: the Email Setup
// list (the backend setting `email_accounts`, read afresh every call), the
// skill credentials of one account, and the sending account made of them.
//
//   entry {id, type, label}          type "gmail", "outlook" or "imap"
//   keys  GMAIL_ADDRESS_<id> ...     no suffix for the ids gmail, outlook, imap
//   account {address, password, host, port}   port 465 or 587
//
// Everything blocks (a backend run, credential-store reads); callers are on
// the blocking pool.
#include <string>
#include <string_view>
#include <vector>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::team_invitation_email {

inline constexpr std::string_view kEmailSetupKey = "email_accounts";

struct EmailCredentialKeys {
    std::string address;
    std::string password;
    std::string smtp_host;
    std::string smtp_port;
};

// The Email Setup entries in stored order; an empty list falls back to the
// older single accounts whose unsuffixed address credential is set.
Result<std::vector<json::Json>> read_email_setup();

Result<EmailCredentialKeys> email_credential_keys(std::string_view type, std::string_view id);

// The sending account of the entry `sender_id` as {address, password, host,
// port}.
Result<json::Json> resolve_sending_account(std::string_view sender_id,
                                           std::string_view business_id);
// The same, looked up in a list read already.
Result<json::Json> resolve_sending_account_in(const std::vector<json::Json>& entries,
                                              std::string_view sender_id,
                                              std::string_view business_id);

// The accounts that can send: [{id, address, label}], inside a verified
// Team account scope.
Result<json::Json> workspace_invitation_senders();

// An SMTP port credential as a whole number 0 to 65535; anything else is 0.
int parse_port_credential(std::string_view text);

}  // namespace qv::team_invitation_email
