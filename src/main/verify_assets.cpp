/*
 * Checks the packaged frontend in three stages through the asset table: pages must be present, orb
 * images must begin as PNG files, and room scenes must exceed a minimum size. The first failure
 * ends the run, so the lines already printed show which stages passed.
 */
#include "main/verify_assets.hpp"

#include <array>
#include <string_view>

namespace qv::startup {
namespace {

constexpr std::array<std::string_view, 4> kStartupPages = {
    "index.html", "windows-operator-overlay.html", "windows-operator-cursor.html",
    "windows-operator-screen-glow.html"};
constexpr std::array<std::string_view, 4> kOrbImages = {
    "orb/AI_Orb3.png", "orb/AI_Orb3_purple.png", "orb/AI_Orb3_teal.png", "orb/AI_Orb3_amber.png"};
constexpr std::array<std::string_view, 2> kRoomScenes = {
    "worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz",
    "worlds/ocean-command-room/ocean-command-room.spz"};
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// An exclusive bound: a scene of exactly 1,000,000 bytes still counts as incomplete.
constexpr std::size_t kMinSceneBytes = 1'000'000;

// Table keys begin with a slash while the lists above do not: "index.html" is looked up as
// "/index.html".
std::string slash(std::string_view path) { return "/" + std::string(path); }

}  // namespace

int verify_frontend_assets(const AppContext& ctx, std::ostream& out, std::ostream& err) {
    // Writes and flushes the message, then returns the exit code, so each test can return its
    // result directly.
    auto fail = [&](std::string_view message) {
        err << message << '\n';
        err.flush();
        return 101;
    };
    if (ctx.frontend.kind != FrontendLocation::Kind::Directory || !ctx.assets) {
        return fail("Packaged frontend must be a directory, not a Windows drive URL");
    }
    const assets::AssetTable& table = *ctx.assets;

    for (auto page : kStartupPages) {
        if (!table.get(slash(page))) return fail("Missing startup asset: " + std::string(page));
    }
    out << "Frontend directory and all four startup assets verified\n" << std::flush;

    for (auto orb : kOrbImages) {
        auto bytes = table.get(slash(orb));
        if (!bytes) return fail("Missing packaged orb overlay");
        // Only the eight signature bytes are compared; the image itself is not decoded.
        if (bytes->size() < kPngSignature.size() || std::string_view(*bytes).substr(0, 8) != kPngSignature)
            return fail("Invalid packaged orb PNG: " + std::string(orb));
    }
    out << "All four packaged orb overlays verified\n" << std::flush;

    for (auto scene : kRoomScenes) {
        auto bytes = table.get(slash(scene));
        if (!bytes) return fail("Missing packaged room scene");
        if (bytes->size() <= kMinSceneBytes) return fail("Incomplete packaged room scene: " + std::string(scene));
    }
    out << "Both packaged room scene assets verified\n" << std::flush;
    return 0;
}

}  // namespace qv::startup
