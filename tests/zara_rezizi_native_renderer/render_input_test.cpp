// The render input record and its checks, the output folder, the staged page
// and the result record, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "util/json_decode.hpp"
#include "zara_rezizi_native_renderer/pipe_server.hpp"
#include "zara_rezizi_native_renderer/render_input.hpp"
#include "zara_rezizi_native_renderer/render_slides.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace {
namespace fs = std::filesystem;

// Only reads the JSON into the record. Limits on values, such as an absolute outputDir or the page
// size, are the business of validate_render_input, so input that reads well may still be refused
// there.
Result<RenderInput> read_input(const std::string& text) {
    return json::from_json_text<RenderInput>(text);
}

// A successful read gives "(read)", which contains none of the expected messages, so a case that
// should have been refused fails with a readable text.
std::string input_error(const std::string& text) {
    auto r = read_input(text);
    return r ? std::string("(read)") : r.error();
}

// Runs both stages and folds the outcome into one string. The "reader: " prefix keeps a refusal by
// the parser from passing as one by the validation, and a success shows the size after clamping,
// for example "320x180" for a width of 0 and a height of 5.
std::string check(const std::string& text) {
    auto in = read_input(text);
    if (!in) return "reader: " + in.error();
    auto size = validate_render_input(*in);
    if (!size) return size.error();
    return std::to_string(size->width) + "x" + std::to_string(size->height);
}

TEST(RenderInput, ChecksAndClampsInOrder) {
    // The rows fix both the limits and the order of the checks. Width is held between 320 and 8192
    // and height between 180 and 8192, each by itself and without keeping the proportions; null or
    // absent means 1920 by 1080. Blank html is reported before editable, and editable before a bad
    // image format. In the array form the fourth element is the height and the tenth the width, so
    // 900 and 100 come out as "320x900".
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"html":"<p>x</p>","outputDir":"/o"})", "1920x1080"},
        {R"({"html":"x","outputDir":"/o","width":0,"height":5})", "320x180"},
        {R"({"html":"x","outputDir":"/o","width":100000,"height":9000})", "8192x8192"},
        {R"({"html":"x","outputDir":"/o","width":4294967295,"height":4294967295})", "8192x8192"},
        {R"({"html":"x","outputDir":"/o","width":320,"height":8192})", "320x8192"},
        {R"({"html":"x","outputDir":"/o","width":null,"height":null})", "1920x1080"},
        {R"({"html":" \t\r\n","outputDir":"/o","editable":true})", "render-slides requires non-empty html"},
        // U+3000 and U+00A0 are white space to Unicode, not to ASCII rules.
        {"{\"html\":\"\u3000\u00a0\u2028\",\"outputDir\":\"/o\"}", "render-slides requires non-empty html"},
        {R"({"html":"x","outputDir":"rel/dir"})", "render-slides requires an absolute outputDir"},
        {R"({"html":"x","outputDir":"C:"})", "render-slides requires an absolute outputDir"},
        {R"({"html":"x","outputDir":""})", "render-slides requires an absolute outputDir"},
        {R"({"html":"x","outputDir":"/o","editable":true,"pageImageFormat":"gif"})",
         "Editable PPTX is not supported by the native renderer; use screenshot PPTX."},
        {R"({"html":"x","outputDir":"/o","editable":false})", "1920x1080"},
        {R"({"html":"x","outputDir":"/o","editable":null})", "1920x1080"},
        {R"({"html":"x","outputDir":"/o","pageImageFormat":null})", "1920x1080"},
        {R"({"html":"x","outputDir":"/o","pageImageFormat":"jpeg"})", "1920x1080"},
        {R"({"html":"x","outputDir":"/o","pageImageFormat":"JPEG"})", "pageImageFormat must be png or jpeg"},
        {R"({"html":"x","outputDir":"/o","pageImageFormat":"jpg"})", "pageImageFormat must be png or jpeg"},
        {R"({"html":"x","outputDir":"/o","pageImageFormat":"PNG"})", "pageImageFormat must be png or jpeg"},
        {R"({"html":"x","outputDir":"/o","theme":{"a":[1,2]}})", "1920x1080"},
        {R"([null,null,null,900,"x",null,"/o",null,null,100])", "320x900"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.input), c.expected) << c.input;
}

TEST(RenderInput, ReaderRefusesBadShapesAndNamesTheKey) {
    // Only a part of each message is compared, which leaves the rest of its wording open. A height
    // of 4294967296 is one more than 32 bits hold and is refused here, while 4294967295 is read
    // and then clamped in the test above. The array form needs exactly ten elements: nine are too
    // short, and an eleventh counts as trailing characters.
    struct Case {
        const char* input;
        const char* contains;
    } cases[] = {
        {R"({"outputDir":"/o"})", "missing field `html`"},
        {R"({"html":"x"})", "missing field `outputDir`"},
        {R"({"html":"x","outputDir":"/o","html":"y"})", "duplicate field `html`"},
        {R"({"html":"x","outputDir":"/o","width":1920.5})", "floating point `1920.5`"},
        {R"({"html":"x","outputDir":"/o","width":-1})", "integer `-1`"},
        {R"({"html":"x","outputDir":"/o","height":4294967296})", "integer `4294967296`"},
        {R"({"html":"x","outputDir":"/o","index":-3})", "integer `-3`"},
        {R"({"html":"x","outputDir":"/o","deck":"yes"})", "expected a boolean"},
        {R"({"html":"x","outputDir":"/o","stitch":1})", "expected a boolean"},
        {R"({"html":5,"outputDir":"/o"})", "expected a string"},
        {R"({"html":null,"outputDir":"/o"})", "expected a string"},
        {R"([null,null,null,null,"x",null,"/o",null,null])", "invalid length 9"},
        {R"([null,null,null,null,"x",null,"/o",null,null,null,null])", "trailing characters"},
        {R"("html")", "expected struct RenderInput"},
    };
    for (const auto& c : cases) {
        const std::string e = input_error(c.input);
        EXPECT_NE(e.find(c.contains), std::string::npos) << c.input << " -> " << e;
    }
    // The largest unsigned 64-bit number has to come through exactly. A detour through double
    // would round it to the next power of two.
    auto big = read_input(R"({"html":"x","outputDir":"/o","index":18446744073709551615})");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big->index, 18446744073709551615ull);
}

TEST(RenderInput, PageTextCarriesTheBaseElement) {
    // The base element goes right after the first "<head>", in whatever case it is written. A head
    // tag with attributes or a blank before the bracket is not recognised, and the element then
    // goes to the very front. A base of blanks adds nothing, but one with other text keeps its
    // outer blanks. Quotes, ampersands and angle brackets are escaped, the apostrophe is not, and
    // "&amp;" becomes "&amp;amp;" because the value is taken as plain text.
    struct Case {
        const char* html;
        std::optional<std::string> base;
        const char* page;
    } cases[] = {
        {"<html><head></head></html>", std::nullopt, "<html><head></head></html>"},
        {"<p>x</p>", std::string("   "), "<p>x</p>"},
        {"<html><head><title>t</title></head>", std::string("https://h/a/"),
         "<html><head><base href=\"https://h/a/\"><title>t</title></head>"},
        {"<HeAd>rest", std::string(" x "), "<HeAd><base href=\" x \">rest"},
        {"<head lang=\"en\">x", std::string("b"), "<base href=\"b\"><head lang=\"en\">x"},
        {"<head >x", std::string("b"), "<base href=\"b\"><head >x"},
        {"<p>a</p><head>", std::string("q\"&<>'"), "<p>a</p><head><base href=\"q&quot;&amp;&lt;&gt;'\">"},
        {"<head><head>", std::string("&amp;"), "<head><base href=\"&amp;amp;\"><head>"},
        {"", std::string("b"), "<base href=\"b\">"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_render_page(c.html, c.base), c.page) << c.html;
}

TEST(RenderInput, StagedPageUrlIsRecognised) {
    const std::string staged = "file:///tmp/o/.native-render-1.html";
    // Slashes at the end make no difference; everything else must match exactly, including the
    // case of the scheme and of the file name. The short strings make sure that input smaller than
    // a scheme is compared without trouble.
    struct Case {
        std::string loaded;
        bool same;
    } cases[] = {
        {staged, true},
        {staged + "/", true},
        {staged + "///", true},
        {"FILE:///tmp/o/.native-render-1.html", false},
        {"about:blank", false},
        {"http:///tmp/o/.native-render-1.html", false},
        {"file:///tmp/o/.native-render-1.HTML", false},
        {"file:", false},
        {"file", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_file_url(c.loaded, staged), c.same) << c.loaded;
    // Here the extra slashes are on the second argument, so they are ignored on either side.
    EXPECT_TRUE(same_file_url("file:///x", "file:///x//"));
}

class OutputDir : public ::testing::Test {
  protected:
    void SetUp() override { root_ = fs::canonical(testing::make_temp_dir("qv-render-")); }
    void TearDown() override {
        std::error_code ec;
        // One test takes the write permission away from this folder. It is given back first, since
        // remove_all could not delete anything inside otherwise. In the other tests the folder
        // does not exist and the error code absorbs that.
        fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(OutputDir, CanonicalFolderWhateverFormTheRequestUsed) {
    fs::create_directories(root_ / "real");
    fs::create_symlink(root_ / "real", root_ / "link");
    // A trailing slash, a link, a detour through ".." and a link with two slashes all have to come
    // out as the same resolved path, so later comparisons of paths do not depend on how the client
    // wrote it.
    for (std::string form : {(root_ / "real").string() + "/", (root_ / "link").string(),
                             (root_ / "real" / ".." / "real").string(), (root_ / "link").string() + "//"}) {
        auto dir = prepare_output_dir(form);
        ASSERT_TRUE(dir) << form << ": " << dir.error();
        EXPECT_EQ(*dir, root_ / "real") << form;
    }
    // Missing folders are created along with all their parents.
    auto made = prepare_output_dir((root_ / "a" / "b" / "c").string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
}

TEST_F(OutputDir, FolderFailuresNameTheStep) {
    testing::write_file(root_ / "plain", "x");
    // A plain file stands where a parent folder is needed, so creating the folder fails. In the
    // next case the file is the output folder itself, and the test accepts either step as the one
    // that reports it.
    auto under_file = prepare_output_dir((root_ / "plain" / "sub").string());
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().rfind("Could not create outputDir: ", 0), 0u) << under_file.error();
    auto is_file = prepare_output_dir((root_ / "plain").string());
    ASSERT_FALSE(is_file);
    EXPECT_EQ(is_file.error().rfind("Could not ", 0), 0u) << is_file.error();

    // Unlike prepare_output_dir, this function does not create the folder: it resolves the path
    // and passes on the system's error when nothing is there.
    auto gone = ensure_inside_output_dir(root_ / "missing", "x.png");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Could not resolve outputDir: No such file or directory");
}

TEST_F(OutputDir, OnlyAPlainNameStaysInside) {
    fs::create_directories(root_ / "real");
    fs::create_symlink(root_ / "real", root_ / "link");
    // A name must be a single path component. The backslash is refused although Linux allows it in
    // file names, and so are the empty name and the two dot names. Dots elsewhere are harmless, so
    // "..x" and "a..b" are accepted below.
    for (const char* name : {"../x", "a/b", "a\\b", "/etc/passwd", "..", ".", "", "x/", "/"}) {
        auto r = ensure_inside_output_dir(root_ / "link", name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Native renderer output escaped outputDir") << name;
    }
    for (const char* name : {"slide-1.png", ".native-render- id ü.html", "..x", "a..b"}) {
        auto r = ensure_inside_output_dir(root_ / "link/", name);
        ASSERT_TRUE(r) << name << ": " << r.error();
        // The folder was given through a link with a trailing slash, yet the result lies under the
        // resolved folder.
        EXPECT_EQ(*r, root_ / "real" / name);
    }
}

TEST_F(OutputDir, StagedPageIsWrittenAndItsUrlIsTheWebviewForm) {
    const fs::path dir = root_ / "with space" / "äö";
    fs::create_directories(dir);
    RenderInput in;
    in.html = "<head></head>é";
    in.baseHref = "https://x/";
    auto staged = stage_render_page(dir, "r 1", in);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->path, dir / ".native-render-r 1.html");
    EXPECT_EQ(testing::read_file(staged->path), "<head><base href=\"https://x/\"></head>é");
    // The path is escaped byte by byte in UTF-8: a blank becomes %20, "ä" %C3%A4 and "ö" %C3%B6,
    // while slashes, dots and hyphens stay. root_ is inserted unescaped, so the test expects a
    // temp folder without characters that need escaping.
    EXPECT_EQ(staged->url, "file://" + root_.string() + "/with%20space/%C3%A4%C3%B6/.native-render-r%201.html");
    EXPECT_TRUE(same_file_url(staged->url + "/", staged->url));

    // A second stage of the same id truncates.
    in.html = "y";
    in.baseHref.reset();
    ASSERT_TRUE(stage_render_page(dir, "r 1", in));
    EXPECT_EQ(testing::read_file(staged->path), "y");
}

TEST_F(OutputDir, LinkAtTheStagedNameIsNotFollowed) {
    const fs::path dir = root_ / "out";
    fs::create_directories(dir);
    const fs::path victim = root_ / "victim.txt";
    testing::write_file(victim, "keep");
    fs::create_symlink(victim, dir / ".native-render-j.html");
    RenderInput in;
    in.html = "<p>overwrite?</p>";
    in.outputDir = dir.string();
    // The link leads to an existing file. The call has to fail, leave the content of that file
    // alone and also leave the link where it is, since the stage did not create it.
    auto staged = stage_render_page(dir, "j", in);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind("Could not stage native render HTML: ", 0), 0u) << staged.error();
    EXPECT_EQ(testing::read_file(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / ".native-render-j.html"));

    // A dangling link must not create its target either.
    fs::remove(dir / ".native-render-j.html");
    fs::create_symlink(root_ / "created-elsewhere", dir / ".native-render-j.html");
    // The null application is enough here because staging fails before the application is needed.
    // render_slides takes the folder from in.outputDir, which is why that field was set above
    // although stage_render_page gets the folder as an argument.
    auto r = render_slides(nullptr, "j", in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not stage native render HTML: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(root_ / "created-elsewhere"));
}

// Every answer of render_slides leaves no staged page behind.
TEST_F(OutputDir, RenderJobWithoutAnApplicationLeavesNoStagedPage) {
    const fs::path dir = root_ / "deck";
    fs::create_directories(root_ / "locked");
    // With no application, a job that passes every check gets as far as scheduling and fails
    // there, after its page has been staged. That makes "job1" the case that really has a page to
    // remove. The others stop at the id, at the html or at the folder.
    struct Case {
        std::string id;
        std::string input;
        std::string error_prefix;
    } cases[] = {
        {"job1", R"({"html":"<p>x</p>","outputDir":")" + dir.string() + "\"}",
         "Could not schedule native renderer: "},
        {"../job", R"({"html":"<p>x</p>","outputDir":")" + dir.string() + "\"}",
         "Native renderer output escaped outputDir"},
        {"a\\b", R"({"html":"<p>x</p>","outputDir":")" + dir.string() + "\"}",
         "Native renderer output escaped outputDir"},
        {"job2", R"({"html":"  ","outputDir":")" + dir.string() + "\"}", "render-slides requires non-empty html"},
        {"job3", R"({"html":"x","outputDir":")" + (root_ / "locked" / "in").string() + "\"}",
         geteuid() == 0 ? "Could not schedule native renderer: " : "Could not create outputDir: "},
    };
    // Without write permission nothing can be created inside, so "job3" fails at the folder step.
    // Root is not bound by that and gets as far as scheduling, hence the choice by geteuid() in
    // the table.
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& c : cases) {
        auto in = read_input(c.input);
        ASSERT_TRUE(in) << in.error();
        auto r = render_slides(nullptr, c.id, *in);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.id << ": " << r.error();
    }
    for (const auto& d : {dir, root_ / "locked" / "in"}) {
        // "locked/in" exists only when the test runs as root, and walking a missing folder would
        // throw.
        if (!fs::exists(d)) continue;
        for (const auto& e : fs::directory_iterator(d)) ADD_FAILURE() << "left behind: " << e.path();
    }
    EXPECT_FALSE(fs::exists(root_ / "job.html"));
    EXPECT_FALSE(fs::exists(root_ / ".native-render-..") );
}

TEST(RenderInput, ResultRecordAsJson) {
    RenderResult r{"deck", {"/o/slide-1.png", "/o/slide-2.png"}, 1920, 1080};
    // The JSON library sorts object keys by name, so the expected text starts with "height"
    // whatever the order of the fields in the record.
    auto j = render_result_json(r);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(),
              R"({"height":1080,"mode":"deck","ok":true,"slideFiles":["/o/slide-1.png","/o/slide-2.png"],"width":1920})");
    // The byte 0xff never occurs in valid UTF-8. The conversion has to report that as a failure,
    // because dump() would throw on such a string later.
    RenderResult bad{"page", {std::string("/o/\xff.png")}, 1, 2};
    EXPECT_FALSE(render_result_json(bad));
}

}  // namespace
}  // namespace qv::zara_rezizi_native_renderer
