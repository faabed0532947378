// Reading, writing, listing, creating and deleting files through the router,
// on folders the tests make.
#include <chrono>
#include <fstream>

#include "files/file_access.hpp"
#include "files/files_support.hpp"

namespace qv::files::test {
namespace {

using Args = Json;

// Both helpers return the full path as a string, ready to be used as a command argument.
class FileAccess : public FilesTest {
  protected:
    // A named pipe: a file to the existence test that no read or write gets through.
    std::string make_fifo(const std::string& rel) {
        // EXPECT rather than ASSERT, because the fatal form can only be used in functions that
        // return void.
        auto r = testing::run_program({"mkfifo", at(rel)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return at(rel);
    }
    // A file of `size` bytes without writing them (zero bytes, valid UTF-8).
    std::string sparse(const std::string& rel, std::uintmax_t size) {
        // The file has to exist before it can be resized.
        write(rel, "");
        fs::resize_file(root_ / rel, size);
        return at(rel);
    }
};

// The files are made before the table because its entries hold their paths. The cases share these
// files and run in order, which works only as long as no refused command changes anything.
TEST_F(FileAccess, EveryRefusalHasItsSentence) {
    write("file.txt", "hello");
    // 0xFF can't occur in valid UTF-8, so one byte is enough.
    write("bad.txt", "\xFF");
    mkdir("folder");
    // Has an accepted extension, so only the check for a file can refuse it.
    mkdir("folder.png");
    write("scan.tiff");
    write("README");
    write(".png");
    // The image extension lets the pipe past the type check, so that the read itself is what
    // refuses it. A plain open of a pipe with nobody at the other end would wait forever. The
    // sentences expected below, "Not a regular file" and "No such device or address", need the
    // commands to answer at once.
    const std::string fifo = make_fifo("pipe.png");
    // Both sparse files are one byte over their limit.
    const std::string big = sparse("big.txt", 2 * 1024 * 1024 + 1);
    const std::string big_image = sparse("big.png", 24 * 1024 * 1024 + 1);
    // Linux file systems commonly allow 255 bytes in a name, so 300 is refused by the system and
    // not by a check on the path's existence.
    const std::string long_name = at(std::string(300, 'n'));

    // Cases that look alike differ in where they stop. A text write does not make a missing parent
    // ("no/parent.txt"), while a binary write does and so fails at making the folder when
    // "file.txt" is in the way. The folder name of spaces, a tab and U+3000 trims to nothing.
    // 2097153 is 2 MiB plus one. In the last two cases the arguments themselves don't decode: a
    // number where text belongs, and 256, which doesn't fit a byte.
    struct Case {
        const char* command;
        Args args;
        std::string sentence;
    } cases[] = {
        {"fs_read_text_file", {{"path", at("missing.txt")}}, "File does not exist"},
        {"fs_read_text_file", {{"path", at("folder")}}, "Path is not a file"},
        {"fs_read_text_file", {{"path", big}}, "File is too large (max 2MB)"},
        {"fs_read_text_file",
         {{"path", at("bad.txt")}},
         "Cannot read file: stream did not contain valid UTF-8"},
        {"fs_read_text_file", {{"path", fifo}}, "Cannot read file: Not a regular file"},
        {"fs_write_text_file", {{"path", at("folder")}, {"content", ""}}, "Path is not a file"},
        {"fs_write_text_file",
         {{"path", at("f.txt")}, {"content", std::string(2097153, 'a')}},
         "File is too large to save (max 2MB)"},
        {"fs_write_text_file",
         {{"path", at("no/parent.txt")}, {"content", "x"}},
         "Cannot write file: No such file or directory"},
        {"fs_write_text_file",
         {{"path", fifo}, {"content", "x"}},
         "Cannot write file: No such device or address"},
        {"fs_write_binary_file",
         {{"path", at("folder")}, {"bytes", Json::array()}},
         "Path is not a file"},
        {"fs_write_binary_file",
         {{"path", at("file.txt/sub/x.bin")}, {"bytes", {1}}},
         "Cannot create folder: Not a directory"},
        {"fs_write_binary_file",
         {{"path", long_name}, {"bytes", {1}}},
         "Cannot write file: File name too long"},
        {"fs_read_image_data_url", {{"path", at("missing.png")}}, "Image file does not exist"},
        {"fs_read_image_data_url", {{"path", at("folder.png")}}, "Image file does not exist"},
        {"fs_read_image_data_url", {{"path", at("scan.tiff")}}, "Unsupported image type"},
        {"fs_read_image_data_url", {{"path", at("README")}}, "Unsupported image type"},
        {"fs_read_image_data_url", {{"path", at(".png")}}, "Unsupported image type"},
        {"fs_read_image_data_url", {{"path", fifo}}, "Failed to read image: Not a regular file"},
        {"fs_read_image_data_url",
         {{"path", big_image}},
         "Image is too large to preview (24 MB maximum)"},
        {"fs_list_dir", {{"path", at("file.txt")}}, "Cannot read directory: Not a directory"},
        {"fs_create_folder",
         {{"parentPath", at("")}, {"name", " \t\xE3\x80\x80 "}},
         "Folder name is required"},
        {"fs_create_folder",
         {{"parentPath", at("")}, {"name", "file.txt"}},
         "Failed to create folder: Not a directory"},
        // The system's own files cannot be removed, not even by root.
        {"fs_delete_item",
         {{"path", "/proc/self/fdinfo"}},
         "Failed to delete folder: Operation not permitted"},
        {"fs_delete_item",
         {{"path", "/proc/self/status"}},
         "Failed to delete file: Operation not permitted"},
        {"fs_read_text_file",
         {{"path", 7}},
         "invalid args `path` for command `fs_read_text_file`: invalid type: integer `7`, "
         "expected a string"},
        {"fs_write_binary_file",
         {{"path", at("b.bin")}, {"bytes", {256}}},
         "invalid args `bytes` for command `fs_write_binary_file`: invalid value: integer "
         "`256`, expected u8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.command, c.args), c.sentence) << c.command << " " << c.args.dump();
    // file.txt was also used as a parent folder and as the name of a new folder, and must come
    // through both unharmed.
    EXPECT_EQ(testing::read_file(root_ / "file.txt"), "hello") << "a refused write changes nothing";
    EXPECT_FALSE(fs::exists(root_ / "b.bin"));
}

// Together with the refusals one byte above, this pins each limit as inclusive: changing a ">" to
// a ">=" in a size check would fail here.
TEST_F(FileAccess, SizeLimitsAcceptTheLimitItself) {
    const std::string at_limit = sparse("exact.txt", 2 * 1024 * 1024);
    Json text = value_of("fs_read_text_file", {{"path", at_limit}});
    EXPECT_EQ(text.get<std::string>().size(), 2u * 1024 * 1024);

    // 1,048,576 two-byte characters are the limit; one more is refused
    // although the character count stays far below it.
    std::string two_byte;
    // Each "é" is two bytes in UTF-8, so the loop gives 2,097,152 bytes. A limit that counted
    // characters would see only half of that.
    for (int i = 0; i < 1048576; ++i) two_byte += "\xC3\xA9";
    value_of("fs_write_text_file", {{"path", at("w.txt")}, {"content", two_byte}});
    EXPECT_EQ(fs::file_size(root_ / "w.txt"), 2u * 1024 * 1024);
    // The refused text is 2,097,154 bytes and goes to the file that already holds the largest
    // accepted text.
    EXPECT_EQ(
        error_of("fs_write_text_file", {{"path", at("w.txt")}, {"content", two_byte + "\xC3\xA9"}}),
        "File is too large to save (max 2MB)");

    // An 8 MiB JSON array takes minutes to decode under the sanitizers, so
    // the byte limit is met on the command's body; the router part of the
    // command is the same as for any small write.
    std::vector<std::uint8_t> bytes(8 * 1024 * 1024, 0x5A);
    // Neither "new" nor "sub" exists yet, so this also covers the making of several levels at
    // once.
    ASSERT_TRUE(write_binary_file(at("new/sub/b.bin"), bytes).ok());
    EXPECT_EQ(fs::file_size(root_ / "new/sub/b.bin"), 8u * 1024 * 1024)
        << "missing folders are made";
    // Grows the same buffer to 8,388,609 bytes. A fresh name is used so that the check below can
    // tell that the refusal came before any file was made.
    bytes.push_back(0);
    auto refused = write_binary_file(at("b2.bin"), bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "File is too large to save (max 8MB)");
    EXPECT_FALSE(fs::exists(root_ / "b2.bin"));
}

// The text starts with a byte order mark and mixes both kinds of line end. Stripping the mark or
// converting "\r\n" in either direction would break the comparison.
TEST_F(FileAccess, TextIsReadAndWrittenAsStored) {
    const std::string text = "\xEF\xBB\xBFline one\r\nline two\n";
    value_of("fs_write_text_file", {{"path", at("t.txt")}, {"content", text}});
    EXPECT_EQ(testing::read_file(root_ / "t.txt"), text);
    EXPECT_EQ(value_of("fs_read_text_file", {{"path", at("t.txt")}}), text);
    // Writing over a file that has content shows that the old text is cut off and not just left
    // when there is nothing to write.
    value_of("fs_write_text_file", {{"path", at("t.txt")}, {"content", ""}});
    EXPECT_EQ(fs::file_size(root_ / "t.txt"), 0u) << "an empty text empties the file";
    // A zero, a byte that is not UTF-8 and a newline must arrive untouched. The expected string is
    // given its length because the zero would otherwise end it at once.
    value_of("fs_write_binary_file", {{"path", at("b.bin")}, {"bytes", {0, 255, 10}}});
    EXPECT_EQ(testing::read_file(root_ / "b.bin"), std::string("\0\xFF\n", 3));
}

// The type comes from the extension alone, without regard to case: "abc" is no JPEG and is still
// labelled as one. An empty file gives a URL that stops right after the comma.
TEST_F(FileAccess, ImagesBecomeDataUrlsByExtension) {
    write("photo.JPG", "abc");
    write("photo.jpeg", "abc");
    write("icon.svg", "<svg/>");
    write("a.png", "");
    write("pic.bmp", "\x01\x02");
    EXPECT_EQ(value_of("fs_read_image_data_url", {{"path", at("photo.JPG")}}),
              "data:image/jpeg;base64,YWJj");
    EXPECT_EQ(value_of("fs_read_image_data_url", {{"path", at("photo.jpeg")}}),
              "data:image/jpeg;base64,YWJj");
    EXPECT_EQ(value_of("fs_read_image_data_url", {{"path", at("icon.svg")}}),
              "data:image/svg+xml;base64,PHN2Zy8+");
    EXPECT_EQ(value_of("fs_read_image_data_url", {{"path", at("a.png")}}),
              "data:image/png;base64,");
    // The bits of 0x01 0x02 split into 0, 16 and 8, which are "A", "Q" and "I", and one "=" fills
    // the group.
    EXPECT_EQ(value_of("fs_read_image_data_url", {{"path", at("pic.bmp")}}),
              "data:image/bmp;base64,AQI=");
}

// Two keys decide the order: folders before files, then the lower-cased name. That puts "Zed"
// after "link-to-b" although "Z" sorts before "l" as a byte. "A.txt" comes before "apple.md"
// because "." is lower than "p". ".env" is missing from the expected list, as names starting with
// a dot are not shown.
TEST_F(FileAccess, ListingPutsFoldersFirstThenFullLowerCaseOrder) {
    mkdir("list/b");
    mkdir("list/Zed");
    write("list/A.txt");
    write("list/apple.md");
    write("list/.env");
    // ASCII-only lower case would put "Ärger" (0xC3 0x84) before "äb"
    // (0xC3 0xA4); lower-cased both start "ä", and "b" < "r".
    write("list/\xC3\x84rger.txt");
    // The literal is split because "b" is a hex digit and would be read as part of the \xA4
    // escape.
    write(
        "list/\xC3\xA4"
        "b.txt");
    write("list/zz.txt");
    // One link leads nowhere and one leads to a folder. The first is listed as a file, the second
    // among the folders.
    fs::create_symlink(root_ / "nowhere", root_ / "list/broken");
    fs::create_directory_symlink(root_ / "list/b", root_ / "list/link-to-b");

    Json listed = value_of("fs_list_dir", {{"path", at("list")}});
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"b", "link-to-b", "Zed", "A.txt",
                                                          "apple.md", "broken", "zz.txt",
                                                          "\xC3\xA4"
                                                          "b.txt",
                                                          "\xC3\x84rger.txt"}));
    for (const auto& e : listed) {
        const std::string name = e["name"];
        EXPECT_EQ(e["path"], at("list") + "/" + name);
        // With no target there is no time to read, so the entry stays in the list with null
        // instead of failing the whole listing.
        if (name == "broken") {
            EXPECT_EQ(e["is_dir"], false);
            EXPECT_TRUE(e["modified_unix"].is_null());
        } else {
            EXPECT_TRUE(e["modified_unix"].is_number_integer()) << name;
        }
    }
    // A missing folder is an empty list and no error, unlike a path that names a file, which is
    // refused.
    EXPECT_EQ(value_of("fs_list_dir", {{"path", at("missing")}}), Json::array());
    // A folder given with its "/" is not doubled.
    EXPECT_EQ(value_of("fs_list_dir", {{"path", at("list/b") + "/"}}), Json::array());
    // The two empty lists above show nothing about the joined path; that takes a folder with an
    // entry in it.
    write("list/b/x");
    EXPECT_EQ(value_of("fs_list_dir", {{"path", at("list/b") + "/"}})[0]["path"],
              at("list/b") + "/x");
}

// The bad byte becomes U+FFFD in both the name and the path. The path in the reply therefore no
// longer leads to the file, and a time looked up through it would come back null.
TEST_F(FileAccess, NamesThatAreNotUtf8AreRepaired) {
    write("raw/bad\xFF.txt");
    Json listed = value_of("fs_list_dir", {{"path", at("raw")}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "bad\xEF\xBF\xBD.txt");
    EXPECT_EQ(listed[0]["path"], at("raw") + "/bad\xEF\xBF\xBD.txt");
    EXPECT_TRUE(listed[0]["modified_unix"].is_number_integer()) << "metadata read by the raw name";
}

TEST_F(FileAccess, WriteTimesAreTruncatedMillisecondsAndNullBefore1970) {
    write("times/early.txt");
    write("times/old.txt");
    using namespace std::chrono;
    // Takes a time since 1970. The file clock may count from another epoch, so the value has to go
    // through from_sys and can't be used as a file time directly.
    auto set_time = [&](const char* rel, nanoseconds since_epoch) {
        auto sys = sys_time<nanoseconds>(since_epoch);
        fs::last_write_time(root_ / rel,
                            file_clock::from_sys(time_point_cast<file_clock::duration>(sys)));
    };
    // 1 s plus 234,500 µs is 1234.5 ms. Cutting gives 1234, where rounding the half up would give
    // 1235.
    set_time("times/early.txt", seconds(1) + microseconds(234500));
    // Ten seconds before 1970 must give null and not -10000.
    set_time("times/old.txt", -seconds(10));
    Json listed = value_of("fs_list_dir", {{"path", at("times")}});
    // Has to hold before the checks by index below mean anything.
    ASSERT_EQ(names_of(listed), (std::vector<std::string>{"early.txt", "old.txt"}));
    EXPECT_EQ(listed[0]["modified_unix"], 1234);
    EXPECT_TRUE(listed[1]["modified_unix"].is_null());
}

// Trimming goes beyond ASCII: the name ends in a no-break space (0xC2 0xA0), which must not end up
// in the folder's name.
TEST_F(FileAccess, CreateFolderTrimsAndMakesEveryLevel) {
    value_of("fs_create_folder", {{"parentPath", at("")}, {"name", "  Reports \xC2\xA0"}});
    EXPECT_TRUE(fs::is_directory(root_ / "Reports"));
    EXPECT_TRUE(
        value_of("fs_create_folder", {{"parentPath", at("")}, {"name", "Reports"}}).is_null())
        << "an existing folder is success";
    // A "/" in the name is accepted and makes nested folders. The parent "deep" doesn't exist
    // either and is made on the way.
    value_of("fs_create_folder", {{"parentPath", at("deep")}, {"name", "a/b"}});
    EXPECT_TRUE(fs::is_directory(root_ / "deep/a/b"));
}

// Three links name "target": one is deleted with a trailing "/", one without, and one goes along
// with the tree around it. If any of the deletions followed its link, keep.txt would be lost.
TEST_F(FileAccess, DeleteRemovesTreesFilesAndLinksAsLinks) {
    write("tree/a/b/c.txt");
    write("target/keep.txt");
    write("file.txt");
    fs::create_directory_symlink(root_ / "target", root_ / "link");
    fs::create_directory_symlink(root_ / "target", root_ / "link2");
    fs::create_directory_symlink(root_ / "target", root_ / "tree/inner-link");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");

    // Deleting something that isn't there is success, with the same null reply as a real deletion.
    for (const std::string rel : {"tree", "file.txt", "missing"})
        EXPECT_TRUE(value_of("fs_delete_item", {{"path", at(rel)}}).is_null()) << rel;
    EXPECT_FALSE(fs::exists(root_ / "tree"));
    EXPECT_FALSE(fs::exists(root_ / "file.txt"));

    // With a trailing "/" the system would look through the link; the link
    // goes and the folder it names keeps its content.
    value_of("fs_delete_item", {{"path", at("link") + "/"}});
    value_of("fs_delete_item", {{"path", at("link2")}});
    value_of("fs_delete_item", {{"path", at("dangling")}});
    // symlink_status looks at the link itself. A plain exists follows it, and would call the
    // dangling link gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link2")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dangling")));
    EXPECT_EQ(testing::read_file(root_ / "target/keep.txt"), "x");
}

// The second call finds the folder in place and must give the same path, so callers can ask each
// time they need it.
TEST_F(FileAccess, PresetsFolderIsMadeOnceAndItsFailureNamed) {
    Json first = value_of("ensure_presets_folder", Json::object());
    EXPECT_EQ(first, (home_.data_dir() / "presets").string());
    EXPECT_EQ(value_of("ensure_presets_folder", Json::object()), first);
    // A plain file at the data folder's path makes creating anything beneath it fail.
    fs::remove_all(home_.data_dir());
    testing::write_file(home_.data_dir(), "not a folder");
    // Only the start of the sentence is compared, leaving the system's own wording open.
    EXPECT_EQ(error_of("ensure_presets_folder", Json::object())
                  .rfind("Failed to create presets directory: ", 0),
              0u);
}

}  // namespace
}  // namespace qv::files::test
