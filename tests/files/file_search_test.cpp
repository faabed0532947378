// The file search through the router: matching, the skipped names, the
// 200-hit cut in walk order, and trees whose links lead back up.
#include <algorithm>
#include <map>
#include <set>

#include "files/files_support.hpp"
#include "platform/file_system.hpp"

namespace qv::files::test {
namespace {

class FileSearch : public FilesTest {
  protected:
    Json search(const std::string& root, const std::string& query) {
        return value_of("fs_search", {{"root", root}, {"query", query}});
    }
    std::vector<std::string> paths_of(const Json& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h["path"]);
        return out;
    }
};

TEST_F(FileSearch, MatchesNamesCaseInsensitivelyAndSortsThemMixed) {
    write("t/readme.md");
    write("t/docs/thread.txt");
    write("t/docs/other.txt");
    write("t/Alpha.txt");
    mkdir("t/alpha");
    write("t/.env");
    write("t/.github/env-read.yml");
    mkdir("t/sub/.hidden-read");

    Json hits = search(at("t"), "READ");
    EXPECT_EQ(names_of(hits), (std::vector<std::string>{"readme.md", "thread.txt"}));
    EXPECT_EQ(hits[1]["path"], at("t") + "/docs/thread.txt");
    EXPECT_EQ(hits[1]["is_dir"], false);
    EXPECT_TRUE(hits[1]["modified_unix"].is_number_integer());

    EXPECT_EQ(names_of(search(at("t"), "alpha")), (std::vector<std::string>{"alpha", "Alpha.txt"}))
        << "folders do not come first here";
    EXPECT_EQ(search(at("t"), "env"), Json::array()) << "dot names are neither matched nor entered";
    EXPECT_EQ(search(at("t"), "").size(), 7u)
        << "an empty query matches every visible name below the root, not the root itself";
    EXPECT_EQ(search(at("t") + "/", "thread")[0]["path"], at("t") + "/docs/thread.txt");
    EXPECT_EQ(search(at("missing"), ""), Json::array());
    EXPECT_EQ(search(at("t/readme.md"), ""), Json::array());
}

TEST_F(FileSearch, SkipsTheToolFoldersByExactName) {
    for (const char* skipped : {"node_modules", "target", "dist", "dist-ui", "build", "__pycache__",
                                "bundled-node", "skills-bundled"})
        write(std::string("s/") + skipped + "/inside-" + skipped + ".txt");
    write("s/Build/inside-Build.txt");
    write("s/other/build");  // a file of a skipped name is an ordinary file
    write("s/other/dist");

    Json hits = search(at("s"), "");
    // "Build" and "build" lower-case alike and keep their walk order: the
    // root's entries come before those of its folders.
    EXPECT_EQ(names_of(hits),
              (std::vector<std::string>{"Build", "build", "dist", "inside-Build.txt", "other"}));
    EXPECT_EQ(hits[0]["is_dir"], true);
    EXPECT_EQ(hits[1]["is_dir"], false);
    EXPECT_EQ(names_of(search(at("s"), "build")),
              (std::vector<std::string>{"Build", "build", "inside-Build.txt"}));
}

TEST_F(FileSearch, StopsAtTwoHundredInWalkOrder) {
    // Two folders of 150 hits each below a root with 30 of its own: the root's
    // entries come first, then the folder listed last, to its bottom; the
    // folder listed first gets what is left.
    for (int i = 0; i < 30; ++i) write("w/hit-root-" + std::to_string(i));
    for (const char* d : {"x1", "x2"})
        for (int i = 0; i < 150; ++i)
            write("w/" + std::string(d) + "/hit-" + d + "-" + std::to_string(i));
    write("w/x1/deep/hit-deep-x1");
    write("w/x2/deep/hit-deep-x2");
    auto listing = platform::read_dir(root_ / "w");
    ASSERT_TRUE(listing.ok());
    std::vector<std::string> folders;
    for (const auto& e : listing->entries)
        if (e.name[0] == 'x') folders.push_back(e.name);
    ASSERT_EQ(folders.size(), 2u);
    const std::string first_walked = folders.back(), second = folders.front();

    Json hits = search(at("w"), "hit");
    ASSERT_EQ(hits.size(), 200u);
    std::map<std::string, int> per_folder;
    for (const auto& h : hits) {
        std::string path = h["path"];
        std::string rel = path.substr(at("w").size() + 1);
        per_folder[rel.find('/') == std::string::npos ? "root" : rel.substr(0, rel.find('/'))]++;
    }
    EXPECT_EQ(per_folder["root"], 30);
    EXPECT_EQ(per_folder[first_walked], 151) << "all of it, its deep folder included";
    EXPECT_EQ(per_folder[second], 19);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const Json& a, const Json& b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    }));
}

TEST_F(FileSearch, LinksLeadingBackUpEndWithEachFolderOnce) {
    write("loop/a/note.txt");
    write("loop/b/note.txt");
    fs::create_directory_symlink(root_ / "loop", root_ / "loop/a/to-root");
    // A chain: c1 -> c2 -> b, and b again from elsewhere.
    fs::create_directory_symlink(root_ / "loop/b", root_ / "loop/c2");
    fs::create_directory_symlink(root_ / "loop/c2", root_ / "loop/c1");
    fs::create_directory_symlink(root_ / "loop/a", root_ / "loop/b/back-to-a");

    Json hits = search(at("loop"), "note");
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    std::set<std::string> seen_dirs;
    for (const auto& h : hits) {
        std::string path = h["path"];
        seen_dirs.insert(path.substr(0, path.rfind('/')));
    }
    EXPECT_EQ(seen_dirs.size(), 2u) << "each folder's note once, by whichever path came first";

    Json all = search(at("loop"), "");
    EXPECT_EQ(names_of(all), (std::vector<std::string>{"a", "b", "back-to-a", "c1", "c2",
                                                       "note.txt", "note.txt", "to-root"}));
    for (const auto& h : all) EXPECT_EQ(h["is_dir"], h["name"] != "note.txt") << h["name"];
}

TEST_F(FileSearch, BrokenLinksMatchAsFilesWithoutATime) {
    mkdir("bl");
    fs::create_symlink(root_ / "nowhere", root_ / "bl/broken-match");
    Json hits = search(at("bl"), "match");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["is_dir"], false);
    EXPECT_TRUE(hits[0]["modified_unix"].is_null());
}

TEST_F(FileSearch, EqualNamesKeepTheirWalkOrder) {
    write("eq/p/Notes");
    write("eq/q/Notes");
    Json hits = search(at("eq"), "notes");
    ASSERT_EQ(hits.size(), 2u);
    // The folder listed last is walked first.
    auto listing = platform::read_dir(root_ / "eq");
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(hits[0]["path"], at("eq") + "/" + listing->entries.back().name + "/Notes");
}

TEST_F(FileSearch, GoesAtMost256LevelsDown) {
    // The folder 256 levels below the root is still read; the one below it is not.
    fs::path p = root_ / "deep";
    for (int level = 1; level <= 257; ++level) {
        p /= "d";
        fs::create_directories(p);
        if (level >= 256) testing::write_file(p / ("leaf-" + std::to_string(level)), "");
    }
    EXPECT_EQ(names_of(search(at("deep"), "leaf")), (std::vector<std::string>{"leaf-256"}));
}

}  // namespace
}  // namespace qv::files::test
