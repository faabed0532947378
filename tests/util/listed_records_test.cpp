/*
 * Checks how directory entries and avatar images become records and then JSON text. A temporary
 * directory is filled with a file and a subdirectory whose times are set by hand, so the records
 * can be compared with exact values. Names that are not UTF-8 are repaired in the record, while
 * the file on disk keeps its raw bytes. The avatar checks touch no disk: they map an extension to
 * a type and wrap bytes in a data URL.
 */
#include "util/listed_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tools/support/test_env.hpp"
#include "util/json_encode.hpp"

namespace qv::listed {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// The file clock may count from another epoch than Unix time, so the value is converted and not
// just cast.
fs::file_time_type at_unix(milliseconds ms) {
    return file_clock::from_sys(sys_time<milliseconds>(ms));
}

TEST(ListedRecords, FileEntriesCarryNameKindPathAndTime) {
    const fs::path dir = testing::make_temp_dir("qv-listed-");
    const fs::path file = dir / std::string("bad\xff name.txt");
    testing::write_file(file, "x");
    // The time is set after the write, which would otherwise replace it.
    fs::last_write_time(file, at_unix(milliseconds(1500)));
    fs::create_directory(dir / "sub");
    fs::last_write_time(dir / "sub", at_unix(milliseconds(-2000)));

    FsEntry f = fs_entry_for(fs::directory_entry(file));
    EXPECT_EQ(f.name, "bad\xEF\xBF\xBD name.txt");
    EXPECT_EQ(f.path, dir.string() + "/bad\xEF\xBF\xBD name.txt");
    EXPECT_FALSE(f.is_dir);
    EXPECT_EQ(f.modified_unix, 1500u);
    FsEntry d = fs_entry_for(fs::directory_entry(dir / "sub"));
    EXPECT_TRUE(d.is_dir);
    EXPECT_EQ(d.modified_unix, std::nullopt) << "a time before 1970 is none, not 0";
    EXPECT_EQ(json::to_json_text(d), R"({"name":"sub","is_dir":true,"path":")" +
                                         (dir / "sub").string() + R"(","modified_unix":null})");
    // A missing path gives a plain record with no time instead of an error.
    FsEntry gone = fs_entry_for(fs::directory_entry(dir / "missing"));
    EXPECT_FALSE(gone.is_dir);
    EXPECT_EQ(gone.modified_unix, std::nullopt);
    EXPECT_EQ(json::to_json_text(std::vector<FsEntry>{}), "[]");
    fs::remove_all(dir);
}

TEST(ListedRecords, AvatarsAreDataUrlsByExtension) {
    EXPECT_EQ(avatar_mime_type("a.PNG"), "image/png");
    EXPECT_EQ(avatar_mime_type("a.jpg"), "image/jpeg");
    EXPECT_EQ(avatar_mime_type("a.Jpeg"), "image/jpeg");
    EXPECT_EQ(avatar_mime_type("a.webp"), "image/webp");
    EXPECT_EQ(avatar_mime_type("a.gif"), "image/gif");
    EXPECT_EQ(avatar_mime_type("a.bmp"), std::nullopt);
    EXPECT_EQ(avatar_mime_type("png"), std::nullopt);
    // The first three bytes "hi!" encode to aGkh, and the lone "?" to Pw with two padding signs.
    EXPECT_EQ(json::to_json_text(avatar_file("me.png", "image/png", "hi!?")),
              R"({"name":"me.png","data":"data:image/png;base64,aGkhPw=="})");
}

}  // namespace
}  // namespace qv::listed
