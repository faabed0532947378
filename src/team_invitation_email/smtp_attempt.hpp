#pragma once
// One SMTP submission of one invitation mail by the private Python. The
// sending account, the recipient and the mail travel only on standard input
// as one JSON object {address, password, host, port, to, subject, text}; the
// script prints nothing and answers by its exit status alone. It is never
// retried: anything but exit status 0 leaves the delivery in doubt.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::team_invitation_email {

inline constexpr std::size_t kMaxSmtpInputBytes = 32768;
inline constexpr std::string_view kCannotStartEmailRuntime = "Cannot start email runtime";
inline constexpr std::string_view kEmailInputUnavailable = "Email input unavailable";

// Delivered (exit status 0) or not; the two sentences above when the
// interpreter did not start or has no input pipe.
Result<bool> run_smtp_attempt(const std::string& python, const json::Json& input);

// The script the interpreter runs, the program's own text.
std::string_view smtp_attempt_script();

}  // namespace qv::team_invitation_email
