#pragma once
// Skill and social credentials, and the rules for which of them may reach a
// child process. Social keys (TWITTER_, DISCORD_, ...) belong to a business;
// every other key is shared by all businesses.
//
//   social key, for a business   "skill_cred_business_" + id + "_" + key
//   any other key                "skill_cred_" + key
//   social key from before businesses (read only, legacy business) "skill_cred_" + key
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::settings {

inline constexpr std::string_view kSelectBusinessText =
    "Select a business before saving its social connection.";
inline constexpr std::string_view kCredentialNameText =
    "A credential name is 1 to 128 upper-case letters, digits and underscores, such as "
    "WEATHER_API_KEY.";

bool is_social_credential_key(std::string_view key);
// The credentials of an Email Setup account: a type's address, password,
// SMTP host or SMTP port name, then "_" and the account id (1 to 100 ASCII
// letters, digits, hyphens and underscores), such as IMAP_EMAIL_work. The
// core reads them itself; a name that breaks the credential rule above is
// never handed to a child.
bool is_email_account_credential_key(std::string_view key);
// Whether the credential server may hand the key to a child.
bool is_allowed_credential_key(std::string_view key);
// `skillCredKeys` (text items, stored order) and then the three speech keys.
std::vector<std::string> skill_credential_keys();
// The 33 keys the skill-credential step never puts into an environment.
const std::vector<std::string_view>& withheld_credential_keys();
const std::vector<std::string_view>& speech_credential_keys();

// Whether a name taken from settings may become a child's variable: it must
// match [A-Z][A-Z0-9_]{0,127} and not be one the system sets or relies on
// (PATH, HOME, NODE_*, LD_*, QV_*, BUNDLED_PYTHON, TUNNEL_TOKEN, provider
// key variables).
bool is_settable_credential_env_name(std::string_view name);

// The credential text; empty when nothing is found. Never fails.
std::string read_skill_credential(std::string_view key, std::string_view business_id);
// Stores one credential and records its key in `skillCredKeys`. A key the
// credential server would never hand out is refused before anything is
// stored, unless it names an e-mail account's credential.
Result<void> save_skill_credentials(std::string_view key, std::string_view value,
                                    std::optional<std::string_view> business_id);

// Deletes one credential. A social key keeps an empty value for the business
// (so the older unscoped entry is no longer read for it), and that older
// entry goes too when `legacySocialCredentialBusinessId` names the business.
// Any other key loses its entry and every occurrence in `skillCredKeys`.
Result<void> delete_skill_credentials(std::string_view key,
                                      std::optional<std::string_view> business_id);
// The `skillCredKeys` texts in stored order, without the speech keys.
std::vector<std::string> indexed_skill_credential_keys();
// What the page may see of a credential: empty when nothing but white space
// is stored, else a fixed mask, followed by the last four characters only
// when the value has at least 16.
std::string masked_credential(std::string_view value);

// Entry texts, empty when missing or unreadable.
std::string read_tunnel_token();
std::string read_team_refresh_token();

}  // namespace qv::settings
