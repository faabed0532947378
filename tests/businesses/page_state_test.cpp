/*
 * Tests the commands that save and read page texts: builder state, calling state, website info,
 * business profile and site briefs. The first group checks that texts come back byte for byte,
 * that the right business is used and that site ids are cleaned into file names. The second group,
 * with a working folder of its own, covers the optional target folder of the profile. Saving to or
 * reading through such a target can move the profile out of the business folder, so those tests
 * look at both places.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "businesses/businesses_support.hpp"

namespace qv::businesses::test {
namespace {

using qv::testing::read_file;
using qv::testing::write_file;

using BusinessPageStateTest = BusinessesTest;

// Text the core must store and hand back untouched: not JSON, blanks at
// both ends, CR LF, a byte-order mark, other scripts.
const std::string kOdd = "  \xEF\xBB\xBF{not json\r\n\tcafé ☕ \"q\" \\ \n\n ";

// Each text is checked twice, in the file and through the reading command, so an error that saving
// and reading share cannot hide.
TEST_F(BusinessPageStateTest, StatesRoundTripByteForByte) {
    EXPECT_EQ(text_of("get_bb_state"), "");
    // Reading alone has already made the default business's folder.
    EXPECT_TRUE(fs::is_directory(data() / "businesses" / "default"));
    EXPECT_EQ(text_of("get_tc_state"), "");
    EXPECT_EQ(text_of("get_website_info"), "");
    EXPECT_EQ(text_of("get_business_profile"), "");

    EXPECT_EQ(text_of("save_bb_state", {{"content", kOdd}, {"businessId", "biz_1"}}),
              "Business builder state saved");
    EXPECT_EQ(read_file(data() / "businesses" / "biz_1" / "business-builder.json"), kOdd);
    EXPECT_EQ(text_of("get_bb_state", {{"businessId", "biz_1"}}), kOdd);
    EXPECT_EQ(text_of("get_bb_state"), "");  // another business

    EXPECT_EQ(text_of("save_tc_state", {{"content", kOdd}}), "True calling state saved");
    EXPECT_EQ(read_file(data() / "true-calling.json"), kOdd);
    EXPECT_EQ(text_of("get_tc_state"), kOdd);

    EXPECT_EQ(text_of("save_website_info", {{"content", kOdd}}), "Website info saved");
    EXPECT_EQ(read_file(data() / "website-info.md"), kOdd);
    EXPECT_EQ(text_of("get_website_info"), kOdd);

    EXPECT_EQ(text_of("save_business_profile", {{"content", kOdd}}), "Business profile saved");
    EXPECT_EQ(read_file(data() / "businesses" / "default" / "business-profile.md"), kOdd);
    // An empty business id means the same as none, which is the default business here.
    EXPECT_EQ(text_of("get_business_profile", {{"businessId", ""}}), kOdd);

    EXPECT_EQ(text_of("save_site_brief", {{"siteId", "s1"}, {"content", kOdd}}),
              "Site brief saved");
    EXPECT_EQ(text_of("get_site_brief", {{"siteId", "s1"}}), kOdd);

    // A shorter save replaces the whole file.
    text_of("save_tc_state", {{"content", "x"}});
    // "x" is much shorter than the text before it, so any rest of the old content would show.
    EXPECT_EQ(read_file(data() / "true-calling.json"), "x");
}

// With no id, or an empty one, the active business is used. Setting the active id to empty goes
// back to the default business, which has no state of its own yet.
TEST_F(BusinessPageStateTest, BuilderStateFollowsTheActiveBusiness) {
    text_of("set_active_business", {{"businessId", "biz_7"}});
    text_of("save_bb_state", {{"content", "seven"}, {"businessId", ""}});
    EXPECT_EQ(read_file(data() / "businesses" / "biz_7" / "business-builder.json"), "seven");
    EXPECT_EQ(text_of("get_bb_state"), "seven");
    text_of("set_active_business", {{"businessId", ""}});
    EXPECT_EQ(text_of("get_bb_state"), "");
}

TEST_F(BusinessPageStateTest, StoredBytesThatAreNotUtf8AreUnreadable) {
    // C3 opens a two-byte character and needs a byte from 80 to BF next, but "(" is 28.
    const std::string bad = "ok\xC3(";
    const std::string why = "stream did not contain valid UTF-8";
    write_file(data() / "businesses" / "default" / "business-builder.json", bad);
    write_file(data() / "businesses" / "default" / "business-profile.md", bad);
    write_file(data() / "true-calling.json", bad);
    write_file(data() / "website-info.md", bad);
    write_file(data() / "site-briefs" / "s.md", bad);
    EXPECT_EQ(error_of("get_bb_state"), "Failed to read business builder state: " + why);
    EXPECT_EQ(error_of("get_business_profile"), "Failed to read business profile: " + why);
    EXPECT_EQ(error_of("get_tc_state"), "Failed to read true calling state: " + why);
    EXPECT_EQ(error_of("get_website_info"), "Failed to read website info: " + why);
    EXPECT_EQ(error_of("get_site_brief", {{"siteId", "s"}}), "Failed to read site brief: " + why);
}

// Characters other than letters, digits, "-" and "_" are dropped, in whatever script. "my
// site/../x" loses the blank, the slashes and the dots and becomes mysitex, so no id in the table
// can lead out of the site-briefs folder.
TEST_F(BusinessPageStateTest, SiteIdsAreCleanedAlikeForSaveAndRead) {
    struct Case {
        std::string id, file;
    };
    const std::vector<Case> cases = {
        {"my site/../x", "mysitex.md"},
        {"../plan", "plan.md"},
        {"my site!", "mysite.md"},
        {"café-1", "café-1.md"},
        {"a_b-c", "a_b-c.md"},
        {"x:\\y.z", "xyz.md"},
        {"日本-٣٤", "日本-٣٤.md"},  // letters and digits of other scripts
        {"Ⅻ²", "Ⅻ².md"},            // a letter number and an other number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of("save_site_brief", {{"siteId", c.id}, {"content", "brief " + c.id}}),
                  "Site brief saved");
        EXPECT_EQ(read_file(data() / "site-briefs" / c.file), "brief " + c.id) << c.id;
        // Read with the raw id, not the cleaned one, so both commands must clean it in the same
        // way.
        EXPECT_EQ(text_of("get_site_brief", {{"siteId", c.id}}), "brief " + c.id) << c.id;
    }
}

TEST_F(BusinessPageStateTest, SiteIdsWithNothingLeftAreRefused) {
    for (const std::string id : {"", "   ", "../..", "!?.:/\\", "\t\n"}) {
        EXPECT_EQ(error_of("get_site_brief", {{"siteId", id}}), "Invalid site ID") << id;
        // Reading refuses the id before it makes the folder.
        EXPECT_FALSE(fs::exists(data() / "site-briefs"));
    }
    EXPECT_EQ(error_of("save_site_brief", {{"siteId", "../"}, {"content", "x"}}),
              "Invalid site ID");
    // Saving makes the folder first and refuses afterwards, so the folder is there but empty.
    EXPECT_TRUE(fs::is_directory(data() / "site-briefs"));
    EXPECT_TRUE(fs::is_empty(data() / "site-briefs"));
}

// Unlike the builder state, reading a brief makes no folder.
TEST_F(BusinessPageStateTest, ReadingAMissingBriefCreatesNothing) {
    EXPECT_EQ(text_of("get_site_brief", {{"siteId", "nope"}}), "");
    EXPECT_FALSE(fs::exists(data() / "site-briefs"));
}

// Runs each test inside a temporary working folder, so that relative targets can be checked. The
// working folder belongs to the whole process, so the old one is kept and put back.
class BusinessProfileTargetTest : public BusinessesTest {
  protected:
    // Both members are set before this body runs, so work_ already names the new folder.
    BusinessProfileTargetTest() : saved_cwd_(fs::current_path()) {
        fs::create_directories(work_);
        fs::current_path(work_);
    }
    ~BusinessProfileTargetTest() override {
        // Leave the folder before deleting it, or the process would be left in a working folder
        // that no longer exists.
        fs::current_path(saved_cwd_);
        fs::remove_all(work_);
    }
    fs::path business_file() const {
        return data() / "businesses" / "default" / "business-profile.md";
    }
    void seed_business(const std::string& text) const { write_file(business_file(), text); }

    fs::path saved_cwd_;
    fs::path work_ = qv::testing::make_temp_dir("qv-target-");
};

// A target other than the business folder receives the profile, and the business folder's copy is
// then removed. If the target is the business folder under another spelling, that removal would
// delete the text just saved, so the paths must be compared as folders and not as strings.
TEST_F(BusinessProfileTargetTest, SaveTargetCases) {
    const std::string biz = (data() / "businesses" / "default").string();
    struct Case {
        std::string target;
        fs::path written;     // where the profile must be afterwards
        bool business_keeps;  // whether the business folder's copy stays
    };
    const std::vector<Case> cases = {
        {"", business_file(), true},
        {"   \t", business_file(), true},  // blank: absent
        {(work_ / "t").string(), work_ / "t" / "business-profile.md", false},
        {(work_ / "t  ").string(), work_ / "t  " / "business-profile.md", false},  // untrimmed
        {"  rel ", work_ / "  rel " / "business-profile.md",
         false},                       // relative to the working folder
        {biz, business_file(), true},  // the business folder itself
        {biz + "/", business_file(), true},
        {biz + "//", business_file(), true},
        {data().string() + "/businesses/./x/../default", business_file(), true},
    };
    for (const auto& c : cases) {
        // Written anew for each row, because a row with an outside target removes it.
        seed_business("old");
        Json args = {{"content", "new"}};
        // The first row leaves the argument out altogether, while the blank one passes it on.
        if (!c.target.empty()) args["targetDir"] = c.target;
        EXPECT_EQ(text_of("save_business_profile", args), "Business profile saved") << c.target;
        EXPECT_EQ(read_file(c.written), "new") << c.target;
        EXPECT_EQ(fs::exists(business_file()), c.business_keeps) << c.target;
    }
    // The business folder reached by a relative path is still the same folder.
    fs::current_path(data() / "businesses");
    seed_business("old");
    text_of("save_business_profile", {{"content", "rel"}, {"targetDir", "default"}});
    EXPECT_EQ(read_file(business_file()), "rel");
}

TEST_F(BusinessProfileTargetTest, AFailedTargetSaveKeepsTheBusinessCopy) {
    seed_business("keep me");
    // A file in the target's place makes the folder impossible to create. The business copy may go
    // only after the new one is saved, so here it must survive.
    write_file(work_ / "file", "x");
    EXPECT_EQ(error_of("save_business_profile",
                       {{"content", "n"}, {"targetDir", (work_ / "file").string()}})
                  .rfind("Failed to create business directory: ", 0),
              0u);
    EXPECT_EQ(read_file(business_file()), "keep me");
}

// With a copy in both places the target's text is the answer, and the business copy is neither
// changed nor removed.
TEST_F(BusinessProfileTargetTest, ReadThroughATargetPrefersItsCopy) {
    seed_business("business text");
    write_file(work_ / "t" / "business-profile.md", "target text");
    EXPECT_EQ(text_of("get_business_profile", {{"targetDir", (work_ / "t").string()}}),
              "target text");
    EXPECT_EQ(read_file(business_file()), "business text");
}

// When only the business folder has a profile, reading through a target answers with it and also
// moves it there, making the missing folders on the way.
TEST_F(BusinessProfileTargetTest, ReadThroughATargetMovesTheBusinessCopyThere) {
    seed_business("moving");
    EXPECT_EQ(text_of("get_business_profile", {{"targetDir", (work_ / "new" / "t").string()}}),
              "moving");
    EXPECT_EQ(read_file(work_ / "new" / "t" / "business-profile.md"), "moving");
    EXPECT_FALSE(fs::exists(business_file()));

    // Blank target: the business folder is read and nothing moves.
    seed_business("stays");
    EXPECT_EQ(text_of("get_business_profile", {{"targetDir", "  "}}), "stays");
    EXPECT_TRUE(fs::exists(business_file()));
}

// The move is an extra to the read: if it fails, the text is still returned and its only copy
// stays where it was.
TEST_F(BusinessProfileTargetTest, ReadThroughAnUnwritableTargetStillAnswersAndKeepsTheCopy) {
    seed_business("still here");
    write_file(work_ / "file", "x");
    EXPECT_EQ(text_of("get_business_profile", {{"targetDir", (work_ / "file").string()}}),
              "still here");
    EXPECT_EQ(read_file(business_file()), "still here");
    // Nothing anywhere: the empty text, and nothing made in the target.
    fs::remove(business_file());
    // With no profile to move, the target folder must not be made either.
    EXPECT_EQ(text_of("get_business_profile", {{"targetDir", (work_ / "none").string()}}), "");
    EXPECT_FALSE(fs::exists(work_ / "none"));
}

}  // namespace
}  // namespace qv::businesses::test
