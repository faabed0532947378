// The three computer-control pages of the embedded page, in transparent,
// click-through windows like the ones the core builds for them.
#include <gtest/gtest.h>

#include "gui/shell_harness.hpp"
#include "main/asset_table.hpp"

namespace qv::gui_test {
namespace {

// Loads the three pages hidden, in one harness run, and checks what each reports about itself. The
// windows, the assets and the ready handler are set on the harness before run(); the handler then
// evaluates the same probe in each window until three reports are in, and asks for exit code 0.
// Reports may come in any order, so they are matched to the expected pages by document title. The
// indicator page alone is given a target and a token, and the token must not appear in its markup.
TEST(OperatorPages, LoadHiddenOnAClearBackground) {
    QV_NEED_DISPLAY();
    Harness h;
    struct Page {
        const char* label;
        const char* file;
        const char* title;
        int width, height;
    };
    const std::vector<Page> pages = {
        {"indicator", "windows-operator-overlay.html", "Quorvel Windows Operator", 480, 96},
        {"cursor", "windows-operator-cursor.html", "Quorvel Computer Control Cursor", 96, 96},
        {"glow", "windows-operator-screen-glow.html", "Quorvel Computer Control Screen Glow", 800,
         600},
    };
    for (const auto& p : pages) {
        auto spec = window(p.label, p.file);
        spec.width = p.width;
        spec.height = p.height;
        spec.resizable = false;
        spec.decorations = false;
        spec.transparent = true;
        spec.shadow = false;
        spec.always_on_top = true;
        spec.focusable = false;
        // False for "indicator", true for "cursor" and "glow": the indicator takes clicks, the
        // other two let them through.
        spec.click_through = std::string(p.label) != "indicator";
        spec.skip_taskbar = true;
        // Built hidden, as the core builds them: the pages load all the same.
        spec.visible = false;
        h.windows.push_back(spec);
    }
    // Served from the packaged table, exactly as the program serves them.
    h.assets.clear();
    for (const auto& a : assets::embedded_assets()) {
        auto bytes = assets::packaged_assets().get(a.path);
        if (bytes) h.assets[std::string(a.path)] = {*bytes, std::string(a.mime)};
    }
    // Does nothing before the document is complete, and the flag on window turns later evaluations
    // into no-ops, so it can be sent repeatedly. The token is looked for in the outer HTML after
    // configuring, which covers both text and attributes.
    const std::string probe = R"JS(
        (() => {
          if (document.readyState !== 'complete' || window.__reported) return;
          window.__reported = true;
          const bg = (el) => getComputedStyle(el).backgroundColor;
          let target = null;
          if (window.configureWindowsOperatorIndicator) {
            window.configureWindowsOperatorIndicator({ target: 'Mail - Inbox', port: 7842, token: 's3cr3t-token' });
            target = document.getElementById('target').textContent;
          }
          window.__QV__.invoke('report', {
            title: document.title, html: bg(document.documentElement), body: bg(document.body),
            configurable: typeof window.configureWindowsOperatorIndicator === 'function',
            target, tokenShown: document.documentElement.outerHTML.includes('s3cr3t-token'),
          });
        })();
    )JS";
    h.on_ready = [&] {
        // Offered until each loaded page has answered once.
        wait_until(
            [&] {
                for (const auto& p : pages) (void)h.shell->eval_script(p.label, probe);
                return h.reports.size() >= pages.size();
            },
            [&] { h.shell->request_exit(0); });
    };
    EXPECT_EQ(h.run(), 0);
    // A fourth report fails here. Three reports with one title repeated would pass, but the map
    // then lacks a title and the count check below fails.
    ASSERT_EQ(h.reports.size(), pages.size());
    std::map<std::string, json> by_title;
    for (const auto& r : h.reports) by_title[r["title"]] = r;
    for (const auto& p : pages) {
        SCOPED_TRACE(p.file);
        ASSERT_TRUE(by_title.count(p.title));
        const json& r = by_title[p.title];
        // The computed value of a fully clear background; with any other colour the page would
        // cover what lies behind its window.
        EXPECT_EQ(r["html"], "rgba(0, 0, 0, 0)");
        EXPECT_EQ(r["body"], "rgba(0, 0, 0, 0)");
        EXPECT_EQ(r["tokenShown"], false);
        const bool indicator = std::string(p.label) == "indicator";
        EXPECT_EQ(r["configurable"], indicator);
        if (indicator) {
            EXPECT_EQ(r["target"], "Mail - Inbox");
        }
    }
}

}  // namespace
}  // namespace qv::gui_test
