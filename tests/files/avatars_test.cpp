// The avatar pictures through the router: the lenient decoder, name
// cleaning, the listing, and writes that never go through a planted link.
#include <map>

#include "files/files_support.hpp"

namespace qv::files::test {
namespace {

// Expected results are judged on two sides in these tests: the reply that comes back from the
// router, and what then lies on disk under dir(). A change that alters only one of them still
// fails.
class Avatars : public FilesTest {
  protected:
    // Only computes the path. The folder itself is made by the commands, so a test that plants
    // something in it first has to create it or call a command.
    fs::path dir() const { return home_.data_dir() / "avatars"; }
    // The value handed back is the name the file was stored under, which can differ from the name
    // sent.
    Json save(const std::string& name, const std::string& data) {
        return value_of("save_avatar_file", {{"name", name}, {"data", data}});
    }
};

// All cases save to the same t.png, so each accepted payload has to replace what the one before it
// left. That is why the empty payload must give an empty file. "YW=j" shows the bit layout: Y, W
// and j are 24, 22 and 35. The first two give 0x61 ("a"), the "=" drops the second byte, and 35
// still fills the third as 0x23.
TEST_F(Avatars, DecoderFollowsTheGroupRules) {
    struct Case {
        std::string payload;
        // Compared with the file when ok is true and with the reply otherwise.
        std::string bytes;  // or the error sentence
        bool ok = true;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YWJjZA", "abc"},  // 1 to 3 trailing characters are dropped
        {"YWJjZA=", "abc"},
        {"YW=j", std::string("a\x23")},  // "=" in third place, the fourth still counts
        {"YQ==YWJj", "aabc"},            // padding mid-payload ends only its group
        {"Y W\r\nJ\tj\xE3\x80\x80", "abc"},
        {"", ""},
        {"YW", ""},
        {"YW-j", "Invalid base64 char: -", false},
        {"YWJj_w==", "Invalid base64 char: _", false},
        {"=WJj", "Invalid base64 char: =", false},
        {"Y=Jj", "Invalid base64 char: =", false},
        {"YW\xC3\xA9", "Invalid base64 char: \xC3\x83", false},  // é: its first byte, as U+00C3
    };
    for (const auto& c : cases) {
        Reply r = call("save_avatar_file",
                       {{"name", "t.png"}, {"data", "data:image/png;base64," + c.payload}});
        // Has to stop the test on a mismatch, since the next step picks what to compare by c.ok
        // and would otherwise hold an error sentence against file bytes.
        ASSERT_EQ(r.ok, c.ok) << c.payload << " " << r.value.dump();
        if (c.ok)
            EXPECT_EQ(testing::read_file(dir() / "t.png"), c.bytes) << c.payload;
        else
            EXPECT_EQ(r.value, c.bytes) << c.payload;
    }
    // The header here is just "x", so its wording is not what gets this refused. "QUJD" decodes as
    // a whole group and the second comma then reaches the decoder as payload.
    EXPECT_EQ(error_of("save_avatar_file", {{"name", "t.png"}, {"data", "x,QUJD,REVG"}}),
              "Invalid base64 char: ,")
        << "only the first comma ends the header";
}

// The order inside this test matters: the check that no folder exists only means something while
// no save has succeeded yet.
TEST_F(Avatars, SaveRefusalsComeBeforeTheDiskIsTouched) {
    EXPECT_EQ(error_of("save_avatar_file", {{"name", "a.png"}, {"data", "no comma here"}}),
              "Invalid data URL");
    EXPECT_EQ(error_of("save_avatar_file", {{"name", "a.png"}, {"data", "x,YW-j"}}),
              "Invalid base64 char: -");
    EXPECT_FALSE(fs::exists(dir())) << "nothing made for a refused picture";

    // The 8 MiB boundary of a decoded picture.
    // 2,796,202 whole groups give 8,388,606 bytes, "AAA=" two more.
    const std::string exact = std::string(8388608 / 3 * 4, 'A') + "AAA=";
    // The division comes first and drops the remainder, so the string holds 11,184,808 "A"
    // characters before the last group.
    EXPECT_EQ(save("big.png", "," + exact), "big.png");
    EXPECT_EQ(fs::file_size(dir() / "big.png"), 8388608u);
    // Swapping the final "AAA=" for "AAAA" makes the last group three bytes instead of two:
    // 8,388,609 in all, one over the limit.
    EXPECT_EQ(
        error_of("save_avatar_file", {{"name", "bigger.png"},
                                      {"data", "," + exact.substr(0, exact.size() - 4) + "AAAA"}}),
        "Avatar is too large (max 8 MB)");

    // The data folder has to go before a plain file can take its path. Creating "avatars" beneath
    // a file then fails for saving and listing alike, and both must report it with the same
    // sentence.
    fs::remove_all(home_.data_dir());
    testing::write_file(home_.data_dir(), "a file where the data folder belongs");
    EXPECT_EQ(error_of("save_avatar_file", {{"name", "a.png"}, {"data", ",YWJj"}}),
              "Failed to create avatars dir: Not a directory");
    EXPECT_EQ(error_of("list_avatar_files", Json::object()),
              "Failed to create avatars dir: Not a directory");
}

// Cleaning drops separators, spaces and brackets but keeps dots, "-", "_" and letters and digits
// beyond ASCII. "../../escape.png" therefore loses its two slashes and becomes one
// harmless-looking name, "....escape.png", inside the folder.
TEST_F(Avatars, NamesAreCleanedAndStayInTheFolder) {
    struct Case {
        std::string name, stored;
    } cases[] = {
        {"my avatar (1).png", "myavatar1.png"},
        {"../../escape.png", "....escape.png"},
        {"sub/dir\\pic.png", "subdirpic.png"},
        {"\xC3\xA9t\xC3\xA9_\xE4\xB8\xAD-\xD9\xA3.webp",
         "\xC3\xA9t\xC3\xA9_\xE4\xB8\xAD-\xD9\xA3.webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save(c.name, ",YWJj"), c.stored) << c.name;
        EXPECT_EQ(testing::read_file(dir() / c.stored), "abc") << c.name;
    }
    EXPECT_EQ(fs::status(home_.path() / ".dravik/escape.png").type(), fs::file_type::not_found);
    // A separator that survived cleaning could have left a subfolder such as "sub" here.
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_TRUE(e.is_regular_file()) << e.path();

    // "/ /" cleans to nothing, so like "" it names the folder itself. "..." must be refused as
    // well, though a file system would take it as an ordinary name.
    for (const std::string name : {"", "..", "/ /", "..."})
        EXPECT_EQ(error_of("save_avatar_file", {{"name", name}, {"data", ",YWJj"}}),
                  "Failed to write avatar: Is a directory")
            << name;
    // A folder already holding the name is not replaced, and gives the same sentence as a name
    // that cleans to nothing.
    fs::create_directory(dir() / "taken.png");
    EXPECT_EQ(error_of("save_avatar_file", {{"name", "taken.png"}, {"data", ",YWJj"}}),
              "Failed to write avatar: Is a directory");

    // The second picture is shorter on purpose: writing "a" over "abc" without cutting the file
    // would still read "abc".
    save("me.png", ",YWJj");
    save("me.png", ",YQ==");
    EXPECT_EQ(testing::read_file(dir() / "me.png"), "a") << "a later save replaces the content";
}

// The victim lies outside the avatars folder, so its unchanged text shows that the save did not go
// through the link.
TEST_F(Avatars, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
    const fs::path victim = root_ / "victim.txt";
    testing::write_file(victim, "precious");
    fs::create_directories(dir());
    fs::create_symlink(victim, dir() / "me.png");
    EXPECT_EQ(save("me.png", ",YWJj"), "me.png");
    EXPECT_EQ(testing::read_file(victim), "precious");
    // Looks at the entry itself. Reading "abc" back would also succeed through a link that was
    // still in place.
    EXPECT_FALSE(fs::is_symlink(dir() / "me.png"));
    EXPECT_EQ(testing::read_file(dir() / "me.png"), "abc");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"me.png"}) << "no temporary file stays";
}

// Four of the nine entries qualify. The extension is matched without regard to case, ".png" counts
// as a name without an extension, and a folder is left out whatever it is called.
TEST_F(Avatars, ListingShowsPicturesOnly) {
    EXPECT_EQ(value_of("list_avatar_files", Json::object()), Json::array());
    EXPECT_TRUE(fs::is_directory(dir())) << "made on first use";

    testing::write_file(dir() / "A.PNG", "abc");
    testing::write_file(dir() / "b.jpeg", "ab");
    testing::write_file(dir() / "e.bmp", "a");
    testing::write_file(dir() / "c.txt", "x");
    testing::write_file(dir() / "d", "x");
    testing::write_file(dir() / ".png", "x");
    fs::create_directory(dir() / "folder.gif");
    testing::write_file(dir() / "huge.webp", "");
    // Resizing sets the length without writing the content: one byte over the limit here, exactly
    // the limit for limit.webp.
    fs::resize_file(dir() / "huge.webp", 8 * 1024 * 1024 + 1);
    testing::write_file(dir() / "limit.webp", "");
    fs::resize_file(dir() / "limit.webp", 8 * 1024 * 1024);

    Json listed = value_of("list_avatar_files", Json::object());
    std::map<std::string, std::string> by_name;
    // Keyed by name because the order of the listing is not part of what is tested.
    for (const auto& a : listed) by_name[a["name"]] = a["data"];
    // Must come before the lookups below, as operator[] adds an entry for a name that is missing.
    EXPECT_EQ(by_name.size(), 4u) << listed.size();
    EXPECT_EQ(by_name["A.PNG"], "data:image/png;base64,YWJj");
    EXPECT_EQ(by_name["b.jpeg"], "data:image/jpeg;base64,YWI=");
    EXPECT_EQ(by_name["e.bmp"], "data:image/bmp;base64,YQ==");
    const std::string& limit = by_name["limit.webp"];
    // 23 is the length of "data:image/webp;base64,". The whole groups of three bytes give
    // 11,184,808 characters, and the two bytes left over give one more group of four.
    EXPECT_EQ(limit.size(), 23u + 8388608 / 3 * 4 + 4) << "8 MiB itself is listed";
    EXPECT_EQ(limit.rfind("data:image/webp;base64,AAAA", 0), 0u);
}

}  // namespace
}  // namespace qv::files::test
