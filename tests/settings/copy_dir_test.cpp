/*
 * Checks the recursive folder copy on real temporary trees: merging into an existing target,
 * following links, and the exact error text of each failure. A test fills a Dirs value, runs the
 * copy from src to a target and inspects the result, in the merge test through tree, which
 * flattens a folder into a map that can be compared in one step.
 */
#include "settings/copy_dir.hpp"

#include <gtest/gtest.h>

#include "settings/settings_support.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Only root is created here; src and dst are mere paths until a test makes them, which the
// missing-source case relies on. root must stay declared first, since the other two are
// initialised from it.
struct Dirs {
    fs::path root = testing::make_temp_dir("qv-copy-");
    fs::path src = root / "src";
    fs::path dst = root / "dst";
    ~Dirs() {
        // With an error code remove_all reports failures without throwing, which a destructor must
        // not do. Links are removed themselves, not followed.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(e.path(), dir).string();
        // Folders get a marker value so that empty ones show up in the comparison as well.
        out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
}

TEST(CopyDir, NestedTreeMergesIntoTarget) {
    Dirs d;
    write_file(d.src / "a.txt", "A");
    write_file(d.src / "one" / "two" / "three" / "deep.txt", "D");
    fs::create_directories(d.src / "empty");
    write_file(d.dst / "a.txt", "old");
    write_file(d.dst / "keep.txt", "K");
    ASSERT_TRUE(copy_dir_recursive(d.src, d.dst));
    // Comparing the whole map also catches anything extra. The source's a.txt replaces "old",
    // while keep.txt, which only the target has, survives.
    EXPECT_EQ(tree(d.dst), (std::map<std::string, std::string>{{"a.txt", "A"},
                                                               {"empty", "<dir>"},
                                                               {"keep.txt", "K"},
                                                               {"one", "<dir>"},
                                                               {"one/two", "<dir>"},
                                                               {"one/two/three", "<dir>"},
                                                               {"one/two/three/deep.txt", "D"}}));
    EXPECT_EQ(read_file(d.src / "a.txt"), "A") << "the source is never changed";
}

TEST(CopyDir, LinksAreFollowed) {
    Dirs d;
    write_file(d.root / "elsewhere" / "f.txt", "F");
    write_file(d.root / "target.txt", "T");
    fs::create_directories(d.src);
    fs::create_directory_symlink(d.root / "elsewhere", d.src / "linked");
    fs::create_symlink(d.root / "target.txt", d.src / "file-link");
    ASSERT_TRUE(copy_dir_recursive(d.src, d.dst));
    // read_file would also succeed through a copied link, so the entry itself has to be checked
    // for being a real folder.
    EXPECT_FALSE(fs::is_symlink(d.dst / "linked"));
    EXPECT_EQ(read_file(d.dst / "linked" / "f.txt"), "F");
    EXPECT_FALSE(fs::is_symlink(d.dst / "file-link"));
    EXPECT_EQ(read_file(d.dst / "file-link"), "T");
}

TEST(CopyDir, Failures) {
    struct Case {
        const char* name;
        std::function<void(Dirs&)> make;
        // A function and not a fixed string, because the messages contain paths that are known
        // only once the Dirs value exists.
        std::function<std::string(Dirs&)> expect;
    };
    // Each row breaks the copy at another step, and the message names that step (readdir, copy or
    // mkdir) with its paths. In the loop row sub/loop points back at src, so following it would
    // descend without end: the copy has to notice this and stop.
    const Case cases[] = {
        {"missing source", [](Dirs&) {},
         [](Dirs& d) { return "readdir " + d.src.string() + ": No such file or directory"; }},
        {"folder where the source has a file",
         [](Dirs& d) {
             write_file(d.src / "x", "file");
             fs::create_directories(d.dst / "x");
         },
         [](Dirs& d) {
             return "copy " + (d.src / "x").string() + " → " + (d.dst / "x").string() +
                    ": Is a directory";
         }},
        {"file where the source has a folder",
         [](Dirs& d) {
             write_file(d.src / "x" / "inner", "i");
             write_file(d.dst / "x", "file");
         },
         [](Dirs& d) { return "mkdir " + (d.dst / "x").string() + ": Not a directory"; }},
        {"dangling link",
         [](Dirs& d) {
             fs::create_directories(d.src);
             fs::create_symlink(d.root / "gone", d.src / "dead");
         },
         [](Dirs& d) {
             return "copy " + (d.src / "dead").string() + " → " + (d.dst / "dead").string() +
                    ": No such file or directory";
         }},
        {"link back up the tree",
         [](Dirs& d) {
             fs::create_directories(d.src / "sub");
             fs::create_directory_symlink(d.src, d.src / "sub" / "loop");
         },
         [](Dirs& d) {
             return "copy " + (d.src / "sub" / "loop").string() + " → " +
                    (d.dst / "sub" / "loop").string() +
                    ": folder link leads back into the folder being copied";
         }},
        {"target inside the source", [](Dirs& d) { write_file(d.src / "f", "f"); },
         [](Dirs& d) {
             return "copy " + d.src.string() + " → " + (d.src / "out").string() +
                    ": the target folder lies inside the source folder";
         }},
    };
    for (const auto& c : cases) {
        Dirs d;
        c.make(d);
        // The choice hangs on the row's name: if that text is changed in the table alone, the row
        // silently copies to dst instead.
        fs::path target = std::string(c.name) == "target inside the source" ? d.src / "out" : d.dst;
        auto r = copy_dir_recursive(d.src, target);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expect(d)) << c.name;
        // True even for a missing source: the target is created before the source is read, so a
        // failed copy can leave an empty folder behind.
        EXPECT_TRUE(fs::is_directory(target)) << c.name << ": the target folder is made first";
    }
}

}  // namespace
}  // namespace qv::settings
