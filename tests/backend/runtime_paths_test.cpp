/*
 * Checks which node program, script and python are chosen when an executable folder and a resource
 * folder may each hold one, and what happens when neither does. A test lays out empty files under
 * its own temporary folder, passes the two folders as RuntimeRoots and compares the paths that
 * come back. The lookups go by what exists at the time of the call, so files added between two
 * calls change the answer.
 */
#include "backend/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend_fixtures.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;

class RuntimePathsTest : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(base_); }

    // Puts an empty file, or with as_folder a folder, at rel below base_. Empty is enough, since
    // the tests compare paths and never run what is found.
    fs::path make(const fs::path& rel, bool as_folder = false) {
        // rel must stay relative: joining an absolute path would replace base_ and write outside
        // the temporary folder.
        fs::path p = base_ / rel;
        fs::create_directories(p.parent_path());
        if (as_folder)
            fs::create_directories(p);
        else
            testing::write_file(p, "");
        return p;
    }

    fs::path base_ = testing::make_temp_dir("qv-roots-");
};

TEST_F(RuntimePathsTest, TheExecutableFolderWinsOverTheResourceFolder) {
    make("exe/bundled-node/node");
    make("exe/bundle/index.js");
    make("res/bundled-node/node");
    make("res/bundle/index.js");
    make("exe/bundled-python/python");
    make("res/bundled-python/python");
    RuntimeRoots roots{base_ / "exe", base_ / "res"};
    auto p = bundled_node_paths(roots);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->program, (base_ / "exe/bundled-node/node").string());
    EXPECT_EQ(p->script, (base_ / "exe/bundle/index.js").string());
    EXPECT_EQ(bundled_python_path(roots), (base_ / "exe/bundled-python/python").string());
}

TEST_F(RuntimePathsTest, ThePrivatePythonPrefersBinPython3AndTheExecutableFolder) {
    RuntimeRoots roots{base_ / "exe", base_ / "res"};
    EXPECT_EQ(bundled_python_path(roots), std::nullopt);
    // Each step adds a candidate that beats the one before: bin/python3 in res, then plain python
    // in exe, then bin/python3 in exe. So the folder decides first and the name only within a
    // folder.
    make("res/bundled-python/bin/python3");
    EXPECT_EQ(bundled_python_path(roots), (base_ / "res/bundled-python/bin/python3").string());
    make("exe/bundled-python/python");
    EXPECT_EQ(bundled_python_path(roots), (base_ / "exe/bundled-python/python").string());
    make("exe/bundled-python/bin/python3");
    EXPECT_EQ(bundled_python_path(roots), (base_ / "exe/bundled-python/bin/python3").string());
}

TEST_F(RuntimePathsTest, TheResourceFolderServesWhatTheExecutableFolderLacks) {
    make("exe/bundle/index.js");
    make("res/bundled-node/node", /*as_folder=*/true);  // a folder of that name counts
    make("res/bundle/index.js");
    RuntimeRoots roots{base_ / "exe", base_ / "res"};
    auto p = bundled_node_paths(roots);
    ASSERT_TRUE(p.ok()) << p.error();
    // Program and script are looked up separately, so node from res may run the script from exe.
    EXPECT_EQ(p->program, (base_ / "res/bundled-node/node").string());
    EXPECT_EQ(p->script, (base_ / "exe/bundle/index.js").string());
    EXPECT_EQ(bundled_python_path(roots), std::nullopt);

    // Before the resource folder is known only the executable folder counts.
    auto early = bundled_node_paths(RuntimeRoots{base_ / "exe", std::nullopt});
    ASSERT_TRUE(early.ok());
    // The node in res still exists here but is out of reach without that root, so the system node
    // takes its place.
    EXPECT_EQ(early->program, find_system_node());
}

TEST_F(RuntimePathsTest, WithoutAPrivateRuntimeTheSystemNodeIsUsed) {
    // Needs a node on the PATH the tests are run with; without one the test stops here.
    auto node = platform::find_in_path("node");
    ASSERT_TRUE(node);
    EXPECT_EQ(find_system_node(), node->string());
    // The folder "empty" is never created, so the search of PATH finds nothing.
    testing::ScopedEnv env({{"PATH", (base_ / "empty").string()}});
    // Nothing on PATH: the usual install location, else the bare name.
    auto fallback = find_system_node();
    // Which of the three comes back depends on what the machine has installed.
    EXPECT_TRUE(fallback == "/usr/local/bin/node" || fallback == "/usr/bin/node" ||
                fallback == "node")
        << fallback;
}

TEST_F(RuntimePathsTest, AMissingScriptListsEveryPlaceTried) {
    testing::ScopedEnv env({{"DRAVIK_DEV", std::nullopt}});
    auto p = bundled_node_paths(RuntimeRoots{base_ / "exe", std::nullopt});
    ASSERT_FALSE(p.ok());
    // The ".." is kept as written, because the message is compared as text and shows the path in
    // this form.
    const fs::path dev = developer_build_folder() / "..";
    const std::string expected_start = "Node API not found. Expected one of:\n  " +
                                       (dev / "dist" / "bundle" / "index.js").string() + "\n  " +
                                       (dev / "dist" / "api.js").string() + "\n  ";
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(p.error().rfind(expected_start, 0), 0u) << p.error();
    EXPECT_NE(p.error().find("/dist/api.js\nRun: npm run bundle:backend"), std::string::npos)
        << p.error();
    // Without developer mode the current folder is not searched.
    EXPECT_EQ(p.error().find(fs::current_path().string() + "/dist"), std::string::npos);
}

TEST_F(RuntimePathsTest, DeveloperModeSearchesTheCurrentFolder) {
    // Near misses of the switch: none of them may turn developer mode on, not even a 1 with a
    // space before it.
    for (const char* value : {"0", "true", " 1", ""}) {
        testing::BackendTree tree(testing::fake_backend_script());
        // Set after the tree is built, so this value stands over whatever the tree put there.
        testing::ScopedEnv env({{"DRAVIK_DEV", std::string(value)}});
        EXPECT_FALSE(find_node_api_script().ok()) << value;
    }
    testing::BackendTree tree(testing::fake_backend_script());
    auto script = find_node_api_script();
    ASSERT_TRUE(script.ok()) << script.error();
    EXPECT_EQ(fs::path(*script), tree.script());
    // api.js is the second candidate of a base.
    fs::remove_all(tree.root() / "dist" / "bundle");
    testing::write_file(tree.root() / "dist" / "api.js", "");
    EXPECT_EQ(fs::path(*find_node_api_script()), tree.root() / "dist" / "api.js");
}

TEST_F(RuntimePathsTest, PrivateRuntimeCandidates) {
    // Nothing was created under base_, so the candidates are listed without a check that they
    // exist, exe before res.
    auto both = private_runtime_candidates(RuntimeRoots{base_ / "exe", base_ / "res"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], base_ / "exe" / "bundled-node" / "node");
    EXPECT_EQ(both[1], base_ / "res" / "bundled-node" / "node");
    EXPECT_TRUE(private_runtime_candidates(RuntimeRoots{}).empty());
}

}  // namespace
}  // namespace qv::backend
