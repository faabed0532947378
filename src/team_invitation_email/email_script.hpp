#pragma once
// One run of an e-mail script by the private Python, supervised on the
// calling thread: the script text goes as "-c" after "-I -X utf8", the input
// (credentials included) only on standard input, standard error is dropped.
// The child is polled at once and then every 100 ms; on each poll the
// thread's account scope is checked, and a changed account or more than the
// time limit (45 s) kills the child's whole process group. The exit status is
// not looked at: the script's one line of output is its answer.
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

// What the script printed on standard output, whole.
Result<std::string> run_email_script(const std::string& python, std::string_view script,
                                     std::string_view input, const EmailScriptSentences& sentences);

}  // namespace qv::team_invitation_email
