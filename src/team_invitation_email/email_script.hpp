#pragma once
// One run of an e-mail script by the private Python, supervised on the
// calling thread: the script text goes as "-c" after "-I -X utf8", the input
// (credentials included) only on standard input, standard error is dropped.
// The child is polled at once and then every 100 ms; more than the time limit
// (45 s), or a changed account when the run watches it, kills the child's
// whole process group. The connection test answers with its one line of
// output; the invitation mail answers with its exit status alone.
//
// Each e-mail operation names its own sentences for the ways a run can fail.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::team_invitation_email {

struct EmailScriptSentences {
    std::string cannot_start;   // the interpreter did not start
    std::string no_input;       // it has no input pipe
    std::string cannot_supply;  // writing the input failed
    std::string stopped;        // its state could not be read
    std::string timed_out;      // over the limit, or the account changed
    std::string cannot_read;    // its output could not be collected
};

inline constexpr std::chrono::seconds kEmailScriptTimeLimit{45};
inline constexpr std::chrono::milliseconds kEmailScriptPollInterval{100};

// 45 s; a test build may shorten it through QV_TEST_EMAIL_SCRIPT_LIMIT_MS.
std::chrono::milliseconds email_script_time_limit();

struct EmailScriptOptions {
    // Standard output a pipe, read once the child has exited; else the null
    // device.
    bool read_output = true;
    // Ends the run as soon as the thread's verified-account scope fails.
    bool watch_account = true;
};

struct EmailScriptOutcome {
    int exit_code = 0;   // 128 + the signal when a signal ended it
    std::string output;  // empty unless read
};

Result<EmailScriptOutcome> supervise_email_script(const std::string& python,
                                                  std::string_view script, std::string_view input,
                                                  const EmailScriptSentences& sentences,
                                                  const EmailScriptOptions& options = {});

// Python that both e-mail scripts start with: `smtp_session(host, port,
// context)` opens an SMTP session over TLS, implicit on 465 and STARTTLS
// between two EHLOs on 587, every operation limited to TIMEOUT (12 s).
std::string_view smtp_session_script();

// What the script printed on standard output, whole; the exit status is not
// looked at.
Result<std::string> run_email_script(const std::string& python, std::string_view script,
                                     std::string_view input, const EmailScriptSentences& sentences);

}  // namespace qv::team_invitation_email
