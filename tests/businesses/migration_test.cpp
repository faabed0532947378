/*
 * Tests the move from the old layout, with files directly in the data directory, to a folder per
 * business. The tests seed old files, run migrate_to_businesses through the command table and
 * compare the default business folder, the .migrated marker and businesses.json with what is
 * expected. The marker decides whether a later run does anything, so several tests look at when it
 * is written. A test hook can cut a run short after a given number of items.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "businesses/businesses_support.hpp"
#include "businesses/migration.hpp"

namespace qv::businesses::test {
namespace {

using qv::testing::read_file;
using qv::testing::write_file;

// Adds the old layout and whole-tree comparison to the common fixture.
class BusinessMigrationTest : public BusinessesTest {
  protected:
    // The cut is state of the module. Resetting it here covers a test that stops halfway.
    ~BusinessMigrationTest() override { set_migration_cut_for_tests(std::nullopt); }

    fs::path df() const { return data() / "businesses" / "default"; }

    // The old layout: five files and a history tree in the data directory.
    std::map<std::string, std::string> seed_legacy() const {
        std::map<std::string, std::string> files = {
            {"business-profile.md", "# Old profile\n"},
            {"business-builder.json", "{\"step\":3}"},
            {"agents.json", "[\"a\"]"},
            {"brand-guide.md", "guide"},
            {"brand-guide-draft.md", "draft"},
            {"agent-history/one.json", "1"},
            {"agent-history/deep/two.json", "2"},
        };
        // Returns what it wrote, so the same map can serve as the expected result.
        for (const auto& [rel, text] : files) write_file(data() / rel, text);
        return files;
    }

    // Every path under the default business folder with its content ("/" for folders).
    std::map<std::string, std::string> df_tree() const {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(df())) {
            const std::string rel = fs::relative(e.path(), df()).string();
            // Folders get "/" as content, so an empty or extra folder shows up in a comparison as
            // well.
            out[rel] = e.is_directory() ? "/" : read_file(e.path());
        }
        return out;
    }

    // Compares the complete tree, so a missing item, a changed one or a leftover from a broken run
    // fails.
    void expect_migrated_once(const std::map<std::string, std::string>& legacy) {
        auto tree = df_tree();
        // The marker holds a count that differs between the tests, so they check it themselves.
        tree.erase(".migrated");
        std::map<std::string, std::string> expected = legacy;
        // The seeded map lists files only; the two folders that the history tree brings along are
        // added by hand.
        expected["agent-history"] = "/";
        expected["agent-history/deep"] = "/";
        EXPECT_EQ(tree, expected);
        for (const auto& [rel, text] : legacy)
            EXPECT_EQ(read_file(data() / rel), text) << "original " << rel;
    }
};

const std::string kAll =
    "business-profile.md, business-builder.json, agents.json, brand-guide.md, "
    "brand-guide-draft.md, "
    "agent-history/";

TEST_F(BusinessMigrationTest, FreshInstallationGetsTheLayoutAndTheDefaultList) {
    // Nothing to copy still counts as a finished migration: marker and list are written, and the
    // next call stops at the marker.
    EXPECT_EQ(text_of("migrate_to_businesses"), "Migrated 0 items: ");
    EXPECT_EQ(read_file(df() / ".migrated"), std::string("Migrated 0 files on ") + kFixedText);
    EXPECT_EQ(read_file(data() / "businesses.json"),
              std::string("[\n  {\n    \"createdAt\": \"") + kFixedText +
                  "\",\n    \"id\": \"default\",\n    \"name\": \"My Business\"\n  }\n]");
    EXPECT_EQ(text_of("migrate_to_businesses"), "Already migrated");
}

TEST_F(BusinessMigrationTest, LegacyFilesAreCopiedOnceAndOriginalsStay) {
    const auto legacy = seed_legacy();
    // Seven seeded files make six items, because the history tree counts as one: five files and
    // one tree.
    EXPECT_EQ(text_of("migrate_to_businesses"), "Migrated 6 items: " + kAll);
    EXPECT_EQ(read_file(df() / ".migrated"), std::string("Migrated 6 files on ") + kFixedText);
    expect_migrated_once(legacy);

    // The old file changes after the migration. A second run must not carry the change into the
    // new folder.
    write_file(data() / "agents.json", "changed later");
    EXPECT_EQ(text_of("migrate_to_businesses"), "Already migrated");
    EXPECT_EQ(read_file(df() / "agents.json"), "[\"a\"]");
}

TEST_F(BusinessMigrationTest, PresentTargetsAndAnExistingListAreLeftAlone) {
    seed_legacy();
    // The target is there already, so this item is neither overwritten nor counted, which leaves
    // five of six.
    write_file(df() / "agents.json", "newer");
    write_file(data() / "businesses.json", "[\"mine\"]");
    EXPECT_EQ(text_of("migrate_to_businesses"),
              "Migrated 5 items: business-profile.md, business-builder.json, brand-guide.md, "
              "brand-guide-draft.md, agent-history/");
    EXPECT_EQ(read_file(df() / "agents.json"), "newer");
    EXPECT_EQ(read_file(data() / "businesses.json"), "[\"mine\"]");
}

// One bad item must not stop the others: it is left out of count and list, and the run still
// succeeds.
TEST_F(BusinessMigrationTest, AnItemThatCannotBeReadIsSkipped) {
    fs::create_directories(data() / "brand-guide.md");  // a folder where a file was expected
    write_file(data() / "agents.json", "x");
    EXPECT_EQ(text_of("migrate_to_businesses"), "Migrated 1 items: agents.json");
    EXPECT_FALSE(fs::exists(df() / "brand-guide.md"));
}

TEST_F(BusinessMigrationTest, ARunCutShortIsCompletedByTheNextWithEveryItemOnce) {
    // Cut while copying the second file, and while copying the history tree.
    for (int cut : {1, 5}) {
        // The second round needs a clean start, without the files and the marker of the first.
        fs::remove_all(data());
        const auto legacy = seed_legacy();
        set_migration_cut_for_tests(cut);
        EXPECT_EQ(error_of("migrate_to_businesses"), "Migration cut short");
        // Marker and list must come after the items. Written earlier, the marker would make the
        // next run answer "Already migrated" with items still missing.
        EXPECT_FALSE(fs::exists(df() / ".migrated"));
        EXPECT_FALSE(fs::exists(data() / "businesses.json"));
        set_migration_cut_for_tests(std::nullopt);

        // The next run names only what was still to do. A cut at 1 leaves five of the six items, a
        // cut at 5 leaves just the history tree.
        const std::string rest = cut == 1 ? "business-builder.json, agents.json, brand-guide.md, "
                                            "brand-guide-draft.md, agent-history/"
                                          : "agent-history/";
        const std::string count = cut == 1 ? "5" : "1";
        EXPECT_EQ(text_of("migrate_to_businesses"), "Migrated " + count + " items: " + rest) << cut;
        expect_migrated_once(legacy);
    }
}

TEST_F(BusinessMigrationTest, ADefaultFolderThatCannotBeMadeIsTheOneFailure) {
    // A plain file stands where the businesses folder should go, so the default folder below it
    // cannot be made.
    write_file(data() / "businesses", "file");
    EXPECT_EQ(error_of("migrate_to_businesses").rfind("Failed to create default business dir: ", 0),
              0u);
    EXPECT_FALSE(fs::exists(data() / "businesses.json"));
}

}  // namespace
}  // namespace qv::businesses::test
