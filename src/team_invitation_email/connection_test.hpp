#pragma once
// The e-mail connection test: the private Python signs in to an account
// draft's IMAP and SMTP servers and out again, reads and sends nothing, and
// answers {ok: true, message} or {ok: false, error} in one sentence that
// never carries a server's own text.
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::team_invitation_email {

// Drafts of this many bytes or more never reach the interpreter.
inline constexpr std::size_t kMaxDraftBytes = 16384;
inline constexpr std::size_t kMaxResultBytes = 4096;

// The body of `personal_email_connection_test`: blocks for the whole test.
Result<json::Json> personal_email_connection_test(const json::Json& draft);

// The script the interpreter runs, the program's own text.
std::string_view connection_test_script();

}  // namespace qv::team_invitation_email
