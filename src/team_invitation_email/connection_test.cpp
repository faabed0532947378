/*
 * Tests a draft e-mail account by handing its settings as JSON to a script run with the bundled
 * Python and returning the JSON that comes back. The account scope is entered first and checked on
 * both sides of the run, so a result is dropped if the last check fails.
 */
#include "team_invitation_email/connection_test.hpp"

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runtime_paths.hpp"
#include "team_invitation_email/email_script.hpp"

namespace qv::team_invitation_email {
namespace {

const EmailScriptSentences kConnectionTestSentences{
    "Cannot start the email connection test",
    "Email test input unavailable",
    "Could not supply email settings",
    "Email connection test stopped",
    "Email connection test timed out or the account changed",
    "Could not read email connection result",
};

}  // namespace

Result<json::Json> personal_email_connection_test(const json::Json& draft) {
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    // Invalid UTF-8 is replaced here, where the default handler would throw. The size limit
    // applies to this serialised text.
    const std::string text = draft.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxDraftBytes) return err("Email settings are too large");
    auto python = backend::bundled_python_path();
    if (!python) return err("The bundled email runtime is missing; repair this installation");
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto out, run_email_script(*python, connection_test_script(), text, kConnectionTestSentences));
    QV_TRY(accounts::check_account_scope());
    if (out.size() > kMaxResultBytes) return err("Invalid email connection result");
    // With exceptions off, bad JSON yields a discarded value, tested next.
    json::Json result = json::Json::parse(out, nullptr, false);
    if (result.is_discarded()) return err("Email connection test failed");
    return result;
}

}  // namespace qv::team_invitation_email
