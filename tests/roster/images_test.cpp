// Reference images and avatar pictures: kinds, limits and their order, and
// files measured before they are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "roster/images.hpp"
#include "tools/support/test_env.hpp"

namespace qv::roster {
namespace {
namespace fs = std::filesystem;

// A file of `size` bytes that occupies no disk space.
fs::path sparse(const fs::path& p, std::uintmax_t size) {
    fs::create_directories(p.parent_path());
    // Creates the empty file first, because resize_file only works on one that exists. The bytes
    // added by the resize read as zeros.
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
}

// Bytes this process has read through system calls so far.
std::uint64_t bytes_read_so_far() {
    // Linux only. Each line is a name with its colon and then a number, so the pair of extractions
    // below consumes one line per turn and the key is compared with the colon attached.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    // Zero stands for "could not be read"; the caller has to rule it out before comparing two
    // readings.
    return 0;
}

class ReferenceImages : public ::testing::Test {
  protected:
    // googletest builds a new fixture object for each test, so every test starts with an empty
    // directory of its own.
    fs::path dir_ = testing::make_temp_dir("qv-images-");
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Folds success and failure into one string for easy comparison. On success the number is the
    // length of the resulting task text, not the number of images.
    std::string outcome(const std::vector<std::string>& paths) {
        auto r = task_with_reference_images("t", paths);
        return r ? "ok " + std::to_string(r->size()) : r.error();
    }
};

TEST_F(ReferenceImages, KindsComeFromTheExtension) {
    // The files exist, so each refusal comes from the name alone. A leading dot, a trailing dot
    // and a dot in a directory name do not make an extension, and gif is refused here although
    // avatars accept it.
    for (const char* name : {"image.gif", "image.jpe", "README", ".png", "a.", "dir.png/x"}) {
        testing::write_file(dir_ / name, "x");
        EXPECT_EQ(outcome({path(name)}), "Unsupported reference image: " + path(name));
    }
    EXPECT_EQ(lower_extension("a/B.JpEg"), "jpeg");
    // Only a dot that opens the name is discounted: in "..png" the last dot has another before it,
    // so "png" counts as the extension, while ".png" has none.
    EXPECT_EQ(lower_extension("..png"), "png");
    EXPECT_EQ(lower_extension(".png"), "");
}

TEST_F(ReferenceImages, SizeLimitsApplyOneByOneInOrder) {
    const std::uint64_t mb12 = kMaxReferenceImageBytes;
    sparse(dir_ / "exact.png", mb12);
    sparse(dir_ / "over.png", mb12 + 1);
    sparse(dir_ / "one.png", 1);
    sparse(dir_ / "two.jpg", mb12);
    sparse(dir_ / "three.jpeg", mb12);
    const std::string too_large = "Reference image is too large (12 MB max): " + path("over.png");
    // Kind and size are checked image by image. Were all kinds checked first, the gif in second
    // place would be reported here.
    EXPECT_EQ(outcome({path("over.png"), path("nope.gif")}), too_large)
        << "the first image's fault is reported";
    // nope.gif does not exist, yet its kind is what gets reported, so the name is judged before
    // the file is looked for.
    EXPECT_EQ(outcome({path("nope.gif"), path("over.png")}),
              "Unsupported reference image: " + path("nope.gif"));
    auto three =
        task_with_reference_images("t", {path("exact.png"), path("two.jpg"), path("three.jpeg")});
    ASSERT_TRUE(three) << three.error();
    // rfind from position 0 is a prefix test that does not scan the huge string. In the sum below,
    // 20 is "t" and the newline (2), the marker with its colon (14), two brackets and two commas;
    // 9 and 10 are the lengths of "image/png" and "image/jpeg". 12 MB divides by 3, so the data
    // carries no padding.
    EXPECT_EQ(three->rfind("t\n__QV_IMAGES__:[{\"data\":\"", 0), 0u);
    // task, marker, brackets and commas; three elements of 25 bytes plus their types and data
    EXPECT_EQ(three->size(), 20 + 3 * 25 + (9 + 10 + 10) + 3 * (4 * mb12 / 3));
    // Three full-size images make exactly 36 MB and pass above; the fourth, a single byte, tips
    // the total over although it is far below its own limit.
    EXPECT_EQ(outcome({path("exact.png"), path("two.jpg"), path("three.jpeg"), path("one.png")}),
              "Reference images exceed the 36 MB combined limit.");
}

TEST_F(ReferenceImages, AHugeFileIsRefusedWithoutBeingRead) {
    sparse(dir_ / "x.png", 40ull * 1024 * 1024);
    const std::uint64_t before = bytes_read_so_far();
    // If the counter were unavailable, both readings would be 0 and the comparison below would
    // pass without proving anything.
    ASSERT_GT(before, 0u) << "/proc/self/io tells nothing here";
    EXPECT_EQ(outcome({path("x.png")}),
              "Reference image is too large (12 MB max): " + path("x.png"));
    // Reading the file would add 40 MB to the counter. The 64 KB leave room for incidental reads,
    // such as that of the counter itself.
    EXPECT_LT(bytes_read_so_far() - before, 64u * 1024) << "the file was read";
}

TEST_F(ReferenceImages, AvatarsBecomeDataUrls) {
    // Unlike reference images, avatars are not refused for their extension: an unknown or absent
    // one falls back to image/jpeg. An empty file gives a URL with no data.
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"Photo.PNG", "abc", "data:image/png;base64,YWJj"},
        {"a.jpg", "", "data:image/jpeg;base64,"},
        {"picture.jpeg", "ab", "data:image/jpeg;base64,YWI="},
        {"picture.tiff", "a", "data:image/jpeg;base64,YQ=="},
        {"picture", "a", "data:image/jpeg;base64,YQ=="},
        {"p.webp", "a", "data:image/webp;base64,YQ=="},
        {"p.Gif", "a", "data:image/gif;base64,YQ=="},
        {"p.bmp", "a", "data:image/bmp;base64,YQ=="},
    };
    for (const auto& c : cases) {
        testing::write_file(dir_ / c.name, c.bytes);
        auto url = avatar_data_url(dir_ / c.name);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, c.expected) << c.name;
    }
    // The limit is inclusive: this size passes and one byte more, below, is refused.
    sparse(dir_ / "max.png", kMaxAvatarBytes);
    auto max = avatar_data_url(dir_ / "max.png");
    ASSERT_TRUE(max) << max.error();
    // Adding 2 before dividing rounds up to whole groups of three bytes, each of which becomes
    // four characters; 4 bytes, for instance, make 2 groups and 8 characters.
    EXPECT_EQ(max->size(),
              std::string("data:image/png;base64,").size() + 4 * ((kMaxAvatarBytes + 2) / 3));
    sparse(dir_ / "big.png", kMaxAvatarBytes + 1);
    EXPECT_EQ(avatar_data_url(dir_ / "big.png").error(), "Image is too large (max 2 MB)");
    EXPECT_EQ(avatar_data_url(dir_ / "gone.png").error(),
              "Failed to read image: No such file or directory");
    // A directory has no usable extension either, but what is reported is the read error.
    EXPECT_EQ(avatar_data_url(dir_).error(), "Failed to read image: Is a directory");
}

TEST(Base64, MatchesTheStandardAlphabetWithPadding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The two bytes split into the values 62, 63 and 60, which covers the "+" and "/" at the end
    // of the alphabet.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
    // Longer than one slice of the encoder.
    const std::string big(3 * 1024 * 1024 + 1, 'a');
    const std::string enc = base64_encode(big);
    // 3145729 bytes make 1048577 groups and so 4194308 characters. Padding emitted between slices
    // would make the text longer; only the last group, a lone "a", may be padded.
    EXPECT_EQ(enc.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(enc.substr(enc.size() - 4), "YQ==");
}

}  // namespace
}  // namespace qv::roster
