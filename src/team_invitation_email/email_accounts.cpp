/*
 * Turns the stored Email Setup list and the credential store into an account that can send mail.
 * An entry supplies only the id and the type; those two give the credential key names, and the
 * values read under them are checked before they become an account. Listing the senders runs the
 * same resolution over the whole list and keeps the entries that pass, so the list and a later
 * send apply the same rules. Nothing is cached between calls, so a changed credential takes effect
 * on the next one.
 */
#include "team_invitation_email/email_accounts.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "settings/skill_credentials.hpp"
#include "team_invitation_email/control_characters.hpp"
#include "team_invitation_email/mail_servers.hpp"
#include "util/json_equal.hpp"
#include "util/unicode.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::team_invitation_email {
namespace {

constexpr const char* kCannotRead = "Cannot read Email Setup";
constexpr const char* kInvalidSetup = "Email Setup is invalid";
constexpr const char* kChooseAccount = "Choose an account from Email Setup";
constexpr const char* kInvalidAccount = "Invalid email account";
constexpr const char* kUnsupported = "Unsupported email account";
constexpr const char* kFinishConfiguring =
    "Finish configuring this account in Settings \u2192 Email Setup";
constexpr const char* kConfigureSmtp =
    "Configure an SMTP host and TLS port 465 or 587 in Email Setup";

// One row per supported type, with the base names of its two credentials. The order of the rows is
// also the order of the fallback accounts in read_email_setup().
struct TypeKeys {
    std::string_view type;
    std::string_view address;
    std::string_view password;
};
constexpr std::array<TypeKeys, 3> kTypes{{
    {"gmail", "GMAIL_ADDRESS", "GMAIL_APP_PASSWORD"},
    {"outlook", "OUTLOOK_EMAIL", "OUTLOOK_APP_PASSWORD"},
    {"imap", "IMAP_EMAIL", "IMAP_PASSWORD"},
}};

std::string read_credential(const std::string& key, std::string_view business_id) {
    return settings::read_skill_credential(key, business_id);
}

bool has_white_space(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const char32_t c = unicode::next_code_point(text, i);
        // Bytes that do not decode to a code point are passed over here; they do not count as
        // white space.
        if (c != unicode::kNotACodePoint && unicode::is_white_space(c)) return true;
    }
    return false;
}

// Only a rough test: some text, an @ somewhere and no control characters. The last part matters
// because a line break in an address could split a mail header.
bool usable_address(std::string_view address) {
    return !address.empty() && address.find('@') != std::string_view::npos &&
           !has_control_character(address);
}

bool usable_host(std::string_view host) {
    return !host.empty() && host.size() <= 253 && !has_white_space(host);
}

}  // namespace

// Only plain digits are accepted, so "465" gives 465 while " 465", "+465" and an empty text give
// 0. Callers can treat 0 as not configured, since it is never an accepted SMTP port.
int parse_port_credential(std::string_view text) {
    if (text.empty()) return 0;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Checked after every digit, so value cannot overflow however long the text is: "65536"
        // reaches 65536 on its last digit and returns 0.
        if (value > 65535) return 0;
    }
    return static_cast<int>(value);
}

Result<std::vector<json::Json>> read_email_setup() {
    QV_TRY_ASSIGN(auto text, backend::run_node_api({"settings-kv-get", std::string(kEmailSetupKey)}));
    const json::Json reply = json::Json::parse(text, nullptr, false);
    const json::Json* success = json::member(reply, "success");
    if (reply.is_discarded() || !success || !success->is_boolean() || !success->get<bool>())
        return err(kCannotRead);
    // A successful reply with no data, or with an empty string, counts as an empty list and leads
    // to the fallback below. Stored text that is present but is not a JSON array is an error
    // instead.
    std::string stored = "[]";
    if (const json::Json* data = json::member(reply, "data");
        data && data->is_string() && !data->get_ref<const std::string&>().empty())
        stored = data->get<std::string>();
    json::Json list = json::Json::parse(stored, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return err(kInvalidSetup);
    std::vector<json::Json> entries(list.begin(), list.end());
    if (!entries.empty()) return entries;
    // Each fallback entry uses its type as its id, which makes email_credential_keys() leave the
    // suffix off and find the same unsuffixed address that was tested here. The empty business id
    // is the one used for this test.
    for (const auto& t : kTypes) {
        if (read_credential(std::string(t.address), "").empty()) continue;
        entries.push_back(json::Json{{"id", t.type}, {"type", t.type}, {"label", t.type}});
    }
    return entries;
}

// Checks the id before it becomes part of a key name. With type "imap" and an accepted id "work",
// the keys are IMAP_EMAIL_work, IMAP_PASSWORD_work, SMTP_HOST_work and SMTP_PORT_work; with the id
// "imap" they have no suffix. The SMTP keys are filled in for every type, although only imap
// accounts read them.
Result<EmailCredentialKeys> email_credential_keys(std::string_view type, std::string_view id) {
    if (!workspace_pilot::is_safe_identifier(id)) return err(kChooseAccount);
    std::string suffix;
    if (id != "gmail" && id != "outlook" && id != "imap") suffix = "_" + std::string(id);
    for (const auto& t : kTypes) {
        if (t.type != type) continue;
        return EmailCredentialKeys{std::string(t.address) + suffix, std::string(t.password) + suffix,
                                   "SMTP_HOST" + suffix, "SMTP_PORT" + suffix};
    }
    return err(kUnsupported);
}

// The first entry with the id wins, so a later duplicate is never looked at. The result contains
// the password in clear, so callers must copy out only the fields they need before passing
// anything on.
Result<json::Json> resolve_sending_account_in(const std::vector<json::Json>& entries,
                                              std::string_view sender_id,
                                              std::string_view business_id) {
    const json::Json* found = nullptr;
    for (const auto& entry : entries) {
        if (json::string_is(json::member(entry, "id"), sender_id)) {
            found = &entry;
            break;
        }
    }
    if (!found) return err(kChooseAccount);
    const json::Json* type = json::member(*found, "type");
    if (!type || !type->is_string()) return err(kInvalidAccount);
    const std::string& type_text = type->get_ref<const std::string&>();
    QV_TRY_ASSIGN(auto keys, email_credential_keys(type_text, sender_id));

    std::string address = read_credential(keys.address, business_id);
    std::string password = read_credential(keys.password, business_id);
    // Address and password are checked before the server, so an account lacking both credentials
    // and a host is reported as unfinished, not as having a bad SMTP host.
    if (!usable_address(address) || password.empty()) return err(kFinishConfiguring);

    std::string host;
    int port = 0;
    if (type_text == "gmail") {
        host = gmail_smtp_host();
        port = kGmailSmtpPort;
    } else if (type_text == "outlook") {
        host = outlook_smtp_host();
        port = kOutlookSmtpPort;
    } else {
        host = read_credential(keys.smtp_host, business_id);
        port = parse_port_credential(read_credential(keys.smtp_port, business_id));
    }
    // The fixed providers pass through this check too. For an imap account, a port credential of
    // "25" parses to 25 and is refused, as is the 0 that stands for unreadable text.
    if (!usable_host(host) || (port != 465 && port != 587)) return err(kConfigureSmtp);
    return json::Json{{"address", std::move(address)},
                      {"password", std::move(password)},
                      {"host", std::move(host)},
                      {"port", port}};
}

Result<json::Json> resolve_sending_account(std::string_view sender_id,
                                           std::string_view business_id) {
    QV_TRY_ASSIGN(auto entries, read_email_setup());
    return resolve_sending_account_in(entries, sender_id, business_id);
}

Result<json::Json> workspace_invitation_senders() {
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    QV_TRY_ASSIGN(auto entries, read_email_setup());
    json::Json senders = json::Json::array();
    for (const auto& entry : entries) {
        const json::Json* id = json::member(entry, "id");
        if (!id || !id->is_string()) continue;
        // An entry that cannot be resolved is skipped, so one unfinished account does not hide the
        // others.
        auto account = resolve_sending_account_in(entries, id->get_ref<const std::string&>(), "");
        if (!account) continue;
        const json::Json* label = json::member(entry, "label");
        // Only these three fields leave the function; the password in the resolved account stays
        // behind.
        senders.push_back(json::Json{{"id", *id},
                                     {"address", (*account)["address"]},
                                     {"label", label ? *label : json::Json(nullptr)}});
    }
    // The account is checked again after the slow credential reads, so a list gathered while the
    // account changed is dropped instead of returned.
    QV_TRY(accounts::check_account_scope());
    return senders;
}

}  // namespace qv::team_invitation_email
