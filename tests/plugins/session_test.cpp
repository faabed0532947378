// The catalogue through qv-invoke, the real program's command table: the
// missing credentials against the Secret Service of a private D-Bus session,
// and a first install whose marker cannot be written.
#include <gtest/gtest.h>

#include <sstream>

#include "plugins_fixture.hpp"

namespace qv::testing {
namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// qv-invoke with the calls, started in `cwd` after `prelude` (shell text);
// its output goes through a pipe, so limits the prelude sets on files do not
// touch the replies.
std::string invoke_line(const fs::path& cwd, const std::vector<std::pair<std::string, Json>>& calls,
                        const std::string& prelude = "") {
    std::string line =
        "cd " + quoted(cwd.string()) + " && (" + prelude + "exec " + quoted(QV_INVOKE);
    for (const auto& [name, args] : calls) line += " " + quoted(name) + " " + quoted(args.dump());
    return line + ") | cat";
}

std::vector<Json> lines(const std::string& out) {
    std::vector<Json> r;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) r.push_back(Json::parse(l));
    return r;
}

class SessionTest : public CatalogTest {
  protected:
    RunResult in_session(const std::string& script) {
        return run_in_session(home_, {"bash", "-c", script});
    }
};

TEST_F(SessionTest, MissingCredentialsComeFromTheCredentialStoreTrimmed) {
    auto m = manifest_json("creds");
    m["credentials"] = {"SVC_SPACE_KEY", "SVC_SET_KEY", "SVC_NONE_KEY", "SVC_SPACE_KEY",
                        "TWITTER_API_KEY"};
    add_package(m);
    add_package(manifest_json("plain"));
    auto r = in_session(invoke_line(
        work_, {{"save_skill_cred", {{"key", "SVC_SPACE_KEY"}, {"value", " \t\u00a0\u3000"}}},
                {"save_skill_cred", {{"key", "SVC_SET_KEY"}, {"value", "s3cr3t-value"}}},
                {"list_catalog_plugins", Json::object()}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = lines(r.out);
    ASSERT_EQ(replies.size(), 3u) << r.out;
    EXPECT_EQ(replies[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(replies[1], Json({{"ok", nullptr}}));
    const Json list = replies[2]["ok"];
    ASSERT_EQ(list.size(), 2u) << r.out;
    EXPECT_EQ(list[0]["id"], "creds");
    EXPECT_EQ(list[0]["connected"], false);
    EXPECT_EQ(list[0]["missingCredentials"],
              Json({"SVC_SPACE_KEY", "SVC_NONE_KEY", "SVC_SPACE_KEY", "TWITTER_API_KEY"}));
    EXPECT_EQ(list[1]["connected"], true);
    EXPECT_EQ(list[1]["missingCredentials"], Json::array());
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(SessionTest, AFirstInstallWhoseMarkerCannotBeWrittenLeavesNothingBehind) {
    // An empty SKILL.md still copies under a file size limit of zero; the
    // marker then cannot be written.
    add_package(manifest_json("demo"), "");
    auto r = run_program({"bash", "-c",
                          invoke_line(work_, {{"install_catalog_plugin", {{"id", "demo"}}}},
                                      "trap '' XFSZ && ulimit -f 0 && ")},
                         {{"HOME", home_.path().string()}, {"DISPLAY", std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = lines(r.out);
    ASSERT_EQ(replies.size(), 1u) << r.out;
    EXPECT_EQ(replies[0]["err"], "Failed to write plugin marker: File too large");
    EXPECT_FALSE(fs::exists(skills() / "demo"));
    EXPECT_FALSE(fs::exists(skills()));
    // The next try is not taken for a custom skill.
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    EXPECT_TRUE(fs::is_regular_file(skills() / "demo" / ".dravik-plugin.json"));
}

}  // namespace
}  // namespace qv::testing
