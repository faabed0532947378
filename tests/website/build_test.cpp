// The catalogue, the template lookup and the site build through the real
// command table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/clock.hpp"
#include "records/website_records.hpp"
#include "tools/support/test_env.hpp"
#include "util/json_encode.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "website/relay.hpp"
#include "website/stage.hpp"
#include "website/templates.hpp"
#include "website/website_support.hpp"

namespace qv::website::test {
namespace {

using Strings = std::vector<std::string>;

// at() throws when the key is missing and get() throws on an entry that is not a string, so a
// malformed answer fails the test instead of passing as an empty list.
Strings files_of(const Json& result) { return result.at("files_written").get<Strings>(); }

// Looks at the direct entries of dir and does not descend, so callers pass the folder that holds
// the output folder, not the output folder itself. The name may carry ".build-" at any position.
// The iterator throws if dir does not exist.
bool has_build_leftovers(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".build-") != std::string::npos) return true;
    return false;
}

// ---- catalogue and lookup ----------------------------------------------------

TEST_F(WebsiteTest, CatalogueAnswersTheParsedFilesUnchanged) {
    // Both sides are parsed values, so blanks and key order in the file play no part in the
    // comparison.
    EXPECT_EQ(value_of("list_website_templates"), Json::parse(R"({"templates":[{"id":"site"}]})"));
    // An array and, below, a bare string are valid JSON without a "templates" key. Both must come
    // back as they are, so the command may not insist on an object.
    write_file(templates_ / "TEMPLATES_MANIFEST.json", R"([1,"two"])");
    EXPECT_EQ(value_of("list_website_templates"), Json::parse(R"([1,"two"])"));
    write_file(templates_ / "TEMPLATES_MANIFEST.json", R"("just text")");
    EXPECT_EQ(value_of("list_website_templates"), Json("just text"));

    const Json m = value_of("get_website_template_manifest", {{"templateId", "site"}});
    EXPECT_EQ(m.at("name"), "Fixture");
    EXPECT_EQ(m.at("pages").size(), 4u);
}

// Bad ids, missing folders and unreadable manifests have different sentences, so the table also
// shows which check is reached first. The second half removes the catalogue and then the whole
// templates folder from view.
TEST_F(WebsiteTest, CatalogueErrors) {
    write_file(templates_ / "file-not-folder", "x");
    // A complete object followed by more text: a parser that stopped after the first value would
    // accept it.
    write_file(templates_ / "trailing" / "manifest.json", "{} x");
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it. The expected
    // sentence begins with "read manifest", so the encoding is checked before the text is parsed.
    write_file(templates_ / "latin1" / "manifest.json", "{\"a\":\"\xe9\"}");
    fs::create_directories(templates_ / "no-manifest");
    fs::create_directories(templates_ / "site " );
    struct Case {
        std::string id;
        std::string sentence;  // a prefix when it ends with ": "
    };
    // The first six ids break the rule on the id's form, and ".." is refused even inside a name
    // such as "my..site". The next three pass that rule but name no folder, a plain file counting
    // as not found. The last three name folders whose manifest is absent or unusable.
    const Case cases[] = {
        {"", "invalid template id"},
        {"a/b", "invalid template id"},
        {"a\\b", "invalid template id"},
        {"..", "invalid template id"},
        {"my..site", "invalid template id"},
        {"C:", "invalid template id"},
        {"nothing", "template 'nothing' not found"},
        {"file-not-folder", "template 'file-not-folder' not found"},
        {"TEMPLATES_MANIFEST.json", "template 'TEMPLATES_MANIFEST.json' not found"},
        {"no-manifest", "read manifest: No such file or directory"},
        {"latin1", "read manifest: stream did not contain valid UTF-8"},
        {"trailing", "parse manifest: "},
    };
    for (const auto& c : cases) {
        const std::string got = error_of("get_website_template_manifest", {{"templateId", c.id}});
        // The parser's own wording follows the prefix and is not pinned, but it must be there:
        // "parse manifest: " has 16 characters, so the answer needs at least 17.
        if (c.sentence.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.sentence) && got.size() > c.sentence.size()) << got;
        } else {
            EXPECT_EQ(got, c.sentence) << c.id;
        }
    }
    // A trailing blank is part of the id.
    fs::remove(templates_ / "site ");
    // The folder "site" still exists, so a lookup that trimmed the id would find it. The sentence
    // must quote the id with its blank.
    EXPECT_EQ(error_of("get_website_template_manifest", {{"templateId", "site "}}),
              "template 'site ' not found");

    write_file(templates_ / "TEMPLATES_MANIFEST.json", "{");
    EXPECT_TRUE(error_of("list_website_templates").starts_with("parse TEMPLATES_MANIFEST.json: "));
    fs::remove(templates_ / "TEMPLATES_MANIFEST.json");
    EXPECT_EQ(error_of("list_website_templates"),
              "read TEMPLATES_MANIFEST.json: No such file or directory");

    // Without a templates folder: the id rule first, then the folder sentence.
    fs::current_path(home_.path());
    // The working directory is now the home folder, from where no candidate leads to a templates
    // folder.
    EXPECT_EQ(error_of("list_website_templates"), kTemplatesNotFound);
    EXPECT_EQ(error_of("get_website_template_manifest", {{"templateId", "site"}}), kTemplatesNotFound);
    // An empty id still gets the id sentence although there is no folder to search, while the
    // valid id above gets the folder sentence. This pair pins the order of the two checks.
    EXPECT_EQ(error_of("get_website_template_manifest", {{"templateId", ""}}), "invalid template id");
    EXPECT_EQ(build_error(root_ / "out"), kTemplatesNotFound);
}

// The search starts from the working directory, so the test moves the process around and asks
// again after each move. Paths are compared by their parts, not by what they point to on disk, so
// the spelling of the result counts as well.
TEST_F(WebsiteTest, TemplatesFolderCandidatesOfACheckout) {
    // Run from the checkout's root (resources/ here), from the folder above a
    // checkout named quorvel, and from a sibling folder of it.
    const fs::path above = root_ / "above";
    write_file(above / "quorvel" / "resources" / "website-templates" / "TEMPLATES_MANIFEST.json", "[]");
    fs::create_directories(above / "sibling");
    EXPECT_EQ(*find_website_templates_dir(), root_ / "resources" / "website-templates");
    fs::current_path(above);
    // Here the folder is found through the child named quorvel, as above has no resources folder
    // of its own.
    EXPECT_EQ(*find_website_templates_dir(), above / "quorvel" / "resources" / "website-templates");
    fs::current_path(above / "sibling");
    // The expected path has no ".." in it: above/sibling/../quorvel names the same place but would
    // compare unequal.
    EXPECT_EQ(*find_website_templates_dir(),
              above / "quorvel" / "resources" / "website-templates");
    // "." resolves to the templates folder itself, as joined.
    fs::current_path(root_);
    // "." passes the id rule that refuses "..". The final "." is a path element of its own, so the
    // comparison would fail if the result were normalized.
    EXPECT_EQ(*resolve_template_dir("."), root_ / "resources" / "website-templates" / ".");
    // A file named website-templates counts; no id then names a folder in it.
    fs::remove_all(root_ / "resources" / "website-templates");
    write_file(root_ / "resources" / "website-templates", "x");
    // The search tests for existence and not for a folder, so the mistake surfaces one step later,
    // when an id is looked up.
    EXPECT_EQ(*find_website_templates_dir(), root_ / "resources" / "website-templates");
    EXPECT_EQ(resolve_template_dir("site").error(), "template 'site' not found");
}

// ---- the build ----------------------------------------------------------------

TEST_F(WebsiteTest, BuildsPagesAssetsFaviconAndWidget) {
    const fs::path out = root_ / "out";
    // The values are picked for how they are treated: an ampersand to escape, a blank for a query
    // string, markup to be seen both raw and escaped, and a phone number with punctuation to
    // strip.
    const Json tokens = {{"NAME", "Ann & Co"},  {"CITY", "New York"}, {"OPEN", "yes"},
                         {"LATE", "0"},         {"SHOP", "1"},        {"HTML", "<b>hi</b>"},
                         {"PHONE", "+1 (555) 123-45 67"}};
    const Json result = build(out, tokens);
    EXPECT_EQ(result.at("output_dir"), out.string());
    // The list follows the order of writing and is not a set, which is why the widget stands in it
    // twice. The favicon is copied but not listed.
    EXPECT_EQ(files_of(result), (Strings{"index.html", "about.htm", "style.css", "binary.txt",
                                         "booking-widget.js", "booking-widget.js"}));
    const std::string year = std::to_string(platform::local_date_time(std::chrono::system_clock::now()).year);
    // One page shows the treatments side by side. "Ann & Co" becomes "Ann &amp; Co", "New York"
    // becomes "New+York" in the link, the markup appears raw and then escaped, and "+1 (555)
    // 123-45 67" is reduced to "+15551234567".
    EXPECT_EQ(read_file(out / "index.html"),
              "<h1>Ann &amp; Co</h1><nav>shop</nav>\n"
              "open\n"
              "<a href=\"/map?q=New+York\">Ann &amp; Co</a>\n"
              "<b>hi</b>|&lt;b&gt;hi&lt;/b&gt;|" + year + "|+15551234567\n");
    // The lone ampersand between the two values stays bare, so escaping is applied to the values
    // put in and not to the finished page.
    EXPECT_EQ(read_file(out / "about.htm"), "Ann &amp; Co & &lt;b&gt;hi&lt;/b&gt;");
    EXPECT_EQ(read_file(out / "style.css"), "a::after{content:'<b>hi</b>'}");
    // The file counts as written, and stands in the list, although it ends up empty.
    EXPECT_EQ(read_file(out / "binary.txt"), "");
    EXPECT_FALSE(fs::exists(out / "missing.css"));
    // The favicon is missing from files_written, so its copy has to be checked on disk.
    EXPECT_EQ(read_file(out / "favicon.ico"), read_file(site_ / "favicon.ico"));
    // Listed as an asset and rendered, then replaced by the unrendered copy.
    EXPECT_EQ(read_file(out / "booking-widget.js"), "var who = '{{NAME}}';");
    // The tokens hold no RELAY_ENABLED, and both of these belong to the relay.
    EXPECT_FALSE(fs::exists(out / "api"));
    EXPECT_FALSE(fs::exists(out / ".htaccess"));
    EXPECT_FALSE(has_build_leftovers(root_));

    // Again into the same folder: the same list, other files kept.
    write_file(out / "keep.txt", "mine");
    write_file(out / "index.html", "old");
    // The list names what the build writes, not what is new, so a rebuild over existing files
    // answers the same six entries.
    EXPECT_EQ(files_of(build(out, tokens)), files_of(result));
    EXPECT_EQ(read_file(out / "keep.txt"), "mine");
    EXPECT_NE(read_file(out / "index.html"), "old");
}

// The last line of index.html ends in the raw markup, the escaped markup, the year and the phone
// digits, parted by bars. Without an HTML token the first two are empty, hence the leading "||" in
// the expected tails.
TEST_F(WebsiteTest, BuildTokensYearAndPhoneDigits) {
    const fs::path out = root_ / "out";
    struct Case {
        Json tokens;
        std::string tail;  // the last line of index.html
    };
    const std::string year = std::to_string(platform::local_date_time(std::chrono::system_clock::now()).year);
    // YEAR falls back to the current local year but yields to a given one. PHONE_DIGITS is derived
    // from PHONE, so "+44 20-7946 0958" gives "+442079460958". A phone without digits counts as
    // none, and a given PHONE_DIGITS wins over the derived "123".
    const Case cases[] = {
        {Json::object(), "||" + year + "|none\n"},
        {{{"YEAR", "1999"}}, "||1999|none\n"},
        {{{"PHONE", "call me"}}, "||" + year + "|none\n"},
        {{{"PHONE", "+44 20-7946 0958"}}, "||" + year + "|+442079460958\n"},
        {{{"PHONE", "123"}, {"PHONE_DIGITS", "given"}}, "||" + year + "|given\n"},
    };
    for (const auto& c : cases) {
        // The cases share one output folder. This works because a build replaces index.html, so
        // the page read next belongs to this case.
        build(out, c.tokens);
        const std::string page = read_file(out / "index.html");
        EXPECT_TRUE(page.ends_with(c.tail)) << c.tokens.dump() << "\n" << page;
    }
}

TEST_F(WebsiteTest, ManifestWithoutPagesOrAssets) {
    write_file(site_ / "manifest.json", R"({"name":"bare"})");
    const fs::path out = root_ / "out";
    // The widget is taken from the template folder even when the manifest does not list it. It
    // appears once here, because the asset entry that gave the second mention is gone.
    EXPECT_EQ(files_of(build(out)), (Strings{"booking-widget.js"}));
    EXPECT_TRUE(fs::exists(out / "favicon.ico"));
    fs::remove(site_ / "booking-widget.js");
    fs::remove(site_ / "favicon.ico");
    // With the manifest bare and both extra files removed, an empty list is still a success and
    // not an error.
    EXPECT_EQ(files_of(build(root_ / "out2")), Strings{});
}

TEST_F(WebsiteTest, RelayOnlyForExactlyOne) {
    // Near misses of "1": the blanks show that the value is not trimmed, and "01" that it is not
    // read as a number.
    for (const char* v : {"true", "yes", "01", " 1", "1 "}) {
        // A build keeps foreign files in its output folder, so a folder per value stops one case
        // from affecting the next.
        const fs::path out = root_ / (std::string("out-") + v);
        EXPECT_EQ(files_of(build(out, {{"RELAY_ENABLED", v}})).size(), 6u) << v;
        EXPECT_FALSE(fs::exists(out / "api")) << v;
    }
    const fs::path out = root_ / "on";
    const Strings files = files_of(build(out, {{"RELAY_ENABLED", "1"}}));
    // The first six entries are those of a build without the relay. The relay files follow in a
    // fixed order, with .htaccess last.
    EXPECT_EQ(Strings(files.begin() + 6, files.end()),
              (Strings{"api/t.php", "api/config.php", ".htaccess"}));
    EXPECT_EQ(read_file(out / "api" / "t.php"), "<?php // short links\n");
    EXPECT_FALSE(fs::exists(out / "api" / "config.example.php"));
    EXPECT_FALSE(fs::exists(out / "api" / "sub"));
    // The config can hold the database password, so the owner alone may read and write it (mode
    // 0600). The mask drops the special bits and leaves the nine permission bits.
    EXPECT_EQ(fs::status(out / "api" / "config.php").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // With RELAY_ENABLED as the sole token this is the full set of defaults: "localhost",
    // "default" and empty strings. The two limits stand as bare numbers and the origin is "*".
    EXPECT_EQ(read_file(out / "api" / "config.php"),
              "<?php\n"
              "// Auto-generated by Quorvel Website Studio. DO NOT COMMIT TO PUBLIC REPOS.\n"
              "return [\n"
              "    'db_host' => 'localhost',\n"
              "    'db_name' => '',\n"
              "    'db_user' => '',\n"
              "    'db_pass' => '',\n"
              "    'secret'  => '',\n"
              "    'site_id' => 'default',\n"
              "    'notify_email' => '',\n"
              "    'rate_limit_max' => 30,\n"
              "    'rate_limit_seconds' => 600,\n"
              "    'cors_origin' => '*',\n"
              "];\n");
    // A present but empty host stays empty; files of api not from _api stay.
    write_file(out / "api" / "own.php", "mine");
    // An absent host becomes "localhost", as above, but an empty one is taken as given, so the
    // default must depend on presence and not on emptiness.
    build(out, {{"RELAY_ENABLED", "1"}, {"RELAY_DB_HOST", ""}});
    EXPECT_NE(read_file(out / "api" / "config.php").find("'db_host' => '',"), std::string::npos);
    EXPECT_EQ(read_file(out / "api" / "own.php"), "mine");

    // Without _api there is no relay to add.
    fs::remove_all(templates_ / "_api");
    const fs::path plain = root_ / "plain";
    EXPECT_EQ(files_of(build(plain, {{"RELAY_ENABLED", "1"}})).size(), 6u);
    EXPECT_FALSE(fs::exists(plain / "api"));
    EXPECT_FALSE(fs::exists(plain / ".htaccess"));
}

// Lets PHP itself load the generated config, so the escaping is judged by the real parser and not
// by a comparison of text.
TEST_F(WebsiteTest, ConfigReadsBackInPhp) {
    if (std::system("php -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "php-cli is not installed";
    // The values aim at what could end or alter a single-quoted string: quotes, backslashes,
    // variable syntax, a line break and PHP tags. The secret is one backslash, which would escape
    // the closing quote if it were not doubled.
    const Json tokens = {
        {"RELAY_ENABLED", "1"},
        {"RELAY_DB_HOST", "db.example.test"},
        {"RELAY_DB_NAME", "it's"},
        {"RELAY_DB_USER", "back\\slash"},
        {"RELAY_DB_PASS", "p'a\\'ss\\\\ \"q\" $x {$y} \\n\nline ?> <?php"},
        {"RELAY_SECRET", "\\"},
        {"RELAY_SITE_ID", "site-7"},
        {"RELAY_NOTIFY_EMAIL", "ann@example.test"},
    };
    const fs::path out = root_ / "out";
    build(out, tokens);
    // The config file returns its array, so require hands it to json_encode. The path travels as
    // an argument and needs no quoting inside the PHP code.
    auto r = qv::testing::run_program(
        {"php", "-r", "echo json_encode(require $argv[1]);", (out / "api" / "config.php").string()});
    // ASSERT ends the test here, since the output of a failed run would not be worth parsing.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json got = Json::parse(r.out);
    EXPECT_EQ(got.at("db_host"), "db.example.test");
    EXPECT_EQ(got.at("db_name"), tokens.at("RELAY_DB_NAME"));
    EXPECT_EQ(got.at("db_user"), tokens.at("RELAY_DB_USER"));
    EXPECT_EQ(got.at("db_pass"), tokens.at("RELAY_DB_PASS"));
    EXPECT_EQ(got.at("secret"), tokens.at("RELAY_SECRET"));
    EXPECT_EQ(got.at("site_id"), "site-7");
    EXPECT_EQ(got.at("notify_email"), "ann@example.test");
    // Compared with a number: the JSON string "30" would not be equal to 30.
    EXPECT_EQ(got.at("rate_limit_max"), 30);
    EXPECT_EQ(got.at("rate_limit_seconds"), 600);
    EXPECT_EQ(got.at("cors_origin"), "*");
    EXPECT_EQ(fs::status(out / "api" / "config.php").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// In a single-quoted PHP string just the backslash and the single quote need escaping, so double
// quotes and line breaks pass unchanged.
TEST(WebsiteRelay, EscapesForSingleQuotedPhp) {
    EXPECT_EQ(escape_php_single_quoted("plain \"text\"\n"), "plain \"text\"\n");
    EXPECT_EQ(escape_php_single_quoted("it's"), "it\\'s");
    EXPECT_EQ(escape_php_single_quoted("a\\b"), "a\\\\b");
    // Two characters, a backslash and a quote, become four. Replacing quotes first and backslashes
    // in a second pass would double the backslash just added and give five.
    EXPECT_EQ(escape_php_single_quoted("\\'"), "\\\\\\'");
}

TEST_F(WebsiteTest, GitignoreBesideADeployFolder) {
    struct Case {
        std::string folder;  // relative to root_/proj
        // No value means there is no .gitignore before the build, which differs from an empty one.
        std::optional<std::string> before;
        std::optional<std::string> after;  // none: no file
    };
    // A trailing slash on the folder changes nothing. A last line without a line break gets one
    // before the new entry, so "node_modules" is not joined to it. An entry surrounded by blanks
    // or a carriage return counts as present. "Deploy" and "deploy-site" show that case and the
    // whole name matter.
    const Case cases[] = {
        {"deploy", std::nullopt, "/deploy/api/config.php\n"},
        {"deploy/", std::nullopt, "/deploy/api/config.php\n"},
        {"deploy", "node_modules", "node_modules\n/deploy/api/config.php\n"},
        {"deploy", "a\n", "a\n/deploy/api/config.php\n"},
        {"deploy", "  /deploy/api/config.php \r\nx", "  /deploy/api/config.php \r\nx"},
        {"Deploy", std::nullopt, std::nullopt},
        {"deploy-site", std::nullopt, std::nullopt},
        {"Deploy", "kept", "kept"},
    };
    for (const auto& c : cases) {
        const fs::path proj = root_ / "proj";
        // Starting from an empty folder keeps the .gitignore of the previous case from deciding
        // this one.
        fs::remove_all(proj);
        fs::create_directories(proj);
        if (c.before) write_file(proj / ".gitignore", *c.before);
        build((proj / c.folder).string(), {{"RELAY_ENABLED", "1"}});
        if (c.after) {
            EXPECT_EQ(read_file(proj / ".gitignore"), *c.after) << c.folder;
        } else {
            EXPECT_FALSE(fs::exists(proj / ".gitignore")) << c.folder;
        }
        // A second build adds nothing.
        build((proj / c.folder).string(), {{"RELAY_ENABLED", "1"}});
        if (c.after) {
            EXPECT_EQ(read_file(proj / ".gitignore"), *c.after) << c.folder;
        }
        EXPECT_FALSE(has_build_leftovers(proj));
    }
}

TEST_F(WebsiteTest, HtaccessTrackingBlock) {
    const std::string block(kTrackingBlock);
    // Pins the length of the block, so an edit to the constant is noticed here. The expected texts
    // below are built from the same constant and would follow such an edit silently.
    ASSERT_EQ(block.size(), 145u);
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // The first character of the block parts it from earlier text, so it is dropped when the file
    // is absent, empty or blank. Otherwise trailing blank lines are cut before the block is added.
    // A file that already holds the marker text, even inside a longer comment, stays as it is.
    const Case cases[] = {
        {std::nullopt, block.substr(1)},
        {"", block.substr(1)},
        {" \n\t\n", block.substr(1)},
        {"RewriteEngine On\nRewriteRule a b\n\n  \n", "RewriteEngine On\nRewriteRule a b" + block},
        {"# Dravik tracking links\n", "# Dravik tracking links\n"},
        {"x\n## Dravik tracking links here\ny", "x\n## Dravik tracking links here\ny"},
    };
    for (const auto& c : cases) {
        const fs::path out = root_ / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        if (c.before) write_file(out / ".htaccess", *c.before);
        const Strings files = files_of(build(out, {{"RELAY_ENABLED", "1"}}));
        // The file is listed last even in the cases where its content did not need to change.
        EXPECT_EQ(files.back(), ".htaccess");
        EXPECT_EQ(read_file(out / ".htaccess"), c.after) << c.before.value_or("(none)");
    }
}

// ---- failures -------------------------------------------------------------------

TEST_F(WebsiteTest, BuildErrorSentences) {
    const fs::path out = root_ / "out";
    const Json relay = {{"RELAY_ENABLED", "1"}};
    struct Case {
        const char* what;
        // Run inside the loop, after the reset, so the damage of one case is not in place while
        // another runs.
        std::function<void()> arrange;
        Json tokens;
        std::string sentence;  // exact, or a prefix when it ends with ": "
        std::string template_id = "site";
        std::optional<std::string> output = std::nullopt;  // none: root_/out
    };
    // A sentence is the name of the failed step followed by the reason, mostly the system's own
    // error text. The table goes from the request through the manifest, pages and assets to the
    // relay steps.
    const Case cases[] = {
        {"empty output", [] {}, Json::object(), "Output folder is required", "site", ""},
        {"bad id", [] {}, Json::object(), "invalid template id", "../site"},
        {"no template", [] {}, Json::object(), "template 'gone' not found", "gone"},
        {"manifest a folder",
         [&] { fs::remove(site_ / "manifest.json"); fs::create_directories(site_ / "manifest.json"); },
         Json::object(), "read manifest: Is a directory"},
        {"manifest not json", [&] { write_file(site_ / "manifest.json", "{pages"); }, Json::object(),
         "parse manifest: "},
        {"output under a file", [&] { write_file(root_ / "blocker", "x"); }, Json::object(),
         "mkdir output: ", "site", (root_ / "blocker" / "out").string()},
        {"page missing", [&] { fs::remove(site_ / "about.htm"); }, Json::object(),
         "read about.htm: No such file or directory"},
        {"page in a missing sub-folder",
         [&] {
             // The source page exists, but the build does not create out/blog, so the write fails
             // and not the read.
             write_file(site_ / "manifest.json", R"({"pages":[{"file":"blog/post.html"}]})");
             write_file(site_ / "blog" / "post.html", "post");
         },
         Json::object(), "write blog/post.html: No such file or directory"},
        {"page onto a folder", [&] { fs::create_directories(out / "index.html" / "x"); },
         Json::object(), "write index.html: Is a directory"},
        {"asset onto a folder", [&] { fs::create_directories(out / "style.css"); }, Json::object(),
         "write style.css: Is a directory"},
        {"widget onto a folder",
         [&] {
             // Without assets in the manifest the widget is no longer written as one, so the
             // failure must come from the separate copy step.
             write_file(site_ / "manifest.json", R"({"pages":[]})");
             fs::create_directories(out / "booking-widget.js");
         },
         Json::object(), "write booking-widget.js: Is a directory"},
        {"api is a file", [&] { write_file(out / "api", "x"); }, relay, "mkdir api/: File exists"},
        {"gitignore unreadable",
         [&] { fs::create_directories(root_ / ".gitignore"); }, relay,
         "protect relay config in .gitignore: Is a directory", "site", (root_ / "deploy").string()},
        {"gitignore not UTF-8", [&] { write_file(root_ / ".gitignore", "\xff"); }, relay,
         "protect relay config in .gitignore: stream did not contain valid UTF-8", "site",
         (root_ / "deploy").string()},
        {"script onto a folder", [&] { fs::create_directories(out / "api" / "t.php"); }, relay,
         "copy t.php: Is a directory"},
        {"config onto a folder", [&] { fs::create_directories(out / "api" / "config.php"); }, relay,
         "write config.php: Is a directory"},
        {"htaccess unreadable", [&] { fs::create_directories(out / ".htaccess"); }, relay,
         "write .htaccess tracking rewrite: Is a directory"},
        {"htaccess not UTF-8", [&] { write_file(out / ".htaccess", "\xfe"); }, relay,
         "write .htaccess tracking rewrite: stream did not contain valid UTF-8"},
    };
    // Kept in memory because several cases delete or overwrite these two files, and the loop puts
    // them back from here.
    const std::string manifest = read_file(site_ / "manifest.json");
    const std::string about = read_file(site_ / "about.htm");
    for (const auto& c : cases) {
        fs::remove_all(out);
        fs::remove_all(root_ / "deploy");
        fs::remove_all(root_ / ".gitignore");
        // The previous case may have left a folder under this name, which writing a file could not
        // replace.
        fs::remove_all(site_ / "manifest.json");
        write_file(site_ / "manifest.json", manifest);
        write_file(site_ / "about.htm", about);
        c.arrange();
        // Taken after arrange, so whatever the case planted in the output folder is part of the
        // state that must survive. A missing folder counts as an empty map.
        const auto before = fs::exists(out) ? snapshot(out) : std::map<std::string, std::string>{};
        // The empty-output case holds a present but empty string, so value_or passes "" on and
        // does not fall back to the default folder.
        const std::string got = build_error(c.output.value_or(out.string()), c.tokens, c.template_id);
        if (c.sentence.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.sentence) && got.size() > c.sentence.size()) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.sentence) << c.what;
        }
        const auto after = fs::exists(out) ? snapshot(out) : std::map<std::string, std::string>{};
        // A refused build must leave the output folder as it found it, whichever step refused.
        EXPECT_EQ(after, before) << c.what;
        EXPECT_FALSE(has_build_leftovers(root_)) << c.what;
    }
}

// Builds a good site once, then makes later builds fail early, at the last step, and in a folder
// that did not exist before. Each time the earlier state must remain.
TEST_F(WebsiteTest, FailedBuildLeavesTheLastGoodSite) {
    const fs::path proj = root_ / "proj";
    const fs::path out = proj / "deploy";
    const Json tokens = {{"NAME", "Ann"}, {"RELAY_ENABLED", "1"}, {"RELAY_DB_PASS", "s3cret"}};
    build(out, tokens);
    const auto site_before = snapshot(out);
    const std::string gitignore = read_file(proj / ".gitignore");
    // Name and password differ from the first build, so a page or config that slipped through
    // would show up in the snapshot comparison.
    const Json changed = {{"NAME", "Bob"}, {"RELAY_ENABLED", "1"}, {"RELAY_DB_PASS", "other"}};

    // A page missing: nothing is written, also no new .gitignore line.
    fs::remove(proj / ".gitignore");
    fs::rename(site_ / "about.htm", root_ / "about.htm");
    EXPECT_EQ(build_error(out, changed), "read about.htm: No such file or directory");
    EXPECT_EQ(snapshot(out), site_before);
    EXPECT_FALSE(fs::exists(proj / ".gitignore"));
    EXPECT_FALSE(has_build_leftovers(proj));
    fs::rename(root_ / "about.htm", site_ / "about.htm");
    write_file(proj / ".gitignore", gitignore);

    // The last step refused: the pages rendered before it do not land.
    fs::remove(out / ".htaccess");
    // A folder in place of .htaccess cannot be read as a file, which stops the build at its last
    // step, after the pages and the config have been prepared.
    fs::create_directories(out / ".htaccess");
    // A fresh snapshot is needed, as the output folder now holds a folder where the file was.
    const auto refused_before = snapshot(out);
    EXPECT_TRUE(build_error(out, changed).starts_with("write .htaccess tracking rewrite: "));
    EXPECT_EQ(snapshot(out), refused_before);
    EXPECT_FALSE(has_build_leftovers(proj));

    // A new output folder is taken away again.
    EXPECT_TRUE(build_error(proj / "new" / "deeper", Json::object(), "gone").starts_with("template 'gone'"));
    fs::rename(site_ / "about.htm", root_ / "about.htm");
    EXPECT_EQ(build_error(proj / "new" / "deeper"), "read about.htm: No such file or directory");
    // Both levels, new and deeper, were missing, so the upper one must be gone as well and not
    // just the output folder.
    EXPECT_FALSE(fs::exists(proj / "new"));
}

// Drives the staging class directly, because the refusal has to appear after staging and before
// the commit, which a build through the command cannot arrange.
TEST(WebsiteStage, CommitUndoesEarlierMovesWhenOneFails) {
    const fs::path dir = qv::testing::make_temp_dir("qv-stage-");
    const fs::path out = dir / "site";
    write_file(out / "a.txt", "old a");
    write_file(out / "keep.txt", "keep");
    const auto before = snapshot(out);
    {
        SiteStage stage;
        ASSERT_TRUE(stage.open(out));
        // The third argument is the start of the error sentence. It is kept with the file and
        // comes back if the move fails during the commit.
        ASSERT_TRUE(stage.put_file(out / "a.txt", "new a", "write a.txt: "));
        ASSERT_TRUE(stage.put_file(out / "b.txt", "new b", "write b.txt: "));
        ASSERT_TRUE(stage.put_folder(out / "api", "mkdir api/: "));
        ASSERT_TRUE(stage.put_file(out / "api" / "c.txt", "c", "write c.txt: ", true));
        ASSERT_TRUE(stage.put_file(out / "d.txt", "new d", "write d.txt: "));
        // Something takes the last name between staging and commit.
        fs::create_directories(out / "d.txt");
        // d.txt was staged last, so the other entries are due before it. Undoing them means "old
        // a" is back in a.txt, and b.txt and the api folder are gone.
        auto r = stage.commit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "write d.txt: Is a directory");
    }
    // The planted folder is not in the first snapshot, so it has to go before the comparison.
    fs::remove(out / "d.txt");
    EXPECT_EQ(snapshot(out), before);
    EXPECT_FALSE(has_build_leftovers(dir));
    fs::remove_all(dir);
}

// ---- records --------------------------------------------------------------------

TEST(WebsiteRecords, BuildResultIsCompactInDeclaredOrder) {
    // Compared as text, since parsing would hide both the order of the keys and stray blanks.
    records::WebsiteBuildResult r{"/out", {"index.html", "api/config.php"}};
    EXPECT_EQ(json::to_json_text(r), R"({"output_dir":"/out","files_written":["index.html","api/config.php"]})");
    // No files gives an empty array, and the key is neither dropped nor null.
    EXPECT_EQ(json::to_json_text(records::WebsiteBuildResult{"x", {}}),
              R"({"output_dir":"x","files_written":[]})");
}

TEST_F(WebsiteTest, RepeatedRequestKeyCountsOnceWithItsLastValue) {
    // Written as text because a Json object cannot hold the same key twice. The first values would
    // give themselves away: the template "gone" does not exist, and "x" is a different folder.
    auto args = json::parse_json(R"({"req":{"template_id":"gone","output_dir":"x","template_id":"site",)"
                                 R"("output_dir":")" + (root_ / "last").string() + R"(","tokens":{}}})");
    ASSERT_TRUE(args);
    const Json result = value_of("website_build", *args);
    EXPECT_EQ(result.at("output_dir"), (root_ / "last").string());
    EXPECT_TRUE(fs::exists(root_ / "last" / "index.html"));
    // The token value 1 is a number. It is refused and not turned into "1".
    EXPECT_TRUE(error_of("website_build", {{"req", {{"template_id", "site"}, {"output_dir", "x"},
                                                     {"tokens", {{"A", 1}}}}}})
                    .find("expected a string") != std::string::npos);
}

}  // namespace
}  // namespace qv::website::test
