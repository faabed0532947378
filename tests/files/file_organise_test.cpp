// Copying, moving and renaming through the router: free names, nothing ever
// replaced, moves across file systems, and names that stay in their folder.
#include "files/files_support.hpp"

namespace qv::files::test {
namespace {

// Adds nothing to its base. It gives these tests their own suite name and CrossDevice something to
// build on.
class FileOrganise : public FilesTest {};

// The two report.pdf files differ in content, so an accidental replacement would show. dest/folder
// takes the name that moving "folder" would need.
TEST_F(FileOrganise, EveryRefusalHasItsSentence) {
    write("src/report.pdf", "new");
    write("dest/report.pdf", "old");
    write("src/file.txt");
    mkdir("folder/inner");
    mkdir("dest/folder");
    // Some cases pin the order of the checks. A new name with a separator is refused even for a
    // missing item, so the name is looked at before the disk. A backslash counts as a separator
    // too, although Linux allows it in names. "src/..", "src/." and "/" have no last name to carry
    // over. Moving a file into the folder it is already in, or renaming it to its own name, finds
    // the file itself in the way.
    struct Case {
        const char* command;
        Json args;
        std::string sentence;
    } cases[] = {
        {"fs_copy_file",
         {{"srcPath", at("missing")}, {"destDir", at("dest")}},
         "Source file does not exist"},
        {"fs_copy_file",
         {{"srcPath", at("folder")}, {"destDir", at("dest")}},
         "Source file does not exist"},
        {"fs_copy_file",
         {{"srcPath", at("src/file.txt")}, {"destDir", at("src/file.txt")}},
         "Destination is not a directory"},
        {"fs_copy_file",
         {{"srcPath", at("src/file.txt")}, {"destDir", at("nowhere")}},
         "Destination is not a directory"},
        {"fs_move_item",
         {{"srcPath", at("missing")}, {"destDir", at("dest")}},
         "Source does not exist"},
        {"fs_move_item",
         {{"srcPath", at("src/file.txt")}, {"destDir", at("src/file.txt")}},
         "Destination is not a directory"},
        {"fs_move_item",
         {{"srcPath", at("src/..")}, {"destDir", at("dest")}},
         "Cannot determine file name"},
        {"fs_move_item",
         {{"srcPath", at("src/.")}, {"destDir", at("dest")}},
         "Cannot determine file name"},
        {"fs_move_item", {{"srcPath", "/"}, {"destDir", at("dest")}}, "Cannot determine file name"},
        {"fs_move_item",
         {{"srcPath", at("src/report.pdf")}, {"destDir", at("dest")}},
         "\"report.pdf\" already exists in destination"},
        {"fs_move_item",
         {{"srcPath", at("folder/")}, {"destDir", at("dest")}},
         "\"folder\" already exists in destination"},
        {"fs_move_item",
         {{"srcPath", at("src/file.txt")}, {"destDir", at("src")}},
         "\"file.txt\" already exists in destination"},
        {"fs_move_item",
         {{"srcPath", at("folder")}, {"destDir", at("folder")}},
         "Cannot move a folder into itself or into one of its subfolders"},
        {"fs_move_item",
         {{"srcPath", at("folder")}, {"destDir", at("folder/inner/")}},
         "Cannot move a folder into itself or into one of its subfolders"},
        {"fs_rename_item",
         {{"path", at("src/file.txt")}, {"newName", " \t "}},
         "Name cannot be empty"},
        {"fs_rename_item",
         {{"path", at("missing")}, {"newName", "a/b"}},
         "Name cannot contain path separators"},
        {"fs_rename_item",
         {{"path", at("missing")}, {"newName", "a\\b"}},
         "Name cannot contain path separators"},
        {"fs_rename_item", {{"path", at("missing")}, {"newName", "x"}}, "Item does not exist"},
        {"fs_rename_item", {{"path", "/"}, {"newName", "x"}}, "Cannot determine parent directory"},
        {"fs_rename_item",
         {{"path", at("src/file.txt")}, {"newName", "file.txt"}},
         "\"file.txt\" already exists"},
        {"fs_rename_item",
         {{"path", at("src/file.txt")}, {"newName", "report.pdf"}},
         "\"report.pdf\" already exists"},
        // The dot names always exist, so a new name never climbs out.
        {"fs_rename_item",
         {{"path", at("src/file.txt")}, {"newName", ".."}},
         "\"..\" already exists"},
        {"fs_rename_item",
         {{"path", at("src/file.txt")}, {"newName", "."}},
         "\".\" already exists"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.command, c.args), c.sentence) << c.command << " " << c.args.dump();
    // No refusal may have replaced the file at the destination, and the checks after it make sure
    // that no source was taken away either.
    EXPECT_EQ(testing::read_file(root_ / "dest/report.pdf"), "old");
    EXPECT_TRUE(fs::exists(root_ / "src/file.txt"));
    EXPECT_TRUE(fs::exists(root_ / "folder/inner"));
}

TEST_F(FileOrganise, CopyPicksTheFirstFreeName) {
    struct Case {
        // An empty "taken" means that only the original is in the way.
        std::string name, taken, expected;
    } cases[] = {
        {"report.pdf", "", "report (1).pdf"},
        {"report.pdf", "report (1).pdf", "report (2).pdf"},
        {"archive.tar.gz", "", "archive.tar (1).gz"},
        {"README", "", "README (1)"},
        {".gitignore", "", ".gitignore (1)"},
        {"trailing.", "", "trailing (1)"},
    };
    // Each file is copied into its own folder, so its plain name is always in use. The two
    // report.pdf cases share one folder: the first leaves "report (1).pdf" behind and the second
    // writes "taken" over it, which pushes the copy on to (2).
    for (const auto& c : cases) {
        const std::string dir = "c-" + c.name;
        write(dir + "/" + c.name, "original");
        if (!c.taken.empty()) write(dir + "/" + c.taken, "taken");
        Json got =
            value_of("fs_copy_file", {{"srcPath", at(dir + "/" + c.name)}, {"destDir", at(dir)}});
        EXPECT_EQ(got, at(dir + "/" + c.expected)) << c.name;
        // Reading the content shows that the copy was made from the source and not from the
        // numbered file beside it.
        EXPECT_EQ(testing::read_file(root_ / dir / c.expected), "original") << c.name;
    }
    write("other/report.pdf", "x");
    mkdir("elsewhere");
    EXPECT_EQ(value_of("fs_copy_file",
                       {{"srcPath", at("other/report.pdf")}, {"destDir", at("elsewhere") + "/"}}),
              at("elsewhere/report.pdf"))
        << "a free name stays plain, and a final \"/\" is not doubled";
}

TEST_F(FileOrganise, CopyGivesUpAfter999AndNeverWritesThroughALink) {
    // With the plain name and all numbers from 1 to 999 in use, the copy must stop with an error
    // and not go on to 1000.
    write("full/report.pdf");
    for (int n = 1; n <= 999; ++n) write("full/report (" + std::to_string(n) + ").pdf");
    EXPECT_EQ(
        error_of("fs_copy_file", {{"srcPath", at("full/report.pdf")}, {"destDir", at("full")}}),
        "Could not create a unique destination file name");
    // Freeing just the last number shows that 999 itself is still tried.
    fs::remove(root_ / "full/report (999).pdf");
    EXPECT_EQ(
        value_of("fs_copy_file", {{"srcPath", at("full/report.pdf")}, {"destDir", at("full")}}),
        at("full/report (999).pdf"));

    // A dangling link looks free to the existence test; the copy refuses to
    // follow it out of the folder.
    write("a/note.txt", "mine");
    mkdir("b");
    fs::create_symlink(root_ / "outside.txt", root_ / "b/note.txt");
    // "File exists" is what the system answers when a file must be newly created and a link
    // already has the name, even a link that leads nowhere.
    EXPECT_EQ(error_of("fs_copy_file", {{"srcPath", at("a/note.txt")}, {"destDir", at("b")}}),
              "Copy failed: File exists");
    // A copy that followed the link would have created this file.
    EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
}

// A folder on another file system than the build folder's.
class CrossDevice : public FileOrganise {
  protected:
    // Uses root_ without calling the base's SetUp, so root_ has to be set before this runs. The
    // skip returns from here with shm_ still empty, and the test body then doesn't run.
    void SetUp() override {
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
        // Borrowing the last part of root_'s name keeps tests with different roots out of each
        // other's folders.
        shm_ = fs::path("/dev/shm") / ("qv-files-" + root_.filename().string());
        fs::create_directories(shm_);
    }
    // Runs after a skip too, when shm_ is empty and there is nothing to remove. The error_code
    // form keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(shm_, ec);
    }
    fs::path shm_;
};

// The system can't rename across file systems, so a move between these two folders has to copy
// first and then delete. That the source is gone is checked after each move, as a copy alone would
// satisfy the other checks.
TEST_F(CrossDevice, MovesCopyThenRemoveTheSource) {
    // Lies under the build folder and outside shm_, so TearDown does not remove it; the end of the
    // test does.
    const fs::path build_side = fs::path(QV_BINARY_DIR) / ("qv-move-" + root_.filename().string());
    fs::create_directories(build_side);
    write("f.txt", "file body");
    write("tree/a/b.txt", "deep");
    fs::create_directory_symlink(root_ / "tree/a", root_ / "tree/link");
    // The test data is built under root_ and then placed on the other file system. copy_symlinks
    // keeps tree/link a link on the way, where a plain recursive copy would follow it.
    fs::copy(root_ / "f.txt", shm_ / "f.txt");
    fs::copy(root_ / "tree", shm_ / "tree",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // Build folder to /dev/shm and back.
    EXPECT_EQ(value_of("fs_move_item",
                       {{"srcPath", (shm_ / "f.txt").string()}, {"destDir", build_side.string()}}),
              (build_side / "f.txt").string());
    EXPECT_EQ(testing::read_file(build_side / "f.txt"), "file body");
    EXPECT_FALSE(fs::exists(shm_ / "f.txt"));
    // The trailing "/" must not end up in the answer or hide the name "tree".
    EXPECT_EQ(value_of("fs_move_item", {{"srcPath", (shm_ / "tree").string() + "/"},
                                        {"destDir", build_side.string()}}),
              (build_side / "tree").string());
    EXPECT_EQ(testing::read_file(build_side / "tree/a/b.txt"), "deep");
    EXPECT_FALSE(fs::exists(shm_ / "tree"));

    // The way back goes into a subfolder, since shm_ itself is where the first move started.
    fs::create_directories(shm_ / "in");
    value_of("fs_move_item",
             {{"srcPath", (build_side / "f.txt").string()}, {"destDir", (shm_ / "in").string()}});
    EXPECT_EQ(testing::read_file(shm_ / "in/f.txt"), "file body");
    EXPECT_FALSE(fs::exists(build_side / "f.txt"));
    fs::remove_all(build_side);
}

// A move across file systems can fail in two places, and the sentence has to tell them apart:
// before the copy is complete the source is still the only one, afterwards both exist.
TEST_F(CrossDevice, FailuresOfTheCopyAndOfTheCleanupAreNamed) {
    // A named pipe cannot be copied; the source stays.
    auto made = testing::run_program({"mkfifo", (shm_ / "pipe").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // This relies on root_ and shm_ being on different file systems. Within one, a rename would
    // carry the pipe along and nothing would fail.
    const std::string failed =
        error_of("fs_move_item", {{"srcPath", (shm_ / "pipe").string()}, {"destDir", at("")}});
    EXPECT_EQ(failed.rfind("Move failed: ", 0), 0u) << failed;
    // The source must outlive a failed copy, or the move would lose the item.
    EXPECT_TRUE(fs::exists(fs::symlink_status(shm_ / "pipe")));
    // The system's own files copy but cannot be removed.
    EXPECT_EQ(
        error_of("fs_move_item", {{"srcPath", "/proc/self/status"}, {"destDir", shm_.string()}}),
        "Move succeeded but cleanup failed: Operation not permitted");
    // The finished copy isn't taken back when the source can't be removed.
    EXPECT_TRUE(fs::exists(shm_ / "status")) << "the copy stays";
    EXPECT_EQ(
        error_of("fs_rename_item", {{"path", shm_.string()}, {"newName", std::string(300, 'n')}}),
        "Rename failed: File name too long");
}

// Links are moved as entries of their own. The folder they name is neither moved nor copied.
TEST_F(FileOrganise, MoveAndRenameKeepLinksAsLinks) {
    write("target/keep.txt", "kept");
    mkdir("dest");
    fs::create_directory_symlink(root_ / "target", root_ / "link");
    // With its trailing "/" the path would lead to the target folder; the answer dest/link shows
    // that the link's own name was used.
    EXPECT_EQ(value_of("fs_move_item", {{"srcPath", at("link") + "/"}, {"destDir", at("dest")}}),
              at("dest/link"));
    EXPECT_TRUE(fs::is_symlink(root_ / "dest/link"));
    EXPECT_EQ(testing::read_file(root_ / "target/keep.txt"), "kept");
    // A link moves into the folder it names: only the link changes place.
    EXPECT_EQ(value_of("fs_move_item", {{"srcPath", at("dest/link")}, {"destDir", at("target")}}),
              at("target/link"));

    // A move checks for the link itself and says that the name is in use. The copy above meets the
    // same situation only when it creates the file.
    fs::create_symlink(root_ / "nowhere", root_ / "dest/taken.txt");
    write("taken.txt", "mine");
    EXPECT_EQ(error_of("fs_move_item", {{"srcPath", at("taken.txt")}, {"destDir", at("dest")}}),
              "\"taken.txt\" already exists in destination")
        << "a dangling link holds its name";
    // A folder blocks a new name just as a file does, even when the item being renamed is a file.
    EXPECT_EQ(error_of("fs_rename_item", {{"path", at("taken.txt")}, {"newName", "dest"}}),
              "\"dest\" already exists");
}

// The name ends in U+2003, a space outside ASCII that is trimmed along with the plain ones at the
// front. The space between the two words stays.
TEST_F(FileOrganise, RenameTrimsAndAnswersTheNewPath) {
    write("r/old.txt", "body");
    EXPECT_EQ(value_of("fs_rename_item",
                       {{"path", at("r/old.txt")}, {"newName", "  new name.txt\xE2\x80\x83"}}),
              at("r/new name.txt"));
    EXPECT_EQ(testing::read_file(root_ / "r/new name.txt"), "body");
    mkdir("r/dir");
    // The "/" after the folder must not be taken for an empty last name, which would put the new
    // name inside the folder and not beside it.
    EXPECT_EQ(value_of("fs_rename_item", {{"path", at("r/dir") + "/"}, {"newName", "renamed"}}),
              at("r/renamed"));
    EXPECT_TRUE(fs::is_directory(root_ / "r/renamed"));
    // Moves the folder one level up and finds it under the name the rename gave it.
    EXPECT_EQ(value_of("fs_move_item", {{"srcPath", at("r/renamed")}, {"destDir", at("")}}),
              at("renamed"));
}

}  // namespace
}  // namespace qv::files::test
