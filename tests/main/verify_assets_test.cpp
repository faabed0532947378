/*
 * Checks the verification of packaged frontend assets, first in process against an in-memory table
 * and then by running the program itself. full_table builds a table that passes, with one asset
 * left out or replaced on request, and verify puts it in a context and collects the exit code and
 * both streams. Pages, orbs and rooms are verified in that order, each group printing its line
 * once it passes, so the output ahead of a failure shows how far the run came.
 */
#include "main/verify_assets.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/support/test_env.hpp"

namespace qv::startup {
namespace {

// Eight signature bytes followed by a tail that is no image data. It passes, so the check rests on
// the signature and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// A table with every checked asset valid; cases then break one thing.
assets::MemoryAssetTable full_table(const std::string& skip = "", const std::string& replace_path = "",
                                    const std::string& replacement = "") {
    assets::MemoryAssetTable t;
    // Leaving a path out and storing other bytes under it are separate cases: the first gives a
    // missing asset, the second one that is present but invalid.
    auto put = [&](const std::string& path, const std::string& bytes) {
        if (path == skip) return;
        t.put(path, path == replace_path ? replacement : bytes);
    };
    for (auto p : {"/index.html", "/windows-operator-overlay.html", "/windows-operator-cursor.html",
                   "/windows-operator-screen-glow.html"})
        put(p, "<html></html>");
    for (auto p : {"/orb/AI_Orb3.png", "/orb/AI_Orb3_purple.png", "/orb/AI_Orb3_teal.png", "/orb/AI_Orb3_amber.png"})
        put(p, kPng);
    // Each scene holds 1,000,001 bytes. A failing case below uses 1,000,000, so the two sizes fix
    // the limit from both sides: the smaller is refused, one byte more is accepted.
    for (auto p : {"/worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz",
                   "/worlds/ocean-command-room/ocean-command-room.spz"})
        put(p, std::string(1'000'001, 's'));
    return t;
}

struct Outcome {
    int code;
    std::string out, err;
};

// The context holds only a pointer to the table, so the caller's table must live through the call.
// The outcome carries copies of the text and does not depend on the table afterwards.
Outcome verify(const assets::AssetTable& t, FrontendLocation::Kind kind = FrontendLocation::Kind::Directory) {
    AppContext ctx;
    ctx.frontend = {kind, ""};
    ctx.assets = &t;
    std::ostringstream out, err;
    int code = verify_frontend_assets(ctx, out, err);
    return {code, out.str(), err.str()};
}

// Each constant includes its newline, so joining them in this order gives the exact expected
// output.
const std::string kLine1 = "Frontend directory and all four startup assets verified\n";
const std::string kLine2 = "All four packaged orb overlays verified\n";
const std::string kLine3 = "Both packaged room scene assets verified\n";

TEST(VerifyFrontendAssets, AllPresentPrintsThreeLines) {
    auto t = full_table();
    auto r = verify(t);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kLine1 + kLine2 + kLine3);
    EXPECT_EQ(r.err, "");
}

TEST(VerifyFrontendAssets, FailuresStopAtTheFirstWithTheirText) {
    const std::string teal = "/orb/AI_Orb3_teal.png";
    const std::string ocean = "/worlds/ocean-command-room/ocean-command-room.spz";
    struct Case {
        assets::MemoryAssetTable table;
        std::string out, err;
    };
    std::vector<Case> cases;
    cases.push_back({full_table("/index.html"), "", "Missing startup asset: index.html\n"});
    cases.push_back({full_table("/windows-operator-cursor.html"), "",
                     "Missing startup asset: windows-operator-cursor.html\n"});
    // These are JPEG opening bytes under a .png path: the content decides, not the extension.
    cases.push_back({full_table("", teal, "\xff\xd8\xff\xe0 jpeg"), kLine1,
                     "Invalid packaged orb PNG: orb/AI_Orb3_teal.png\n"});
    // Seven bytes match the signature as far as they go but are one short of eight, so a truncated
    // file must not pass as a PNG.
    cases.push_back({full_table("", teal, kPng.substr(0, 7)), kLine1,
                     "Invalid packaged orb PNG: orb/AI_Orb3_teal.png\n"});
    // Unlike a missing page, a missing orb or room is reported without its path.
    cases.push_back({full_table(teal), kLine1, "Missing packaged orb overlay\n"});
    cases.push_back({full_table(ocean), kLine1 + kLine2, "Missing packaged room scene\n"});
    cases.push_back({full_table("", ocean, std::string(1'000'000, 's')), kLine1 + kLine2,
                     "Incomplete packaged room scene: worlds/ocean-command-room/ocean-command-room.spz\n"});
    for (auto& c : cases) {
        auto r = verify(c.table);
        EXPECT_EQ(r.code, 101) << c.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(VerifyFrontendAssets, FrontendMustBeADirectory) {
    // The table is complete, so only the kind of location can make this run fail.
    auto t = full_table();
    auto r = verify(t, FrontendLocation::Kind::Url);
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.err, "Packaged frontend must be a directory, not a Windows drive URL\n");
}

TEST(VerifyFrontendAssets, TheProgramChecksItsOwnAssetsAndWritesNothing) {
    testing::TempHome home;
    for (auto args : std::vector<std::vector<std::string>>{
             {QV_EXECUTABLE, "--verify-frontend-assets"},
             {QV_EXECUTABLE, "first", "--verify-frontend-assets"},
             {QV_EXECUTABLE, "--verify-frontend-assets", "last"}}) {
        // The option has to work alone, after another argument and before one. HOME points at a
        // temporary folder, so a data folder made by an ordinary startup would show up in the
        // check below.
        auto r = testing::run_program(args, {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, kLine1 + kLine2 + kLine3);
        EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
    }
}

}  // namespace
}  // namespace qv::startup
