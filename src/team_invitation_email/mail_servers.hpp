#pragma once
// The fixed mail servers of Gmail and Outlook accounts. Each is a setting:
// the environment variable when it holds text, else the provider's public
// server.
//
//   DRAVIK_GMAIL_IMAP_HOST     imap.gmail.com
//   DRAVIK_GMAIL_SMTP_HOST     smtp.gmail.com          (465, implicit TLS)
//   DRAVIK_OUTLOOK_IMAP_HOST   outlook.office365.com
//   DRAVIK_OUTLOOK_SMTP_HOST   smtp-mail.outlook.com   (587, STARTTLS)
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::team_invitation_email {

inline constexpr int kImapTlsPort = 993;
inline constexpr int kGmailSmtpPort = 465;
inline constexpr int kOutlookSmtpPort = 587;

std::string gmail_imap_host();
std::string gmail_smtp_host();
std::string outlook_imap_host();
std::string outlook_smtp_host();

// The four settings as they stand, by variable name, for a child that
// signs in to these servers itself.
std::vector<std::pair<std::string, std::string>> mail_server_settings();

}  // namespace qv::team_invitation_email
