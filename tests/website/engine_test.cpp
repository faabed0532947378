// The template engine's rules, one row per case.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/support/test_env.hpp"
#include "website/engine.hpp"
#include "website/website_support.hpp"

namespace qv::website::test {
namespace {

// Each row is rendered with the same tokens and the same partials folder, so a row depends on
// nothing but its own text and escaping mode.
TEST(WebsiteEngine, RendersEachCase) {
    const fs::path dir = qv::testing::make_temp_dir("qv-engine-");
    write_file(dir / "_partials" / "header.html", "<h1>{{NAME}}</h1>");
    // The partial includes itself. Its row expects five x's and then the tag as plain text, so
    // expansion stops after five levels instead of recursing without end.
    write_file(dir / "_partials" / "loop.html", "x{{>loop}}");
    write_file(dir / "_partials" / "bom.html", "\xEF\xBB\xBFhi");
    // These two bytes are not valid UTF-8. The row for this partial expects an empty string, the
    // same result as for the absent partial `nothing`.
    write_file(dir / "_partials" / "bad.html", "\xff\xfe");
    // The values sit on the edges of two rules. Blank text, a no-break space included, gives way
    // to a default, while sections also treat 0, false and null as off. ZERO_SP is off because the
    // blanks around the 0 are ignored; CAPS is on because the comparison minds case.
    const TokenMap tokens = {
        {"NAME", "Ann"},    {"EMPTY", ""},          {"BLANK", "  "},        {"ZERO", "0"},
        {"FALSE", "false"}, {"CITY", "New York"},   {"ZERO_SP", " 0\t"},    {"CAPS", "False"},
        {"NULL", "null"},   {"NBSP", "\xC2\xA0"},   {"TAGGY", "{{CITY}}"},  {"PAD", " Ann "},
        {"HTML", "<b class=\"x\">Tom & Jerry's</b>"}, {"PATH", "a/b?c=d&e=é~"},
    };
    struct Case {
        const char* in;
        const char* out;
        Escaping escaping = Escaping::none;
    };
    // A filter's argument runs to the closing braces, so `{{MISSING|default:a|url:b}}` yields
    // `a|url:b` and no second filter runs. Inserted values are not rendered again: TAGGY gives
    // `{{CITY}}`. A section closed under another name stays as text, while a plain token after it
    // is still filled.
    const Case cases[] = {
        {"Hi {{NAME}}!", "Hi Ann!"},
        {"Hi {{MISSING}}!", "Hi !"},
        {"{{EMPTY|default:friend}}", "friend"},
        {"{{MISSING|default:friend}}", "friend"},
        {"{{BLANK}}", ""},
        {"{{NBSP|default:x}}", "x"},  // U+00A0 is White_Space
        {"{{NAME|default:friend}}", "Ann"},
        {"[{{PAD}}]", "[ Ann ]"},  // inserted untrimmed
        {"{{CITY|url:}}", "New+York"},
        {"{{MISSING|url:a b}}", "a+b"},
        {"{{PATH|url:}}", "a%2Fb%3Fc%3Dd%26e%3D%C3%A9~"},
        {"{{NAME|default:a|url:b}}", "Ann"},
        {"{{MISSING|default:a|url:b}}", "a|url:b"},
        {"{{NAME|upper:x}}", "{{NAME|upper:x}}"},
        {"{{NAME|url}}", "{{NAME|url}}"},
        {"{{name}}", "{{name}}"},
        {"{{ NAME }}", "{{ NAME }}"},
        {"{{#NAME}}yes{{/NAME}}", "yes"},
        {"{{^NAME}}no{{/NAME}}", ""},
        {"{{#ZERO}}x{{/ZERO}}", ""},
        {"{{#FALSE}}x{{/FALSE}}", ""},
        {"{{#NULL}}x{{/NULL}}", ""},
        {"{{#EMPTY}}x{{/EMPTY}}", ""},
        {"{{#MISSING}}x{{/MISSING}}", ""},
        {"{{^MISSING}}x{{/MISSING}}", "x"},
        {"{{#ZERO_SP}}x{{/ZERO_SP}}", ""},
        {"{{#CAPS}}x{{/CAPS}}", "x"},
        {"{{#NAME}}a{{#CITY}}b{{/CITY}}c{{/NAME}}", "abc"},
        {"{{#NAME}}a{{^CITY}}b{{/CITY}}c{{/NAME}}", "ac"},
        {"{{#NAME}}a{{/CITY}} {{NAME}}", "{{#NAME}}a{{/CITY}} Ann"},
        {"{{#NAME}}<{{#NAME}}a{{/CITY}}>{{/NAME}}", "{{#NAME}}<{{#NAME}}a{{/CITY}}>{{/NAME}}"},
        {"{{#NAME}}\nline\n{{/NAME}}\n", "\nline\n\n"},
        {"{{#NAME}}{{NAME}}{{/NAME}}", "Ann"},
        {"{{TAGGY}}", "{{CITY}}"},
        {"{{>header}}", "<h1>Ann</h1>"},
        {"{{>nothing}}", ""},
        {"{{>bad}}", ""},
        {"{{>bom}}", "\xEF\xBB\xBFhi"},
        {"{{>loop}}", "xxxxx{{>loop}}"},
        {"{{> header}}", "{{> header}}"},
        // HTML files: values escaped, the triple form raw; other files raw.
        {"{{HTML}}", "&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;", Escaping::html},
        {"{{{HTML}}}", "<b class=\"x\">Tom & Jerry's</b>", Escaping::html},
        {"{{{MISSING|default:<i>}}}", "<i>", Escaping::html},
        {"{{MISSING|default:<i>}}", "&lt;i&gt;", Escaping::html},
        {"{{{CITY|url:}}}", "New+York", Escaping::html},
        {"{{HTML}}", "<b class=\"x\">Tom & Jerry's</b>"},
        {"{{{HTML}}}", "<b class=\"x\">Tom & Jerry's</b>"},
        {"{{{NAME}}", "{Ann", Escaping::html},
        // A partial's markup is never escaped, only the values in it.
        {"<p>{{>header}}</p>", "<p><h1>Ann</h1></p>", Escaping::html},
    };
    // EXPECT_EQ lets the loop go on after a failed row, so later rows still run and the folder is
    // still removed.
    for (const auto& c : cases) {
        EXPECT_EQ(render_website_template(c.in, tokens, dir, c.escaping), c.out) << c.in;
    }
    fs::remove_all(dir);
}

// Twenty-one nested pairs are one more than the limit: twenty are resolved and one pair is left as
// text around the x. No partial is used, so the folder need not exist.
TEST(WebsiteEngine, SectionsDeeperThanTwentyKeepTheirOuterTags) {
    std::string text;
    for (int i = 0; i < 21; ++i) text += "{{#NAME}}";
    text += "x";
    for (int i = 0; i < 21; ++i) text += "{{/NAME}}";
    EXPECT_EQ(render_website_template(text, {{"NAME", "Ann"}}, "/nonexistent"),
              "{{#NAME}}x{{/NAME}}");
}

// The last extension decides: `page.html.txt` stays raw although .html occurs in its name.
TEST(WebsiteEngine, EscapingFollowsTheOutputName) {
    EXPECT_EQ(escaping_for("index.html"), Escaping::html);
    EXPECT_EQ(escaping_for("blog/post.htm"), Escaping::html);
    EXPECT_EQ(escaping_for("style.css"), Escaping::none);
    EXPECT_EQ(escaping_for("app.js"), Escaping::none);
    EXPECT_EQ(escaping_for("page.html.txt"), Escaping::none);
}

}  // namespace
}  // namespace qv::website::test
