// The render job above the shell interface: a scripted stand-in of the
// render window answers the scripts, resizes and captures, so every branch
// of the capture chain, the single outcome and the clean-up show without a
// display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "platform/headless/headless_shell.hpp"
#include "tools/support/test_env.hpp"
#include "util/base64.hpp"
#include "zara_rezizi_native_renderer/render_job.hpp"
#include "zara_rezizi_native_renderer/render_slides.hpp"
#include "zara_rezizi_native_renderer/slide_capture.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The render window, scripted: the load arrives at once unless `never_loads`;
// scripts are answered by `eval_answer`, captures by `capture_answer`.
class ScriptedShell : public platform::HeadlessShell {
  public:
    bool never_loads = false;
    // No default is set, and calling an empty std::function throws, so a test must assign this
    // before the job sends its first script. The fixture does so in SetUp.
    std::function<Result<std::string>(const std::string& script)> eval_answer;
    // Gives three fixed bytes whatever the size, so a written file can be compared with "IMG"
    // while the requested sizes are checked through `captures`.
    std::function<Result<std::string>(int w, int h)> capture_answer = [](int, int) {
        return Result<std::string>(std::string("IMG"));
    };
    // When set, a script is turned down in the return value itself: it isn't recorded and `done`
    // isn't called. An error from `eval_answer` instead arrives later through `done`, and the job
    // words the two differently.
    std::optional<std::string> refuse_eval;
    std::vector<std::pair<int, int>> resizes, captures;
    std::vector<std::string> scripts;
    std::vector<std::string> created, closed;
    std::string last_url;

    Result<void> create_render_window(const platform::RenderWindowSpec& spec) override {
        // Two windows can't share a label; a second creation fails and leaves the first one in
        // place.
        if (open_.count(spec.label)) return err("a render window labelled " + spec.label + " exists already");
        open_[spec.label] = spec;
        created.push_back(spec.label);
        last_url = spec.url;
        if (!never_loads) {
            // Copied out of `spec` because the posted task runs after this call has returned, when
            // the caller's reference may no longer be valid.
            auto on_load = spec.on_load;
            const std::string url = spec.url;
            post_main([on_load, url] {
                // Only one of these four calls may start the capture chain: a load of another
                // address, the flag still false, and a repeated report must all be passed over.
                // The deck test's exact count of four scripts would break if the chain started
                // twice.
                on_load("about:blank", true);
                on_load(url, false);
                on_load(url, true);
                on_load(url, true);
            });
        }
        return {};
    }
    bool has_render_window(const std::string& label) const override { return open_.count(label) != 0; }
    Result<void> eval_render_window(const std::string& label, const std::string& script,
                                    platform::JsonTextDone done) override {
        // A label that isn't open fails through the return value, and `done` is dropped uncalled.
        // Resizing and capturing keep the same rule.
        if (!open_.count(label)) return err("render window not found: " + label);
        if (refuse_eval) return err(*refuse_eval);
        scripts.push_back(script);
        // The answer is worked out now but delivered from the main queue, so the job sees its
        // callback after this call, as with a real asynchronous window.
        auto answer = eval_answer(script);
        post_main([done, answer] { done(answer); });
        return {};
    }
    Result<void> resize_render_window(const std::string& label, int w, int h, platform::DoneVoid done) override {
        if (!open_.count(label)) return err("render window not found: " + label);
        resizes.emplace_back(w, h);
        post_main([done] { done({}); });
        return {};
    }
    Result<void> capture_render_window(const std::string& label, platform::ImageEncoding, int w, int h,
                                       platform::ImageBytesDone done) override {
        if (!open_.count(label)) return err("render window not found: " + label);
        // Records the size asked for, before the answer is known, so a capture that then fails is
        // listed too.
        captures.emplace_back(w, h);
        auto answer = capture_answer(w, h);
        post_main([done, answer] { done(answer); });
        return {};
    }
    Result<void> close_render_window(const std::string& label) override {
        // `erase` returns 0 for an unknown label, so `closed` lists only windows that were really
        // open, each once per creation.
        if (!open_.erase(label)) return err("render window not found: " + label);
        closed.push_back(label);
        return {};
    }
    // Tests expect 0 here after each job, whether it succeeded, failed or timed out.
    std::size_t open_count() const { return open_.size(); }

  private:
    std::map<std::string, platform::RenderWindowSpec> open_;
};

// With a start position of 0, `rfind` can match only at the beginning, so the rest of the string
// isn't searched.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// A deck of `count` surfaces: the inspection reports them and every slide shows.
std::function<Result<std::string>(const std::string&)> deck_of(int count) {
    // `count` is captured by value because the returned function outlives this call.
    return [count](const std::string& script) -> Result<std::string> {
        if (script == DECK_INSPECTION_SCRIPT)
            return "{\"count\":" + std::to_string(count) + ",\"fontsReady\":false,\"imagesReady\":true}";
        // The page is taller than the 8192 pixel limit on purpose, so that page mode has to cut
        // its capture height.
        if (script == PAGE_INSPECTION_SCRIPT) return std::string(R"({"count":1,"width":1000,"height":20000})");
        // Any other script, such as showing a slide or laying out the stitched deck, is answered
        // as having worked. The answer is JSON text, not a C++ bool.
        return std::string("true");
    };
}

class RenderJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `canonical` resolves symbolic links in the temporary path, since the tests compare whole
        // paths for equality.
        dir_ = fs::canonical(testing::make_temp_dir("qv-render-job-"));
        shell_.eval_answer = deck_of(3);
    }
    void TearDown() override {
        // The overload with an error code doesn't throw, so a failed removal can't fail a test
        // that has passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The "out" directory is only named here, not created; a job that writes files has to make it.
    RenderInput input(std::string extra = "") const {
        RenderInput in;
        in.html = "<div class=slide></div>";
        in.outputDir = (dir_ / "out").string();
        in.width = 640;
        in.height = 360;
        (void)extra;
        return in;
    }

    // Runs the job on a worker while this thread serves the main queue.
    Result<RenderResult> run(const RenderInput& in, const std::string& id = "job-1") {
        // `render_slides` blocks until the job has its outcome, while the shell's callbacks need
        // the main queue served. Calling it on this thread would leave both waiting until a time
        // limit ended the job.
        auto result = std::async(std::launch::async, [&] { return render_slides(&app_, id, in); });
        // The zero wait only polls, so the queue keeps moving. EXPECT is used because ASSERT can't
        // be used in a function that returns a value.
        EXPECT_TRUE(shell_.run_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s));
        // Tasks still queued when the worker finished run now, before the caller looks at the
        // windows and files.
        shell_.pump();
        return result.get();
    }

    // A missing directory counts as empty, because iterating over it would throw. The names are
    // sorted since directory order is unspecified.
    std::vector<std::string> left_in_output() const {
        std::vector<std::string> names;
        if (!fs::exists(dir_ / "out")) return names;
        for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    // Must stay declared before `app_`, which is built from it; members are destroyed in reverse
    // order, so the shell also outlives the app.
    ScriptedShell shell_;
    app::App app_{shell_};
};

TEST_F(RenderJobTest, DeckGivesOneFilePerSlideAndCleansUp) {
    auto r = run(input(), "job 1 é!");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mode, "deck");
    EXPECT_EQ(r->width, 640u);
    EXPECT_EQ(r->height, 360u);
    const fs::path out = dir_ / "out";
    EXPECT_EQ(r->slideFiles,
              (std::vector<fs::path>{out / "slide-0.png", out / "slide-1.png", out / "slide-2.png"}));
    EXPECT_EQ(testing::read_file(out / "slide-2.png"), "IMG");
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"slide-0.png", "slide-1.png", "slide-2.png"}));
    // The metrics first, each slide shown at the job size, then captured at it.
    ASSERT_FALSE(shell_.resizes.empty());
    EXPECT_EQ(shell_.resizes[0], std::make_pair(640, 360));
    EXPECT_EQ(shell_.captures, (std::vector<std::pair<int, int>>(3, {640, 360})));
    // One inspection and one show script for each of the three slides: 1 + 3 = 4. Index 3 is
    // therefore the script for slide 2.
    ASSERT_EQ(shell_.scripts.size(), 4u);
    EXPECT_EQ(shell_.scripts[0], DECK_INSPECTION_SCRIPT);
    EXPECT_EQ(shell_.scripts[3], show_slide_script(2, 640, 360));
    ASSERT_EQ(shell_.created.size(), 1u);
    // The space, the accented letter and the exclamation mark of the id are gone. Only the start
    // of the label is fixed here.
    EXPECT_TRUE(starts_with(shell_.created[0], "zara-rezizi-render-job1-"));
    EXPECT_EQ(shell_.open_count(), 0u);
}

TEST_F(RenderJobTest, LabelKeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(render_window_label("a b-c/é9"), "zara-rezizi-render-abc9");
    // An id with nothing usable leaves the bare prefix, not an error.
    EXPECT_EQ(render_window_label(" ,é"), "zara-rezizi-render-");
}

TEST_F(RenderJobTest, ShowSlideScriptIsBuiltFromItsPieces) {
    // The text is written out in full because other tests compare recorded scripts with this same
    // function and wouldn't notice a change in it. The index is zero-based, and a missing surface
    // gives false.
    EXPECT_EQ(show_slide_script(7, 1920, 1080),
              "(()=>{const all=Array.from(document.querySelectorAll('[data-od-export-index]'));all.forEach((el,i)=>"
              "el.style.setProperty('display',i===7?'block':'none','important'));const el=all[7];if(!el)return "
              "false;el.style.setProperty('position','absolute','important');el.style.setProperty('inset','0 auto "
              "auto 0','important');el.style.setProperty('width','1920px','important');el.style.setProperty("
              "'height','1080px','important');return true})()");
}

// The three runs share one shell, whose records pile up, so each block looks at the last entry.
// They also share the output directory but write different file names.
TEST_F(RenderJobTest, PageModeAndStitchSizes) {
    {
        auto in = input();
        in.deck = false;
        in.pageImageFormat = "jpeg";
        auto r = run(in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mode, "page");
        EXPECT_EQ(r->slideFiles, (std::vector<fs::path>{dir_ / "out" / "slide-0.jpeg"}));
        // The result keeps the job's height of 360 although the image was captured at the page's
        // own width and a height cut from 20000 to 8192.
        EXPECT_EQ(r->height, 360u);
        EXPECT_EQ(shell_.captures.back(), std::make_pair(1000, 8192));
    }
    {
        auto in = input();
        in.stitch = true;
        auto r = run(in, "s");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->slideFiles, (std::vector<fs::path>{dir_ / "out" / "slides-stitched.png"}));
        // Three slides of 360 pixels stacked give 3 * 360 = 1080, and the window is resized to
        // that before the single capture.
        EXPECT_EQ(r->height, 1080u);
        EXPECT_EQ(shell_.resizes.back(), std::make_pair(640, 1080));
        EXPECT_EQ(shell_.captures.back(), std::make_pair(640, 1080));
        EXPECT_EQ(shell_.scripts.back(), stitch_layout_script(640, 360));
    }
    {
        auto in = input();
        in.stitch = true;
        // A chosen index wins over stitching: one ordinary slide file comes out, named after the
        // index.
        in.index = 1;
        auto r = run(in, "i");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->slideFiles, (std::vector<fs::path>{dir_ / "out" / "slide-1.png"}));
    }
}

TEST_F(RenderJobTest, EveryChainFailureEndsTheJobWithItsText) {
    // `arrange` changes the working defaults just enough to break one step, and `error` is
    // compared in full. In the stitch case 22 slides of 360 pixels would still fit at 7920, while
    // 23 make 8280 and pass the limit of 8192.
    struct Case {
        const char* name;
        std::function<void(ScriptedShell&, RenderInput&)> arrange;
        std::string error;
    } cases[] = {
        {"no surfaces", [](ScriptedShell& s, RenderInput&) { s.eval_answer = deck_of(0); }, "no slide surfaces found"},
        {"index past the deck", [](ScriptedShell&, RenderInput& in) { in.index = 3; }, "slide index is out of range"},
        {"page index 1", [](ScriptedShell&, RenderInput& in) { in.deck = false; in.index = 1; },
         "slide index is out of range"},
        {"surface missing when shown",
         [](ScriptedShell& s, RenderInput&) {
             s.eval_answer = [](const std::string& sc) -> Result<std::string> {
                 // The inspection promises two slides, yet showing the first answers false, so the
                 // error comes from the later step and not from the index check.
                 return std::string(sc == DECK_INSPECTION_SCRIPT ? R"({"count":2})" : "false");
             };
         },
         "slide index is out of range"},
        {"script throws",
         [](ScriptedShell& s, RenderInput&) {
             s.eval_answer = [](const std::string&) -> Result<std::string> { return err("TypeError: boom"); };
         },
         "WebView2 script failed: TypeError: boom"},
        {"script refused", [](ScriptedShell& s, RenderInput&) { s.refuse_eval = "view gone"; },
         "Could not start WebView2 script: view gone"},
        {"capture fails",
         [](ScriptedShell& s, RenderInput&) {
             s.capture_answer = [](int, int) -> Result<std::string> { return err("snapshot failed: x"); };
         },
         "WebView2 DevTools call failed: snapshot failed: x"},
        {"empty image",
         [](ScriptedShell& s, RenderInput&) {
             // The capture itself succeeds here; having no bytes is what must count as a failure.
             s.capture_answer = [](int, int) -> Result<std::string> { return std::string(); };
         },
         "WebView2 screenshot was empty"},
        {"stitch too tall", [](ScriptedShell& s, RenderInput& in) { s.eval_answer = deck_of(23); in.stitch = true; },
         "stitched deck is taller than 8192 pixels"},
    };
    int n = 0;
    for (auto& c : cases) {
        // A fresh shell and app for each case keep one arrangement from leaking into the next;
        // only the output directory is shared.
        ScriptedShell shell;
        shell.eval_answer = deck_of(3);
        app::App app(shell);
        auto in = input();
        c.arrange(shell, in);
        // The worker reads `n` by reference, which holds because it is raised only after `get` has
        // returned.
        auto result = std::async(std::launch::async, [&] { return render_slides(&app, "f" + std::to_string(n), in); });
        ASSERT_TRUE(shell.run_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s)) << c.name;
        shell.pump();
        auto r = result.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(shell.open_count(), 0u) << c.name;
        // Temporary files carry this prefix, and none may remain once a job has failed.
        for (const auto& name : left_in_output())
            EXPECT_FALSE(starts_with(name, ".native-render-")) << c.name << ": " << name;
        ++n;
    }
}

TEST_F(RenderJobTest, ScreenshotReplyBranches) {
    // The job is put together by hand with just a slot and an app, so the reply handling runs
    // without a window or a capture chain.
    auto job = std::make_shared<RenderJob>();
    std::promise<RenderOutcome> p;
    auto f = p.get_future();
    job->slot = std::make_shared<RenderResultSlot>(std::move(p));
    job->app = &app_;
    // No `render_slides` call has made the directory in this test.
    fs::create_directories(dir_ / "out");
    // "@@@@" has a valid length of 4, so it gets as far as the byte check, while "Zg=" stops at
    // the length check.
    struct Case {
        nlohmann::json reply;
        std::string want;  // error prefix, or "" for the written path
    } cases[] = {
        {nlohmann::json::object(), "WebView2 screenshot returned no data"},
        {{{"data", 5}}, "WebView2 screenshot returned no data"},
        {{{"data", "@@@@"}}, "Invalid WebView2 screenshot data: invalid byte at offset 0"},
        {{{"data", "Zg="}}, "Invalid WebView2 screenshot data: length 3 is not a multiple of 4"},
        {{{"data", ""}}, "WebView2 screenshot was empty"},
        {{{"data", util::base64_encode("png!")}}, ""},
    };
    for (const auto& c : cases) {
        // Being empty means the callback hasn't run yet, which an error result alone couldn't tell
        // apart. `**got` below first opens the optional, then the result.
        std::optional<Result<fs::path>> got;
        store_screenshot_data(job, c.reply, dir_ / "out" / "x.png", [&](Result<fs::path> r) { got = std::move(r); });
        ASSERT_TRUE(shell_.run_until([&] { return got.has_value(); }, 10s)) << c.reply.dump();
        if (c.want.empty()) {
            ASSERT_TRUE(*got) << got->error();
            EXPECT_EQ(testing::read_file(**got), "png!");
        } else {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error(), c.want);
        }
    }
    // Once the job has its outcome a writer writes nothing.
    EXPECT_TRUE(deliver_render_outcome(*job->slot, err("Native WebView2 render watchdog expired")));
    // The callback must still come, with an error, so that whoever waits for the write isn't left
    // hanging; only the file is held back.
    bool called = false;
    store_screenshot_data(job, {{"data", util::base64_encode("late")}}, dir_ / "out" / "late.png",
                          [&](Result<fs::path> r) { called = true; EXPECT_FALSE(r); });
    EXPECT_TRUE(shell_.run_until([&] { return called; }, 10s));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "late.png"));
}

TEST(RenderResultSlot, OnlyTheFirstOutcomeCountsAndALateOneIsDropped) {
    std::promise<RenderOutcome> p;
    auto f = p.get_future();
    RenderResultSlot slot(std::move(p));
    EXPECT_FALSE(slot.finished());
    EXPECT_TRUE(deliver_render_outcome(slot, err("first")));
    // A success can't replace the earlier error: the return value says that this delivery was
    // dropped, and the future below still yields "first".
    EXPECT_FALSE(deliver_render_outcome(slot, RenderResult{"deck", {}, 1, 1}));
    EXPECT_TRUE(slot.finished());
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "first");
    bool ran = false;
    // Once finished, the slot refuses the work and doesn't call the function at all.
    EXPECT_FALSE(slot.while_open([&] { ran = true; }));
    EXPECT_FALSE(ran);

    // The receiver stopped waiting: the delivery still succeeds quietly.
    std::optional<RenderResultSlot> late;
    {
        // The future is discarded at once, leaving the promise without a receiver. The slot takes
        // over the promise and outlives this block.
        std::promise<RenderOutcome> q;
        (void)q.get_future();
        late.emplace(std::move(q));
    }
    EXPECT_TRUE(deliver_render_outcome(*late, err("late")));
}

TEST_F(RenderJobTest, CloseOfAWindowThatIsGoneDoesNothing) {
    // Both an unknown label and a null app must return quietly, with no window recorded as closed.
    close_render_window(&app_, "zara-rezizi-render-none");
    close_render_window(nullptr, "x");
    EXPECT_TRUE(shell_.closed.empty());
}

TEST_F(RenderJobTest, APageThatNeverLoadsEndsByTheWatchdogAndTheWait) {
    shell_.never_loads = true;
    ::setenv("QV_TEST_RENDER_WATCHDOG_MS", "300", 1);
    ::setenv("QV_TEST_RENDER_WAIT_MS", "2000", 1);
    // The watchdog at 300 ms comes well before the 2000 ms wait, so its text is the one reported.
    auto r = run(input());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native WebView2 render watchdog expired");
    EXPECT_EQ(shell_.open_count(), 0u);
    EXPECT_TRUE(left_in_output().empty());

    // Without a watchdog inside the wait, the wait ends the job.
    ::setenv("QV_TEST_RENDER_WATCHDOG_MS", "5000", 1);
    ::setenv("QV_TEST_RENDER_WAIT_MS", "300", 1);
    // Now the 300 ms wait ends long before the 5000 ms watchdog. The differing error text shows
    // which limit acted, and the window must be closed on this path too.
    r = run(input(), "job-2");
    ::unsetenv("QV_TEST_RENDER_WATCHDOG_MS");
    ::unsetenv("QV_TEST_RENDER_WAIT_MS");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native WebView2 render timed out");
    EXPECT_EQ(shell_.open_count(), 0u);
    EXPECT_TRUE(left_in_output().empty());
}

}  // namespace
}  // namespace qv::zara_rezizi_native_renderer
