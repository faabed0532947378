/*
 * Checks which file dialogs the application asks for and what becomes of the user's choice. The
 * page commands are run in a separate program, where environment variables supply the dialog's
 * answer and name a log that records the requested settings; the test then compares the printed
 * result and the log. The downloads folder and the two backup dialogs are checked by direct calls
 * in this process. Each page command gets a home folder of its own, so no log or folder setting
 * carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "dialogs/dialogs.hpp"
#include "tools/support/test_env.hpp"

namespace qv::dialogs {
namespace {

using nlohmann::json;

// Each page command through the router, answered by the dialog seam, with
// the settings the dialog was given.
TEST(FileDialogs, PageCommandsBuildTheirDialogs) {
    // An empty `out` means that only the start of the refusal is checked. The rows also fix how
    // blanks are read: an empty `defaultPath` gives no start folder, an empty `defaultFilename` is
    // kept as an empty name, a filter name without extensions gives no filter, and extensions
    // without a name are called "Files".
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
        std::string out;
        json spec;  // null: no dialog shown
    } cases[] = {
        {"pick_folder_dialog", "{}", "cancel", R"({"ok":null})",
         {{"kind", "folder"}, {"title", nullptr}, {"startFolder", nullptr}, {"fileName", nullptr},
          {"filters", json::array()}}},
        {"pick_folder_dialog", R"({"defaultPath":""})", "/srv/a b", R"({"ok":"/srv/a b"})",
         {{"kind", "folder"}, {"title", nullptr}, {"startFolder", nullptr}, {"fileName", nullptr},
          {"filters", json::array()}}},
        {"pick_file_dialog", R"({"extensions":["png","jpg"],"defaultPath":"/tmp"})", "/tmp/x.png",
         R"({"ok":"/tmp/x.png"})",
         {{"kind", "open"}, {"title", nullptr}, {"startFolder", "/tmp"}, {"fileName", nullptr},
          {"filters", {{{"name", "Files"}, {"extensions", {"png", "jpg"}}}}}}},
        {"pick_file_dialog", R"({"title":"Pick","filterName":"Images"})", "cancel", R"({"ok":null})",
         {{"kind", "open"}, {"title", "Pick"}, {"startFolder", nullptr}, {"fileName", nullptr},
          {"filters", json::array()}}},
        {"pick_source_pack_save_path", R"({"defaultFilename":""})", "/d/\xF0\x9F\x98\x80.zip",
         "{\"ok\":\"/d/\xF0\x9F\x98\x80.zip\"}",
         {{"kind", "save"}, {"title", "Save Quorvel Editable Source Pack"}, {"startFolder", "HOME/Downloads"},
          {"fileName", ""}, {"filters", {{{"name", "ZIP archive"}, {"extensions", {"zip"}}}}}}},
        {"pick_source_pack_save_path", "{}", "/x.zip",
         "{\"err\":\"invalid args `defaultFilename` for command `pick_source_pack_save_path`: command "
         "pick_source_pack_save_path missing required key defaultFilename\"}",
         nullptr},
        {"pick_file_dialog", R"({"extensions":"png"})", "/x", "", nullptr},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        const auto log = home.path() / "dialogs.log";
        // The configuration folder points to a path that does not exist, so the save dialog starts
        // in the Downloads folder of the temporary home and not in one set up on the machine
        // running the test.
        auto r = testing::run_program({QV_INVOKE, c.command, c.args},
                                      {{"HOME", home.path().string()},
                                       {"XDG_CONFIG_HOME", (home.path() / "none").string()},
                                       {"QV_TEST_DIALOG_ANSWER", c.answer},
                                       {"QV_TEST_DIALOG_LOG", log.string()}});
        // A cancelled dialog and a refused argument are both ordinary answers printed as JSON, so
        // the program ends with 0 in those cases too.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out + "\n") << c.command << " " << c.args;
        } else {
            EXPECT_NE(r.out.find("{\"err\":\"invalid args `extensions`"), std::string::npos) << r.out;
        }
        // With no dialog shown the log may not exist at all, and the empty string then stands for
        // both a missing and an empty log.
        std::string logged;
        if (std::filesystem::exists(log)) logged = testing::read_file(log);
        if (c.spec.is_null()) {
            EXPECT_EQ(logged, "") << c.command << " showed a dialog";
            continue;
        }
        std::string expected = c.spec.dump();
        // The temporary home is not known when the table is written, so "HOME/Downloads" stands in
        // for it and becomes the real path here. Only the first occurrence is replaced, which is
        // enough as long as a row uses the marker once.
        const std::string marker = "HOME";
        if (auto at = expected.find(marker); at != std::string::npos)
            expected.replace(at, marker.size(), home.path().string());
        // The comparison is on text, which works because `dump()` writes the keys in sorted order.
        // It also allows just one line, so a second dialog would fail the test.
        EXPECT_EQ(logged, expected + "\n") << c.command << " " << c.args;
    }
}

TEST(FileDialogs, DownloadsFolderFromUserDirs) {
    testing::TempHome home;
    const auto config = home.path() / "cfg";
    std::filesystem::create_directories(config);
    // There is no user-dirs file yet and the variable is still unset, so this is the fallback
    // below the home folder.
    EXPECT_EQ(downloads_dir(), home.path() / "Downloads");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The comment line has to be skipped and `$HOME` replaced by the home folder. The absolute
    // path written further down is taken as it stands, and it takes effect at once, which shows
    // that the file is read again on each call.
    testing::write_file(config / "user-dirs.dirs", "# c\nXDG_DOWNLOAD_DIR=\"$HOME/Neer\"\n");
    EXPECT_EQ(downloads_dir(), home.path() / "Neer");
    testing::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/abs/dl\"\n");
    EXPECT_EQ(downloads_dir(), std::filesystem::path("/abs/dl"));
    // The variable belongs to the whole process and would otherwise point later tests to a folder
    // that is removed with this home.
    unsetenv("XDG_CONFIG_HOME");
}

TEST(FileDialogs, BackupDialogs) {
    auto save = backup_save_dialog("b.zip");
    EXPECT_EQ(save.kind, platform::FileDialogKind::SaveFile);
    EXPECT_EQ(save.file_name, "b.zip");
    EXPECT_FALSE(save.title);
    // Stops the test before the element access below, which would be undefined for an empty list.
    ASSERT_EQ(save.filters.size(), 1u);
    EXPECT_EQ(save.filters[0].name, "ZIP archive");
    auto open = backup_open_dialog();
    EXPECT_EQ(open.kind, platform::FileDialogKind::OpenFile);
    EXPECT_FALSE(open.file_name);
}

}  // namespace
}  // namespace qv::dialogs
