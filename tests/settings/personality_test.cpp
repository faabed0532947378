/*
 * Checks how the personality and user-profile texts are saved and read, how the user's presets
 * folder is filled from bundled resources, how a preset is looked up by name, and how the folder
 * is handed to an opener. Each test starts with a temporary home, and the functions under test
 * find their files below its data directory. The opener test also changes PATH for the whole
 * process, so it must put the old value back.
 */
#include "settings/personality.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/env.hpp"
#include "settings/settings_support.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(Personality, SaveAndLoad) {
    TempHome home;
    EXPECT_EQ(*load_personality(), "") << "no file yet";
    // A missing profile is an error, while a missing personality file reads as an empty text.
    EXPECT_EQ(get_user_profile().error(), "Profile not found");

    EXPECT_EQ(*save_personality("# Calm\nwarm ✓"), "Personality saved");
    EXPECT_EQ(read_file(home.data_dir() / "personality.md"), "# Calm\nwarm ✓");
    EXPECT_EQ(*load_personality(), "# Calm\nwarm ✓");
    EXPECT_EQ(*save_personality(""), "Personality saved");
    EXPECT_EQ(*load_personality(), "");

    EXPECT_EQ(*save_user_profile("I am me"), "User profile saved");
    EXPECT_EQ(*get_user_profile(), "I am me");
    // A leftover .tmp name would mean that a save did not finish replacing its target.
    for (auto& e : fs::directory_iterator(home.data_dir()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Personality, Failures) {
    TempHome home;
    // Neither 0xff nor 0xfe can occur in UTF-8. The personality read reports this, but the profile
    // read gives the same answer as for a missing file.
    write_file(home.data_dir() / "personality.md", "\xff\xfe");
    write_file(home.data_dir() / "user-profile.md", "\xff");
    EXPECT_EQ(load_personality().error(),
              "Failed to read personality file: stream did not contain valid UTF-8");
    EXPECT_EQ(get_user_profile().error(), "Profile not found");

    TempHome blocked;
    // A plain file under the directory's name makes creating the directory fail. The rfind(..., 0)
    // == 0 test compares just the start, because the rest is the system's own text.
    write_file(blocked.path() / ".dravik", "a file where the folder should be");
    EXPECT_EQ(save_personality("x").error().rfind("Failed to create .dravik directory: ", 0), 0u);
    fs::remove(blocked.path() / ".dravik");
    // The target is now a directory with something in it, so a file can neither be written there
    // nor renamed over it.
    fs::create_directories(blocked.path() / ".dravik" / "user-profile.md" / "x");
    EXPECT_EQ(save_user_profile("x").error().rfind("Failed to write user profile: ", 0), 0u)
        << save_user_profile("x").error();
}

struct Presets {
    TempHome home;
    fs::path resources = testing::make_temp_dir("qv-res-");
    fs::path user() const { return home.data_dir() / "presets"; }
    // The resources folder lies outside the home, so it needs its own removal. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~Presets() {
        std::error_code ec;
        fs::remove_all(resources, ec);
    }
};

TEST(PresetsDir, SeedsWithoutOverwriting) {
    Presets p;
    // Before the resources are known: an empty folder.
    EXPECT_EQ(*presets_dir(std::nullopt), p.user().string());
    EXPECT_TRUE(fs::is_empty(p.user()));

    write_file(p.resources / "presets" / "calm.md", "calm");
    write_file(p.resources / "presets" / "bold.md", "bold");
    // The next three must not be seeded: wrong extension, upper-case extension, and a file in a
    // subfolder.
    write_file(p.resources / "presets" / "notes.txt", "no");
    write_file(p.resources / "presets" / "CAPS.MD", "no");
    write_file(p.resources / "presets" / "sub" / "deep.md", "no");
    write_file(p.user() / "bold.md", "mine");
    ASSERT_TRUE(presets_dir(p.resources));
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(p.user())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"bold.md", "calm.md"}));
    EXPECT_EQ(read_file(p.user() / "bold.md"), "mine");
    EXPECT_EQ(read_file(p.user() / "calm.md"), "calm");

    // Seeding keeps no memory of deletions; it copies whatever name is absent from the user's
    // folder.
    fs::remove(p.user() / "calm.md");
    ASSERT_TRUE(presets_dir(p.resources));
    EXPECT_EQ(read_file(p.user() / "calm.md"), "calm") << "a deleted preset comes back";
}

TEST(ReadPreset, NamesAndPlaces) {
    Presets p;
    write_file(p.user() / "mine.md", "user");
    write_file(p.user() / "both.md", "user both");
    write_file(p.resources / "presets" / "both.md", "bundled both");
    write_file(p.resources / "presets" / "only-bundled.md", "bundled");
    write_file(p.resources / "presets" / ".md", "empty name");
    // Makes bad.md a folder. The user's entry exists, so the lookup stops with a read error and
    // not with "not found".
    write_file(p.user() / "bad.md" / "x", "a folder");
    write_file(p.resources / "presets" / "badb.md", "\xff");
    struct Case {
        std::string name;
        std::string expect;  // text, or "ERR:" + error
    };
    // The user's file wins over the bundled one. An empty name is accepted and leads to the file
    // called ".md".
    const Case cases[] = {
        {"mine", "user"},
        {"both", "user both"},
        {"only-bundled", "bundled"},
        {"", "empty name"},
        {"Nope-9", "ERR:Preset 'Nope-9' not found"},
        {"bad", "ERR:Failed to read preset: Is a directory"},
        {"badb", "ERR:Failed to read bundled preset: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = read_preset_personality(c.name, p.resources);
        EXPECT_EQ(r ? *r : "ERR:" + r.error(), c.expect) << "'" << c.name << "'";
    }
    // "Nope-9" above passes the name check and fails as not found; these names fail the check
    // itself, including a name that already carries its extension.
    for (std::string bad : {"a.b", "../mine", "a/b", "a\\b", "a b", "a_b", "é", "mine.md"}) {
        auto r = read_preset_personality(bad, p.resources);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid preset name") << bad;
    }
    EXPECT_EQ(read_preset_personality("", std::nullopt).error(), "Preset '' not found");
    EXPECT_FALSE(fs::exists(p.home.data_dir() / "presets" / "only-bundled.md"))
        << "reading copies nothing";
}

TEST(OpenPresetsFolder, HandsTheFolderToTheOpener) {
    Presets p;
    write_file(p.resources / "presets" / "calm.md", "calm");
    // A stand-in opener on PATH records what it was given.
    auto bin = testing::make_temp_dir("qv-bin-");
    auto log = bin / "opened";
    // printf repeats its format for each argument, so the log gets the argument count on one line
    // and the first argument on the next.
    write_file(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + log.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto old_path = platform::get_env("PATH");
    platform::set_env("PATH", bin.string() + ":" + old_path.value_or("/usr/bin:/bin"));
    auto r = open_presets_folder(p.resources);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, p.user().string());
    EXPECT_TRUE(fs::exists(p.user() / "calm.md"));
    // The shell makes the file before it writes into it.
    const std::string opened = "1\n" + p.user().string() + "\n";
    // The opener may still be running when the call returns, so this polls for up to 3000 times 10
    // ms, about 30 seconds, until the log has its full length.
    for (int i = 0; i < 3000 && read_file(log).size() < opened.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(log), opened);

    platform::set_env("PATH", (bin / "none").string());
    auto missing = open_presets_folder(p.resources);
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // keep the broken PATH.
    platform::set_env("PATH", old_path.value_or(""));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not open presets folder: No such file or directory");
    fs::remove_all(bin);
}

}  // namespace
}  // namespace qv::settings
