#include <gtest/gtest.h>

#include "shell_commands/changelog.hpp"
#include "shell_commands/shell_commands_support.hpp"

namespace qv::shell_commands {
namespace {
using Json = nlohmann::json;
using EnvVars = std::map<std::string, std::optional<std::string>>;

Result<Json> fetch_from(const Json& route) {
    testing::FakeReleaseServer server(Json{{"/changelog.json", route}});
    testing::ScopedEnv env(testing::release_env(server));
    return fetch_changelog();
}

TEST(Changelog, AnswersTheParsedDocument) {
    struct Case {
        Json route;
        Json expected;
    };
    const std::vector<Case> cases = {
        {{{"body", R"({"versions":[{"v":"1.4.0","notes":["a"]}]})"}},
         {{"versions", {{{"v", "1.4.0"}, {"notes", {"a"}}}}}}},
        {{{"body", "[]"}}, Json::array()},
        {{{"body", " \"just text\" "}}, "just text"},
        {{{"status", 203}, {"body", "null"}}, nullptr},
        // Latin-1 bodies are decoded by their charset.
        {{{"body_b64", "ImNhZukiCg=="},
          {"headers", {{"content-type", "application/json; charset=ISO-8859-1"}}}},
         "caf\xC3\xA9"},
        // Without a charset the body is UTF-8, and a bad byte is replaced.
        {{{"body_b64", "ImNhZukiCg=="}}, "caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto r = fetch_from(c.route);
        ASSERT_TRUE(r) << c.route << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.route;
    }
}

TEST(Changelog, StatusAndParseFailures) {
    struct Case {
        Json route;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"status", 404}, {"body", "{}"}}, "HTTP 404 Not Found"},
        {{{"status", 500}, {"body", "{}"}}, "HTTP 500 Internal Server Error"},
        {{{"status", 599}, {"body", "{}"}}, "HTTP 599 <unknown status code>"},
        {{{"status", 304}}, "HTTP 304 Not Modified"},
        {{{"status", 302},
          {"headers", {{"location", "https://storage.localhost:{PORT}/other.json"}}}},
         "HTTP 302 Found"},
        {{{"body", ""}}, "Parse failed: EOF while parsing a value at line 1 column 0"},
        {{{"body", "<html>"}}, "Parse failed: expected value at line 1 column 1"},
        {{{"body", "{\"a\":1} x"}}, "Parse failed: trailing characters at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto r = fetch_from(c.route);
        ASSERT_FALSE(r) << c.route;
        EXPECT_EQ(r.error(), c.error) << c.route;
    }
}

TEST(Changelog, NoResponseInTenSecondsIsAFetchFailure) {
    auto r = fetch_from({{"delay_head_ms", 30000}, {"body", "[]"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Fetch failed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(Changelog, ABodyThatStallsIsAReadFailure) {
    auto r = fetch_from({{"stall_body", true}, {"body", "[1,"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Read failed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(Changelog, UntrustedServerAndNoHost) {
    {
        testing::FakeReleaseServer server(Json{{"/changelog.json", {{"body", "[]"}}}});
        auto vars = testing::release_env(server);
        vars["DRAVIK_RELEASE_STORAGE_CA_FILE"] = std::nullopt;
        testing::ScopedEnv env(vars);
        auto r = fetch_changelog();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Fetch failed: ", 0), 0u) << r.error();
    }
    {
        // Plain http is not spoken.
        testing::ScopedEnv env(EnvVars{{"DRAVIK_RELEASE_STORAGE_ORIGIN", "http://127.0.0.1:9"}});
        auto r = fetch_changelog();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Fetch failed: ", 0), 0u) << r.error();
    }
}

TEST(Changelog, ThroughThePageCommand) {
    testing::FakeReleaseServer server(Json{{"/changelog.json", {{"status", 404}}}});
    auto r = testing::invoke("fetch_changelog", Json::object(), testing::release_env(server));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "HTTP 404 Not Found");
}

TEST(Changelog, BodyDecoding) {
    EXPECT_EQ(decode_body_text("\x80\xE9", "text/plain; charset=\"windows-1252\""),
              "\xE2\x82\xAC\xC3\xA9");
    EXPECT_EQ(decode_body_text("\xC3\xA9", "application/json"), "\xC3\xA9");
    EXPECT_EQ(decode_body_text("\xC3\xA9", "application/json;charset=utf-8"), "\xC3\xA9");
    EXPECT_EQ(decode_body_text("\xE9", "application/json; charset=koi8-r"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv::shell_commands
