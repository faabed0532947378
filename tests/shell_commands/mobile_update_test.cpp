/*
 * Publishes a mobile update through the page command with a fake npx first on the PATH, then
 * compares the reply and what the fake recorded. The fixture builds a temporary project folder and
 * the script, env() points the command at both, and recorded() reads back the folder and arguments
 * of the run. The last test calls the message clean-up directly and needs no process.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell_commands/mobile_update.hpp"
#include "shell_commands/shell_commands_support.hpp"

namespace qv::shell_commands {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using EnvVars = std::map<std::string, std::optional<std::string>>;

// A stand-in for npx that records its folder and arguments, one per line,
// writes to both streams and exits with $FAKE_NPX_EXIT.
class MobileUpdate : public ::testing::Test {
  protected:
    // Must stay the first member: the two paths below are built from it during initialization.
    fs::path dir = testing::make_temp_dir("qv-mobile-");
    fs::path project = dir / "DravikMobile";
    fs::path record = dir / "npx-args.txt";
    void SetUp() override {
        fs::create_directories(project);
        // The first write to the record truncates it and the later ones append, so it holds one
        // run. The spaces and blank lines in the two outputs are there to be trimmed: the replies
        // expect "published\nwarn", standard output first.
        testing::write_file(dir / "bin" / "npx",
                            "#!/bin/sh\npwd > '" + record.string() +
                                "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                record.string() +
                                "'; done\nprintf '  published\\n'\nprintf 'warn\\n\\n' >&2\nexit "
                                "${FAKE_NPX_EXIT:-0}\n");
        fs::permissions(dir / "bin" / "npx", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }
    EnvVars env(const std::string& exit_code = "0") const {
        return {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                {"DRAVIK_MOBILE_DIR", project.string()},
                {"DRAVIK_DEV", "1"},
                {"FAKE_NPX_EXIT", exit_code}};
    }
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        // An entry is stored only at a line feed, so text after the last one would be dropped. The
        // script ends every entry with one.
        std::string text = testing::read_file(record), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

TEST_F(MobileUpdate, RunsEasWithTheMessageAsOneArgument) {
    auto r = testing::invoke("publish_mobile_update",
                             {{"message", "  Fix \"login\" && rm -rf ~; $(x)  "}}, env());
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json({{"ok", true}, {"output", "published\nwarn"}}));
    // Had a shell read the message, it would have split at the spaces and the semicolon into
    // further entries. One entry with $(x) intact shows it was passed on as a single argument.
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{project.string(), "--no", "--", "eas", "update", "--branch",
                                        "preview", "--message=Fix 'login' && rm -rf ~; $(x)",
                                        "--non-interactive"}));
}

TEST_F(MobileUpdate, FailingRunIsStillAReply) {
    auto r = testing::invoke("publish_mobile_update", {{"message", "x"}}, env("3"));
    ASSERT_TRUE(r.ok) << r.value;
    // Two results are nested here: r.ok says the command answered, while the inner ok turns false
    // because npx exited with 3.
    EXPECT_EQ(r.value["ok"], false);
    EXPECT_EQ(r.value["output"], "published\nwarn");
}

TEST_F(MobileUpdate, RefusalsAndMissingPieces) {
    auto vars = env();
    vars["DRAVIK_DEV"] = std::nullopt;
    auto off = testing::invoke("publish_mobile_update", {{"message", "x"}}, vars);
    EXPECT_EQ(off.value, "Dev mode not enabled");
    // The missing record shows that the refusal came before npx was started.
    EXPECT_FALSE(fs::exists(record));

    vars = env();
    vars["DRAVIK_MOBILE_DIR"] = (dir / "absent").string();
    auto absent = testing::invoke("publish_mobile_update", {{"message", "x"}}, vars);
    EXPECT_EQ(absent.value, "DravikMobile directory not found at " + (dir / "absent").string());

    vars = env();
    // This folder is never created, so no npx can be found. Only the start of the message is
    // compared, since the rest is the reason for the failure.
    vars["PATH"] = (dir / "empty").string();
    auto no_npx = testing::invoke("publish_mobile_update", {{"message", "x"}}, vars);
    EXPECT_EQ(no_npx.value.get<std::string>().rfind("Failed to run eas update: ", 0), 0u)
        << no_npx.value;
}

TEST(MobileUpdateMessage, TrimsDefaultsAndSwapsQuotes) {
    // The bytes E3 80 80 are the ideographic space U+3000, so trimming covers more than ASCII
    // blanks. Inner spaces stay, and a message with nothing left becomes "Update".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Update"},
        {" \t\xE3\x80\x80 ", "Update"},
        {"  two  words  ", "two  words"},
        {"say \"hi\" it's", "say 'hi' it's"},
        {"-h", "-h"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mobile_update_message(in), out) << in;
}

}  // namespace
}  // namespace qv::shell_commands
