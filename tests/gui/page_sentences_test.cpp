// What the page says, in the real window against the real core and bundle:
// a thrown Error shows as its message, and the bridge token reaches the
// clipboard on a real click (pasted back with a real Ctrl+V). Pointer and
// keys come from xdotool on an X server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Returns what xdotool printed and drops its exit code, so a failed call shows up just as missing
// output.
std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_program(argv).out;
}

// Waits for `file` (written by the page script) and reads it.
std::optional<std::string> wait_for_file(const fs::path& file, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        // An existing but still empty file is passed over, since the page may have created it
        // without having written the coordinates yet.
        if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return testing::read_file(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Two sides take turns through files: the page writes the centres of the button and the field to
// `where` and blocks until `go` appears, while a thread clicks and pastes. The script's own click
// comes first and must be refused, so the real one has an error to clear.
TEST(PageSentences, AThrownErrorShowsAsItsMessageAndARealClickCopiesTheToken) {
    QV_NEED_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    const auto work = testing::make_temp_dir("qv-page-sentences-");
    const auto where = work / "where";
    const auto go = work / "go";
    // The wait for the pasted text swallows its own timeout, so a failed paste still reaches the
    // print and is reported as `copied` false.
    const std::string script = R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
await open('security-vault');
const copy = $('#vault-token-copy');
const error = () => copy.parentNode.querySelector('.action-error').textContent;
// A click from script is not the person's: the clipboard refuses it with
// an Error, which shows as its message.
copy.click();
await waitFor(() => error() !== '', 'the refusal');
const scripted = error();
await probe.shot('sentences-vault-refused');
// A field to paste into, and where the button and the field are.
const pad = document.createElement('textarea');
pad.id = 'paste-pad';
pad.style.cssText = 'position:fixed;left:10px;top:10px;width:300px;height:40px;z-index:99';
document.body.append(pad);
copy.scrollIntoView({ block: 'center' });
await probe.sleep(200);
const centre = (n) => { const r = n.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
await probe.invoke('fs_write_text_file', { path: )JS" + json(where.string()).dump() + R"JS(, content: [...centre(copy), ...centre(pad)].join(' ') });
await probe.waitFile()JS" + json(go.string()).dump() + R"JS();
await waitFor(() => pad.value !== '', 'the pasted text', 10000).catch(() => {});
await probe.shot('sentences-vault-copied');
const token = String(await probe.invoke('bridge_admin_token', {}));
probe.print({ scripted, copied: pad.value === token && token !== '', said: document.body.textContent.includes('The token is on the clipboard.'), after: error() });
)JS";
    // The person: clicks Copy, clicks the field and pastes.
    std::thread person([&] {
        // This runs on its own thread because run_page blocks until the probe ends.
        auto at = wait_for_file(where, std::chrono::seconds(90));
        if (at) {
            std::istringstream in(*at);
            std::string bx, by, px, py;
            in >> bx >> by >> px >> py;
            std::string window;
            // Takes the first id if several windows match; with no match `window` stays empty and
            // the clicks are skipped.
            std::istringstream(xdotool({"search", "--onlyvisible", "--name", "Dravik"})) >> window;
            if (!window.empty()) {
                // Positions count from the window's corner, as the page's rectangles do from its
                // viewport: '700 420 160 30' clicks at 700,420 and then at 160,30.
                xdotool({"mousemove", "--window", window, bx, by, "click", "1"});
                // Time for the copy to finish before the next click moves the focus.
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                xdotool({"mousemove", "--window", window, px, py, "click", "1"});
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                xdotool({"key", "--window", window, "ctrl+v"});
            }
        }
        // Written even when no coordinates or window were found; otherwise the page would stay
        // blocked in waitFile.
        testing::write_file(go, "go");
    });
    auto run = run_page(script);
    // Joined before the first ASSERT, since leaving the test with an unjoined thread would end the
    // process, and before remove_all, since the thread writes into that folder.
    person.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("scripted");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // The engine's own sentence, never the Error's fields as JSON.
    const std::string scripted = r["scripted"];
    EXPECT_FALSE(scripted.empty());
    EXPECT_NE(scripted.front(), '{') << scripted;
    EXPECT_EQ(scripted.find("sourceURL"), std::string::npos) << scripted;
    EXPECT_NE(scripted.find("not allowed"), std::string::npos) << scripted;
    // The page compares the pasted text with the token and prints just the result; an empty token
    // counts as a failure, so two empty strings cannot pass.
    EXPECT_EQ(r["copied"], true) << run.out;
    EXPECT_EQ(r["said"], true);
    EXPECT_EQ(r["after"], "");
}

}  // namespace
}  // namespace qv::gui_test
