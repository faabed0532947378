// Staging of long agent dispatch texts.
#include <gtest/gtest.h>

#include "backend/backend_fixtures.hpp"
#include "backend/staging.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;

class DispatchStagingTest : public ::testing::Test {
  protected:
    // Staging files go below the runtime folder, so each test gets its own and removes it with
    // everything in it.
    void SetUp() override { env_.set("XDG_RUNTIME_DIR", runtime_.string()); }
    void TearDown() override { fs::remove_all(runtime_); }
    fs::path runtime_ = testing::make_temp_dir("qv-dispatch-xdg-");
    testing::ScopedEnv env_;
};

TEST_F(DispatchStagingTest, StagesTextsOverEightThousandBytes) {
    // The limit counts bytes, not characters: 3000 characters of three bytes each make 9000 and
    // are staged.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";  // 3000 characters, 9000 bytes
    struct Case {
        std::string text;
        bool staged;
    };
    // 8000 bytes still go inline and 8001 do not. A short text that begins with the marker
    // "@qvmsg:" is staged as well, since passed inline it would read as a reference to a file.
    const std::vector<Case> cases = {
        {std::string(8000, 'a'), false},
        {std::string(8001, 'a'), true},
        {wide, true},
        {"@qvmsg:/etc/passwd", true},
        {"", false},
    };
    for (const auto& c : cases) {
        auto s = stage_long_dispatch_text(c.text, "agent_dispatch_task");
        ASSERT_EQ(s.staging_file.has_value(), c.staged) << c.text.size();
        if (!c.staged) {
            EXPECT_EQ(s.argument, c.text);
            continue;
        }
        EXPECT_EQ(s.argument, "@qvmsg:" + s.staging_file->string());
        EXPECT_EQ(testing::read_file(*s.staging_file), c.text);
        EXPECT_EQ(s.staging_file->parent_path(), *staging_dir());
        auto name = s.staging_file->filename().string();
        EXPECT_EQ(name.rfind("qv_agent_dispatch_task_", 0), 0u) << name;
        EXPECT_EQ(s.staging_file->extension(), ".tmp");
        // Only the owner may read or write the file, as it holds the full text.
        EXPECT_EQ(fs::status(*s.staging_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Removal deletes the file but leaves the path in `s`, which the next check relies on.
        remove_staging_file(s);
        EXPECT_FALSE(fs::exists(*s.staging_file));
    }
}

TEST_F(DispatchStagingTest, TwoTextsGetTwoFilesAndAnUnusableFolderMeansInline) {
    const std::string text(9000, 'x');
    auto a = stage_long_dispatch_text(text, "ref_write");
    auto b = stage_long_dispatch_text(text, "ref_write");
    ASSERT_TRUE(a.staging_file && b.staging_file);
    // Equal text and an equal label must still give separate files, or removing one would take the
    // other's text away.
    EXPECT_NE(*a.staging_file, *b.staging_file);
    remove_staging_file(a);
    remove_staging_file(b);

    // A staging folder that is not ours to trust is not used.
    fs::remove_all(runtime_ / "quorvel");
    fs::create_directories(runtime_ / "elsewhere");
    fs::create_directory_symlink(runtime_ / "elsewhere", runtime_ / "quorvel");
    auto inline_text = stage_long_dispatch_text(text, "avatar_create");
    EXPECT_FALSE(inline_text.staging_file);
    EXPECT_EQ(inline_text.argument, text);
    // An empty target shows that nothing was written through the link before the text fell back to
    // inline.
    EXPECT_TRUE(fs::is_empty(runtime_ / "elsewhere"));
}

}  // namespace
}  // namespace qv::backend
