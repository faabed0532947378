/*
 * Sets up what an e-mail test needs outside the program: a Node process that plays the mail
 * servers, a symlink in the place of the bundled Python, and entries in the credential store.
 * MailServers hands its settings to the Node script as one JSON argument and learns what happened
 * from a log in its own temporary folder. PrivatePython objects share one resource folder per
 * process, so a link changed through one is seen through the others. The last two functions read
 * /proc directly.
 */
#include "team_invitation_email/email_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/resources.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_info.hpp"
#include "settings/credentials.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::testing {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Sixteen addresses, one per test that starts servers, so tests running in
// parallel never share a port.
std::string alt_names() {
    std::string names;
    for (int i = 1; i <= 16; ++i) names += (i > 1 ? ",IP:127.60.0." : "IP:127.60.0.") + std::to_string(i);
    return names;
}

// The static initialiser runs on the first call only, so the folder is made and published once.
const fs::path& resource_folder() {
    static const fs::path dir = [] {
        auto d = make_temp_dir("qv-email-resources-");
        fs::create_directories(d / "bundled-python");
        app::publish_resource_dir(d.string());
        return d;
    }();
    return dir;
}

// The old link goes first because create_symlink fails on a name that exists. A missing link is no
// error; a failed create_symlink throws.
void point_python_at(const fs::path& target) {
    const fs::path link = resource_folder() / "bundled-python" / "python";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link);
}

}  // namespace

MailServers::MailServers(const Options& options)
    : address_("127.60.0." + std::to_string(options.octet)), dir_(make_temp_dir("qv-mail-")) {
    const TestTls& tls = test_tls_for(alt_names());
    env_.set("SSL_CERT_FILE", tls.ca_cert.string());
    for (const char* name : {"DRAVIK_GMAIL_IMAP_HOST", "DRAVIK_GMAIL_SMTP_HOST",
                             "DRAVIK_OUTLOOK_IMAP_HOST", "DRAVIK_OUTLOOK_SMTP_HOST"})
        env_.set(name, address_);
    Json config = {{"address", address_},
                   {"cert", tls.server_cert.string()},
                   {"key", tls.server_key.string()},
                   {"log", (dir_ / "log.jsonl").string()},
                   {"users", options.users},
                   {"refuseRecipients", options.refuse_recipients},
                   {"silentImap", options.silent_imap},
                   {"stallData", options.stall_data}};
    fake_ = std::make_unique<NodeFake>(
        std::vector<std::string>{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_mail_servers.js"), config.dump()},
        "fake mail servers");
}

// Reads the file anew on each call, so a test can poll it while the servers run. With no log file
// yet the result is empty.
std::vector<Json> MailServers::log() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

PrivatePython::PrivatePython() {
    env_.set("QV_TEST_PYTHON_MODE", std::nullopt);
    use_build_python();
}

void PrivatePython::use_build_python() { point_python_at((std::string(QV_BINARY_DIR) + "/bundled-python/python")); }

void PrivatePython::use_stand_in(const std::string& mode) {
    env_.set("QV_TEST_PYTHON_MODE", mode);
    point_python_at((std::string(QV_SOURCE_DIR) + "/tests/team_invitation_email/python_stand_in.sh"));
}

void PrivatePython::remove() {
    std::error_code ec;
    fs::remove(program(), ec);
}

fs::path PrivatePython::program() const { return resource_folder() / "bundled-python" / "python"; }

SkillCredentials::~SkillCredentials() {
    for (const auto& key : keys_)
        (void)platform::credential_store()->remove(settings::kCredentialService, "skill_cred_" + key);
}

// A failed ASSERT leaves only this function, before the key is recorded; the calling test goes on.
void SkillCredentials::set(const std::string& key, const std::string& value) {
    auto w = platform::credential_store()->write(settings::kCredentialService, "skill_cred_" + key, value);
    ASSERT_TRUE(w) << w.error();
    keys_.push_back(key);
}

// The key stays in keys_, so the destructor removes it again and ignores the result.
void SkillCredentials::remove(const std::string& key) {
    (void)platform::credential_store()->remove(settings::kCredentialService, "skill_cred_" + key);
}

std::vector<platform::ProcessEntry> own_children() {
    std::vector<platform::ProcessEntry> out;
    const auto self = platform::current_pid();
    for (auto& p : platform::process_snapshot())
        if (p.parent_pid == self) out.push_back(std::move(p));
    return out;
}

std::vector<std::string> process_environment(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    // Entries are separated by NUL, not line feeds, so a value may itself contain a line feed.
    for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
    return out;
}

bool process_gone(std::uint32_t pid) {
    // A zombie still has its folder; its state letter is Z.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold a ')' itself, so the last one counts: in "42 (a) b) Z 1" it
    // is at index 8 and the state at 10.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace qv::testing
