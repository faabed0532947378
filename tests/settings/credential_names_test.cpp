// Every credential name the bundle asks the credential server for must be
// one the server hands out: the bundle's own sources are scanned for the
// names its reads name, and each is judged by the server's rule (with the
// name listed in `skillCredKeys`, as saving it lists it).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "settings/settings_support.hpp"
#include "settings/skill_credentials.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// The calls through which the bundle reads a credential by name.
const std::vector<std::string> kReaders = {"getSkillCredential(", "requireSkillCredential(",
                                           "requiredKey(", "credential("};

// Each quoted first argument of a reader call in `text`.
void collect_names(const std::string& text, std::set<std::string>& names) {
    for (const auto& reader : kReaders) {
        for (auto at = text.find(reader); at != std::string::npos; at = text.find(reader, at + 1)) {
            // A reader's own name, not the end of a longer one.
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) ||
                           text[at - 1] == '_' || text[at - 1] == '$'))
                continue;
            auto p = at + reader.size();
            while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
            if (p >= text.size() || (text[p] != '\'' && text[p] != '"' && text[p] != '`')) continue;
            const char quote = text[p];
            auto end = text.find(quote, p + 1);
            if (end == std::string::npos) continue;
            names.insert(text.substr(p + 1, end - p - 1));
        }
    }
}

std::set<std::string> bundle_credential_names() {
    std::set<std::string> names;
    for (const char* folder : {"ops", "lib"}) {
        const fs::path root = fs::path(QV_SOURCE_DIR) / "bundle" / folder;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file() && e.path().extension() == ".js")
                collect_names(testing::read_file(e.path()), names);
        }
    }
    return names;
}

TEST(CredentialNames, EveryNameTheBundleAsksForIsOneTheServerHandsOut) {
    const auto names = bundle_credential_names();
    // The scan finds the reads it is meant to find.
    for (const char* known : {"PAYMENTS_API_KEY", "SMTP_PASSWORD", "BREVO_API_KEY", "PLAID_SECRET",
                              "TWITTER_BEARER_TOKEN", "DISCORD_BOT_TOKEN"})
        EXPECT_TRUE(names.count(known)) << known;

    testing::TempHome home;
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& n : names) listed.push_back(n);
    testing::write_file(testing::config_file(home),
                        nlohmann::json{{"skillCredKeys", listed}}.dump());
    for (const auto& n : names) EXPECT_TRUE(is_allowed_credential_key(n)) << n;
}

TEST(CredentialNames, TheScanSeesAReadOfANameTheServerRefuses) {
    std::set<std::string> names;
    collect_names(
        "const key = await credential('payments_api_key', business);\n"
        "pass: await requireSkillCredential(\"smtp password\", business, 'x')\n"
        "send.credential(k, business); mycredential('IGNORED')",
        names);
    EXPECT_EQ(names, (std::set<std::string>{"payments_api_key", "smtp password"}));
    testing::TempHome home;
    testing::write_file(testing::config_file(home),
                        R"({"skillCredKeys":["payments_api_key","smtp password"]})");
    for (const auto& n : names) EXPECT_FALSE(is_allowed_credential_key(n)) << n;
}

}  // namespace
}  // namespace qv::settings
