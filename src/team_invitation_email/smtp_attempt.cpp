#include "team_invitation_email/smtp_attempt.hpp"

#include "team_invitation_email/email_script.hpp"
#include "util/json_writer.hpp"

namespace qv::team_invitation_email {
namespace {

const EmailScriptSentences kSmtpSentences{
    std::string(kCannotStartEmailRuntime),
    std::string(kEmailInputUnavailable),
    "Could not supply the invitation mail",
    "Email runtime stopped",
    "Email delivery timed out",
    "",
};

}  // namespace

Result<bool> run_smtp_attempt(const std::string& python, const json::Json& input) {
    const std::string text = json::write_compact(input);
    // Nothing this large is handed over; the mail is then not delivered.
    if (text.size() > kMaxSmtpInputBytes) return false;
    // The account may change while the mail is on its way: the connection
    // check after the attempt decides about the receipt, so a submission
    // under way is never cut short for it.
    auto run = supervise_email_script(python, smtp_attempt_script(), text, kSmtpSentences,
                                      {.read_output = false, .watch_account = false});
    if (!run) {
        if (run.error() == kSmtpSentences.cannot_start || run.error() == kSmtpSentences.no_input)
            return err(run.error());
        return false;
    }
    return run->exit_code == 0;
}

}  // namespace qv::team_invitation_email
