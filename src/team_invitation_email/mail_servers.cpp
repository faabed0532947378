/*
 * Resolves the host names used to reach the two mail providers. The accessors and the list for a
 * child go through one lookup, so they agree for the same environment. Nothing is kept here
 * between calls; the variable is asked for again each time.
 */
#include "team_invitation_email/mail_servers.hpp"

#include "platform/env.hpp"

namespace qv::team_invitation_email {
namespace {

struct Setting {
    const char* variable;
    const char* fallback;
};

constexpr Setting kGmailImap{"DRAVIK_GMAIL_IMAP_HOST", "imap.gmail.com"};
constexpr Setting kGmailSmtp{"DRAVIK_GMAIL_SMTP_HOST", "smtp.gmail.com"};
constexpr Setting kOutlookImap{"DRAVIK_OUTLOOK_IMAP_HOST", "outlook.office365.com"};
constexpr Setting kOutlookSmtp{"DRAVIK_OUTLOOK_SMTP_HOST", "smtp-mail.outlook.com"};

std::string read(const Setting& s) {
    // An empty variable counts as unset: DRAVIK_GMAIL_SMTP_HOST set to "" still gives
    // smtp.gmail.com.
    if (auto v = platform::get_env(s.variable); v && !v->empty()) return *v;
    return s.fallback;
}

}  // namespace

std::string gmail_imap_host() { return read(kGmailImap); }
std::string gmail_smtp_host() { return read(kGmailSmtp); }
std::string outlook_imap_host() { return read(kOutlookImap); }
std::string outlook_smtp_host() { return read(kOutlookSmtp); }

std::vector<std::pair<std::string, std::string>> mail_server_settings() {
    std::vector<std::pair<std::string, std::string>> out;
    // The pairs hold the resolved host, fallback included, so the child needs no defaults of its
    // own.
    for (const Setting* s : {&kGmailImap, &kGmailSmtp, &kOutlookImap, &kOutlookSmtp})
        out.emplace_back(s->variable, read(*s));
    return out;
}

}  // namespace qv::team_invitation_email
