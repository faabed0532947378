/*
 * Sets up a throwaway template tree for the website tests and calls commands through the router's
 * table. The fixture constructor writes the tree below a temporary root and makes that root the
 * working folder; the destructor goes back and deletes it. Calls that should succeed and calls
 * that should fail take the same route and differ in the outcome they expect. Files are written
 * and read as raw bytes, so output can be compared exactly.
 */
#include "website/website_support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "app/router.hpp"
#include "tools/support/command_call.hpp"

namespace qv::website::test {

// ASSERT_TRUE returns from this function alone: after a failed write the failure is recorded, but
// the caller goes on.
void write_file(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened records a failure and yields an empty string; ASSERT cannot be used
// in a function that returns a value.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A value is the octal mode, a blank, then the bytes: a file with mode 0644 holding `hi` becomes
// `644 hi`. Equal snapshots thus mean equal names, modes and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).generic_string();
        std::ostringstream mode;
        mode << std::oct << static_cast<unsigned>(e.symlink_status().permissions()) << " ";
        out[rel] = mode.str() + (e.is_directory() ? "<dir>" : read_file(e.path()));
    }
    return out;
}

namespace {

// A template that exercises every step: partials, nested sections, both
// filters, escaping, an unreadable asset, a favicon and the booking widget.
void write_fixture(const fs::path& templates, const fs::path& site) {
    write_file(templates / "TEMPLATES_MANIFEST.json", R"({"templates":[{"id":"site"}]})");
    // Usable entries are mixed with odd ones: a page without `file`, one with an empty name, a
    // number among the assets, and `missing.css`, which is not written below.
    write_file(site / "manifest.json", R"({
      "name": "Fixture",
      "pages": [{"file": "index.html"}, {"title": "no file"}, {"file": ""}, {"file": "about.htm"}],
      "assets": ["style.css", "missing.css", 7, "binary.txt", "booking-widget.js"]
    })");
    write_file(site / "_partials" / "header.html", "<h1>{{NAME}}</h1>{{>nav}}");
    write_file(site / "_partials" / "nav.html", "<nav>{{#SHOP}}shop{{/SHOP}}</nav>");
    write_file(site / "index.html",
               "{{>header}}\n"
               "{{#OPEN}}open{{#LATE}} late{{/LATE}}{{/OPEN}}{{^OPEN}}closed{{/OPEN}}\n"
               "<a href=\"/map?q={{CITY|url:}}\">{{NAME|default:friend}}</a>\n"
               "{{{HTML}}}|{{HTML}}|{{YEAR}}|{{PHONE_DIGITS|default:none}}\n");
    write_file(site / "about.htm", "{{NAME}} & {{HTML}}");
    write_file(site / "style.css", "a::after{content:'{{HTML}}'}");
    write_file(site / "binary.txt", std::string("\xff\xfe{{NAME}}", 10));
    // The length is given because the data starts with NUL bytes, where a string built from the
    // pointer alone would end. Six bytes plus the eight of `{{NAME}}` make 14.
    write_file(site / "favicon.ico", std::string("\0\0\1\0\xff\x80{{NAME}}", 14));
    write_file(site / "booking-widget.js", "var who = '{{NAME}}';");
    write_file(templates / "_api" / "t.php", "<?php // short links\n");
    write_file(templates / "_api" / "config.example.php", "<?php return [];\n");
    write_file(templates / "_api" / "sub" / "inner.php", "<?php\n");
}

}  // namespace

WebsiteTest::WebsiteTest() {
    root_ = qv::testing::make_temp_dir("qv-website-");
    templates_ = root_ / "resources" / "website-templates";
    site_ = templates_ / "site";
    write_fixture(templates_, site_);
    saved_cwd_ = fs::current_path();
    fs::current_path(root_);
}

// The working folder is left before it is deleted. The error_code overload keeps a failed removal
// from throwing out of the destructor, which would end the process.
WebsiteTest::~WebsiteTest() {
    fs::current_path(saved_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// `routed` tells an unknown command name apart from a command that ran and failed. A missed
// expectation is recorded and the value is returned all the same.
Json WebsiteTest::value_of(const std::string& name, const Json& args) {
    bool routed = false;
    auto r = qv::testing::call_command(router::command_table(), name, args, &routed);
    EXPECT_TRUE(routed) << name;
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
}

// An error that is not a JSON string is returned as its dump, since get<std::string> would throw
// on it.
std::string WebsiteTest::error_of(const std::string& name, const Json& args) {
    bool routed = false;
    auto r = qv::testing::call_command(router::command_table(), name, args, &routed);
    EXPECT_TRUE(routed) << name;
    EXPECT_FALSE(r.ok) << name << " succeeded with " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

Json WebsiteTest::build(const fs::path& out, const Json& tokens) {
    return value_of("website_build",
                    {{"req", {{"template_id", "site"}, {"output_dir", out.string()}, {"tokens", tokens}}}});
}

std::string WebsiteTest::build_error(const fs::path& out, const Json& tokens,
                                     const std::string& template_id) {
    return error_of("website_build", {{"req",
                                       {{"template_id", template_id},
                                        {"output_dir", out.string()},
                                        {"tokens", tokens}}}});
}

}  // namespace qv::website::test
