/*
 * Runs a Python script in a child process and watches it until it ends. The input is written and
 * the pipe closed before polling starts, because a script may read to the end of its input before
 * doing anything. Polling then ends in an exit status, a failed state read, the time limit or a
 * lost account, and the output is collected only after a normal end. Each failure becomes one of
 * the sentences the caller passed in, so system error details do not reach the user.
 */
#include "team_invitation_email/email_script.hpp"

#include <charconv>
#include <thread>

#include "accounts/verified_account.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "team_invitation_email/mail_servers.hpp"

namespace qv::team_invitation_email {
namespace {

using platform::Clock;

// After the child has exited, its output is already in the pipe; this only
// bounds a stray descendant that kept the pipe open.
constexpr std::chrono::seconds kOutputGrace{2};

// Kills the whole group so that processes started by the script go too, then waits so the child is
// reaped. Both results are dropped because the caller is already returning an error.
void end_child(platform::Child& child) {
    (void)child.kill_group();
    (void)child.wait();
}

}  // namespace

std::string_view smtp_session_script() {
    // Any port other than 465 is treated as 587, so the port must be checked before this is
    // called. The second EHLO is needed because the server's capabilities, including its login
    // methods, have to be asked for again once TLS is up.
    static constexpr std::string_view kScript = R"PY(
import smtplib

TIMEOUT = 12


def smtp_session(host, port, context):
    if port == 465:
        return smtplib.SMTP_SSL(host, 465, timeout=TIMEOUT, context=context)
    smtp = smtplib.SMTP(host, 587, timeout=TIMEOUT)
    try:
        smtp.ehlo()
        smtp.starttls(context=context)
        smtp.ehlo()
    except BaseException:
        smtp.close()
        raise
    return smtp
)PY";
    return kScript;
}

std::chrono::milliseconds email_script_time_limit() {
#if defined(QV_TEST_SEAMS)
    if (auto v = platform::get_env("QV_TEST_EMAIL_SCRIPT_LIMIT_MS"); v && !v->empty()) {
        long ms = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
        // The whole value must be a positive number: "500" gives 500 ms, while "500ms", "0" and
        // "-5" fall through to the normal limit.
        if (ec == std::errc() && end == v->data() + v->size() && ms > 0)
            return std::chrono::milliseconds(ms);
    }
#endif
    return kEmailScriptTimeLimit;
}

Result<EmailScriptOutcome> supervise_email_script(const std::string& python,
                                                  std::string_view script, std::string_view input,
                                                  const EmailScriptSentences& sentences,
                                                  const EmailScriptOptions& options) {
    platform::SpawnOptions o;
    o.program = python;
    o.args = {"-I", "-X", "utf8", "-c", std::string(script)};
    o.env = platform::current_environment();
    // The fixed provider servers as this program resolved them, so the
    // script and the core never disagree about them.
    for (const auto& [name, value] : mail_server_settings()) platform::env_set(o.env, name, value);
    o.std_in = platform::Stdio::pipe();
    o.std_out = options.read_output ? platform::Stdio::pipe() : platform::Stdio::null_device();
    o.std_err = platform::Stdio::null_device();
    auto spawned = platform::spawn(o);
    if (!spawned) return err(sentences.cannot_start);
    platform::Child child = std::move(*spawned);
    // Covers the ways out that do not call end_child(), such as an exception, so the interpreter
    // is not left running.
    child.set_kill_on_drop(true);
    if (!child.std_in().is_open()) {
        end_child(child);
        return err(sentences.no_input);
    }

    const auto limit = email_script_time_limit();
    // The write has a deadline because a child that does not read could otherwise block this
    // thread once the pipe is full.
    if (!child.std_in().write_all(input, platform::deadline_after(limit))) {
        end_child(child);
        return err(sentences.cannot_supply);
    }
    // Closing the pipe gives the script its end of input; without it, a read to the end would wait
    // until the time limit.
    child.std_in().close();

    // The clock starts after the input is delivered, so the write and the run each get the full
    // limit.
    const auto started = Clock::now();
    platform::ExitStatus status;
    for (;;) {
        auto state = child.try_wait();
        if (!state) {
            end_child(child);
            return err(sentences.stopped);
        }
        // The outer result says whether the state could be read, the inner optional whether the
        // child has ended. An empty inner value means it is still running.
        if (*state) {
            status = **state;
            break;
        }
        if (Clock::now() - started > limit ||
            (options.watch_account && !accounts::check_account_scope())) {
            end_child(child);
            return err(sentences.timed_out);
        }
        std::this_thread::sleep_for(kEmailScriptPollInterval);
    }

    EmailScriptOutcome outcome{status.code, {}};
    if (!options.read_output) return outcome;
    auto output = child.std_out().read_all(platform::deadline_after(kOutputGrace));
    // A timeout counts as a failure even if some output arrived, so a partial answer is never
    // passed on.
    if (!output || output->timed_out) {
        end_child(child);
        return err(sentences.cannot_read);
    }
    outcome.output = std::move(output->data);
    return outcome;
}

Result<std::string> run_email_script(const std::string& python, std::string_view script,
                                     std::string_view input,
                                     const EmailScriptSentences& sentences) {
    // Uses the default options, so the output is read and the account is watched.
    QV_TRY_ASSIGN(auto outcome, supervise_email_script(python, script, input, sentences));
    return std::move(outcome.output);
}

}  // namespace qv::team_invitation_email
