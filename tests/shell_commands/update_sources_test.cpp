/*
 * Checks how a list of changes is gathered from a notes file or a Git repository, partly through
 * the page commands and partly by direct calls. Notes text is split into lines, trimmed and freed
 * of list markers; a folder goes to git log, with the range chosen from the tags. Tests on the
 * UpdateSources fixture build their input in a temporary folder, while the parser and the line
 * helpers are tested on plain strings. Failures are compared by their text, since that text is
 * what the caller gets.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell_commands/lines.hpp"
#include "shell_commands/shell_commands_support.hpp"
#include "shell_commands/update_sources.hpp"

namespace qv::shell_commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so the folder is made afresh and removed
// in TearDown, and files or repositories of one test cannot reach another.
class UpdateSources : public ::testing::Test {
  protected:
    fs::path dir = testing::make_temp_dir("qv-updates-");
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(UpdateSources, NotesFileThroughThePageCommand) {
    // The heading and the blank line give no entry. "2. " loses its marker while "4. " and "10. "
    // stay as text, and "-Fixed" stays whole because no space follows the dash.
    testing::write_file(
        dir / "notes.md",
        "## 1.4.0\n- Fixed the login loop\n*   Faster start-up\n+ Offline mode\n2. New icons\n"
        "4. Better sync\n10. Dark mode\n-Fixed\nx\n\n");
    auto r = testing::invoke("scan_updates_source", {{"path", (dir / "notes.md").string()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json({"Fixed the login loop", "Faster start-up", "Offline mode", "New icons",
                             "4. Better sync", "10. Dark mode", "-Fixed", "x"}));

    // On failure `ok` is false and `value` holds the error text in place of the list.
    auto missing = testing::invoke("scan_updates_source", {{"path", "/nonexistent"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Path does not exist");
    auto missing_repo = testing::invoke("git_get_changelog", {{"repoPath", "/nonexistent"}});
    EXPECT_EQ(missing_repo.value, "Path does not exist");
}

TEST(ParseNotes, LineRules) {
    struct Case {
        std::string text;
        ChangeList expected;
    };
    // "# Title" and "#tag" are both skipped, so a heading needs no space after the hash. Number
    // markers go for 1 and 3 but stay for 4. In the last case "- " is removed first and the em
    // space behind it is trimmed afterwards, which leaves "x".
    const std::vector<Case> cases = {
        {"# Title\n#tag\n- a\n", {"a"}},
        {"1. one\n3. three\n4. four\n", {"one", "three", "4. four"}},
        {"-   \n* \n1.  \n", {"-", "*", "1."}},  // trimmed first: no space left after the marker
        {"- a\r\n- b\r\nc\r", {"a", "b", "c"}},  // Windows line ends
        {"\xC2\xA0- spaced\xE3\x80\x80\n", {"spaced"}},  // Unicode white space trims
        {"  -  nested - dash  \n", {"nested - dash"}},
        {"1.no space\n- \xE2\x80\x83x\n", {"1.no space", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_notes(c.text), c.expected) << c.text;
}

TEST(ParseNotes, StopsAtFortyEntries) {
    std::string text = "# head\n";
    // Items alternate with blank lines below a heading, so ending at item 40 shows that the limit
    // counts entries, not lines.
    for (int i = 1; i <= 55; ++i) text += "- item " + std::to_string(i) + "\n\n";
    auto out = parse_notes(text);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out.front(), "item 1");
    EXPECT_EQ(out.back(), "item 40");
}

TEST_F(UpdateSources, UnreadableOrOddPaths) {
    // The explicit length of 8 keeps the embedded zero bytes; without it the string would end at
    // the first one. The bytes are a byte order mark and "- a" in UTF-16, and 0xFF cannot occur in
    // UTF-8.
    testing::write_file(dir / "utf16.md", std::string("\xFF\xFE-\0 \0a\0", 8));
    // In UTF-8 0xE9 opens a three-byte sequence, but a newline follows it, so the text does not
    // decode.
    testing::write_file(dir / "latin1.md", "- caf\xE9\n");
    for (auto name : {"utf16.md", "latin1.md"}) {
        auto r = scan_updates_source((dir / name).string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Cannot read file: ", 0), 0u) << r.error();
    }
    // The device exists, so the answer differs from the one for a missing path: it is turned down
    // for its kind.
    auto dev = scan_updates_source("/dev/null");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error(), "Path is neither a file nor a directory");
    testing::write_file(dir / "empty.md", "");
    auto empty = scan_updates_source((dir / "empty.md").string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(UpdateSources, NotesFilesAreReadUpToOneMebibyte) {
    const std::string line = "- entry\n";
    std::string fits;
    while (fits.size() + line.size() <= 1024 * 1024) fits += line;
    // The line has 8 bytes and 1048576 / 8 = 131072 without remainder, so the loop alone fills the
    // file. The resize pads with blank lines if the length of the line is ever changed.
    fits.resize(1024 * 1024, '\n');
    testing::write_file(dir / "fits.md", fits);
    auto ok = scan_updates_source((dir / "fits.md").string());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 40u);

    const std::string refused = "Cannot read file: a notes file may hold at most 1 MiB";
    // One byte more, 1048577 in all, crosses the limit.
    testing::write_file(dir / "over.md", fits + "\n");
    auto over = scan_updates_source((dir / "over.md").string());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), refused);

    // A sparse 3 GB file takes no disk and must not be read at all.
    {
        testing::write_file(dir / "huge.md", "");
        // The cast must come before the shift: 3 << 30 is 3221225472, too large for a 32-bit int.
        fs::resize_file(dir / "huge.md", std::uintmax_t(3) << 30);
    }
    auto huge = testing::invoke("scan_updates_source", {{"path", (dir / "huge.md").string()}});
    EXPECT_FALSE(huge.ok);
    EXPECT_EQ(huge.value, refused);
}

TEST_F(UpdateSources, PlainFolderIsNoRepository) {
    auto r = testing::invoke("git_get_changelog", {{"repoPath", dir.string()}});
    EXPECT_EQ(r.value, "Selected folder is not a valid Git repository");
    auto scan = scan_updates_source(dir.string());
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "Selected folder is not a valid Git repository");
}

TEST_F(UpdateSources, NoGitOnThePath) {
    testing::git_init(dir);
    testing::git_commit(dir, "first");
    // The repository is valid and was built with the normal PATH. For this call PATH names a
    // folder that does not exist, so git cannot be started, and the answer is the same as for a
    // plain folder.
    auto r = testing::invoke("git_get_changelog", {{"repoPath", dir.string()}},
                             {{"PATH", (dir / "nothing").string()}});
    EXPECT_EQ(r.value, "Selected folder is not a valid Git repository");
}

TEST_F(UpdateSources, WithoutTagsTheLastTwentyNewestFirst) {
    testing::git_init(dir);
    for (int i = 1; i <= 25; ++i) testing::git_commit(dir, "change " + std::to_string(i));
    auto r = git_get_changelog(dir.string());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 20u);
    EXPECT_EQ(r->front(), "change 25");
    EXPECT_EQ(r->back(), "change 6");
}

TEST_F(UpdateSources, RangesFollowTheTags) {
    struct Case {
        const char* name;
        std::vector<std::string> script;  // "c:subject" commits, "t:name" tags HEAD
        ChangeList expected;
    };
    // With two or more commits after the latest tag, those are the list. With none or one, the
    // list starts at the tag before, so in the third case "c" is joined by "b". If there is no
    // earlier tag, the list holds just what follows the only tag, which may be nothing.
    const std::vector<Case> cases = {
        {"two or more after the latest tag", {"c:a", "t:v1", "c:b", "c:c", "c:d"}, {"d", "c", "b"}},
        {"latest tag on HEAD lists from the tag before",
         {"c:a", "t:v1", "c:b", "c:c", "t:v2"},
         {"c", "b"}},
        {"one after the latest tag lists from the tag before",
         {"c:a", "t:v1", "c:b", "t:v2", "c:c"},
         {"c", "b"}},
        {"one after the only tag", {"c:a", "t:v1", "c:b"}, {"b"}},
        {"only tag on HEAD gives nothing", {"c:a", "c:b", "t:v1"}, {}},
    };
    for (const auto& c : cases) {
        // `c` refers into the vector, so the pointer difference is the index of the case and gives
        // it a repository folder of its own.
        fs::path repo = dir / std::to_string(&c - cases.data());
        testing::git_init(repo);
        for (const auto& step : c.script) {
            if (step[0] == 'c')
                testing::git_commit(repo, step.substr(2));
            else
                testing::git(repo, {"tag", step.substr(2)});
        }
        auto r = git_get_changelog(repo.string());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

TEST_F(UpdateSources, MergesAreLeftOutAndBadBytesReplaced) {
    testing::git_init(dir);
    testing::git_commit(dir, "base");
    testing::git(dir, {"checkout", "-q", "-b", "side"});
    testing::git_commit(dir, "side work");
    testing::git(dir, {"checkout", "-q", "main"});
    testing::git_commit(dir, "caf\xC3\xA9 fix");
    // The repository asks for Latin-1 output: git then prints bytes that are
    // not UTF-8.
    testing::git(dir, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
    testing::git(dir, {"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
    auto r = git_get_changelog(dir.string());
    ASSERT_TRUE(r) << r.error();
    // The é is committed as C3 A9, printed by git as the single byte E9, and comes back as EF BF
    // BD, the replacement character U+FFFD. "Merge side" is absent although it is the newest
    // commit.
    ChangeList expected = {"caf\xEF\xBF\xBD fix", "side work", "base"};
    // Same-second commits may list the two branches in either order.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->back(), "base");
    // is_permutation gets just the start of `expected` and reads as many entries as `r` has, so
    // the size must be asserted before it.
    EXPECT_TRUE(std::is_permutation(r->begin(), r->end(), expected.begin()))
        << ::testing::PrintToString(*r);
}

TEST_F(UpdateSources, FailedLogCarriesGitsErrorUntrimmed) {
    testing::git_init(dir);  // no commit yet: log has nothing to start from
    auto r = git_get_changelog(dir.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("git log failed: ", 0), 0u) << r.error();
    EXPECT_EQ(r.error().back(), '\n');
}

TEST_F(UpdateSources, RepositoryConfigurationRunsNothing) {
    testing::git_init(dir);
    testing::write_file(dir / "data.txt", "x\n");
    testing::write_file(dir / ".gitattributes", "*.txt filter=evil\n");
    // The file is added and committed before the filter commands are configured, so the setup
    // cannot create the marker file itself.
    testing::git(dir, {"add", "."});
    testing::git_commit(dir, "with a filter");
    testing::git(dir, {"tag", "v1"});
    testing::git_commit(dir, "after");
    const fs::path marker = dir / "pwned";
    const std::string touch = "touch " + marker.string();
    // Any of these commands would leave the marker file behind. log.showSignature is there because
    // it makes git log start gpg.program.
    for (auto [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"core.fsmonitor", touch},
                                                          {"filter.evil.clean", touch + "; cat"},
                                                          {"filter.evil.smudge", touch + "; cat"},
                                                          {"log.showSignature", "true"},
                                                          {"gpg.program", touch.c_str()}}) {
        testing::git(dir, {"config", key, value});
    }
    fs::create_directories(dir / ".git" / "hooks");
    testing::write_file(dir / ".git" / "hooks" / "post-index-change", "#!/bin/sh\n" + touch + "\n");
    // Git ignores a hook that is not executable.
    fs::permissions(dir / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);
    // Make the index entry look modified, so a status would reread the file.
    testing::write_file(dir / "data.txt", "y\n");
    // A tag whose name reads as an option.
    testing::git(dir, {"update-ref", "refs/tags/--output=" + (dir / "written").string(), "HEAD"});

    auto r = scan_updates_source(dir.string());
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(marker));
    // Passed to git log as a bare range, the tag would read as --output=.../written..HEAD and
    // create this file; passed alone, it would create "written".
    EXPECT_FALSE(fs::exists(dir / "written..HEAD"));
    EXPECT_FALSE(fs::exists(dir / "written"));
}

TEST(Lines, TrimAndSplit) {
    EXPECT_EQ(trim_unicode("\t \xE2\x80\xA8x y\xC2\x85 "), "x y");
    EXPECT_EQ(trim_unicode("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is no white space
    EXPECT_EQ(trim_unicode("   "), "");
    // The blank line is kept as an empty entry, but a final newline opens no further one. One
    // carriage return is taken off per line, so "a\r\r\n" keeps the other.
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(split_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
}

}  // namespace
}  // namespace qv::shell_commands
