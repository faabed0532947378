// The manifest reader and read_plugin_package: every row of the reader's
// table with its message and position, both forms, and each sentence of the
// package checks in the order they are made.
#include <gtest/gtest.h>

#include <tuple>

#include "plugins/manifest.hpp"
#include "plugins_fixture.hpp"

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::read_file;
using testing::write_file;
using OJson = nlohmann::ordered_json;

// The compact manifest with `change` applied to its members.
std::string with(void (*change)(OJson&)) {
    // Only a lambda without captures converts to this function pointer. dump() with no indent
    // keeps the text on one line, which lets the fault table work out columns from byte offsets
    // alone.
    OJson m = manifest_json("demo");
    change(m);
    return m.dump();
}

// The fifteen values in declaration order, as the array form holds them.
OJson as_array(std::size_t n) {
    // manifest_json has thirteen members and leaves out connectionFields and platforms, so those
    // two are filled in here at indexes 12 and 13, as an empty list and ["linux"], with tags last
    // at index 14.
    OJson m = manifest_json("demo");
    OJson all = OJson::array({m["schemaVersion"], m["id"], m["name"], m["description"],
                              m["version"], m["category"], m["icon"], m["publisher"], m["verified"],
                              m["featured"], m["permissions"], m["credentials"], OJson::array(),
                              OJson::array({"linux"}), m["tags"]});
    OJson out = OJson::array();
    // Values go from the end: 14 drops tags, 13 also platforms, 12 also connectionFields and 11
    // also credentials. An n above 15 still gives fifteen values.
    for (std::size_t i = 0; i < n && i < all.size(); ++i) out.push_back(all[i]);
    return out;
}

TEST(PluginManifest, ObjectFormReadsWithDefaultsAndWritesEveryKeyInOrder) {
    auto m = parse_plugin_manifest(manifest_json("demo").dump(2));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, "demo");
    EXPECT_TRUE(m->connection_fields.empty());
    EXPECT_TRUE(m->platforms.empty());
    // The input was indented and named thirteen keys; the output is compact and has fifteen, with
    // connectionFields and platforms written as [] between credentials and tags.
    EXPECT_EQ(
        json::to_json_text(*m),
        R"({"schemaVersion":1,"id":"demo","name":"Plugin","description":"Does demo","version":"1.0.0",)"
        R"("category":"Tools","icon":"star","publisher":"Us","verified":true,"featured":false,)"
        R"("permissions":["files"],"credentials":[],"connectionFields":[],"platforms":[],"tags":["t"]})");
}

TEST(PluginManifest, ArrayFormReadsLikeTheObjectForm) {
    auto m = parse_plugin_manifest(as_array(15).dump());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->platforms, std::vector<std::string>{"linux"});
    EXPECT_EQ(m->tags, std::vector<std::string>{"t"});
    auto field = json::from_json_text<ConnectionField>(R"(["k","Key","What","sk-...",true])");
    ASSERT_TRUE(field) << field.error();
    EXPECT_EQ(field->placeholder, "sk-...");
    EXPECT_TRUE(field->secret);
    // A field of its own beyond the five is dropped.
    auto entry = parse_plugin_manifest(with([](OJson& m) {
        // The value of extra is itself a list, so the reader has to step over a whole nested value
        // and still find the end of the object.
        m["connectionFields"] = OJson::array({{{"key", "k"},
                                               {"label", "L"},
                                               {"description", "D"},
                                               {"placeholder", "P"},
                                               {"secret", false},
                                               {"extra", {1, 2}}}});
    }));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(json::to_json_text(entry->connection_fields),
              R"([{"key":"k","label":"L","description":"D","placeholder":"P","secret":false}])");
}

TEST(PluginManifest, ReaderFaultsAsATable) {
    const std::string full = manifest_json("demo").dump();
    // Complete as it stands. The table puts a sixteenth value in place of the closing bracket: the
    // comma takes column arr15.size(), and the fault is reported one further on, where the extra
    // value starts.
    const std::string arr15 = as_array(15).dump();
    // text, the reader's whole message
    const std::string no_tags = with([](OJson& m) { m.erase("tags"); });
    // An unknown key is skipped rather than matched loosely, so schema_version does not fill
    // schemaVersion. A missing field is known only once the object closes, hence a position at its
    // last brace.
    const std::string other_case = with([](OJson& m) {
        m.erase("schemaVersion");
        m["schema_version"] = 1;
    });
    const std::string short_field =
        with([](OJson& m) { m["connectionFields"] = OJson::parse(R"([["k","L","D","P"]])"); });
    const std::string no_placeholder = with([](OJson& m) {
        m["connectionFields"] =
            OJson::parse(R"([{"key":"k","label":"L","description":"D","secret":true}])");
    });
    const std::string number_field =
        with([](OJson& m) { m["connectionFields"] = OJson::array({5}); });
    // The column where reading stopped: just past `token`.
    auto after = [](const std::string& text, const std::string& token) {
        // Columns count from 1 and find() from 0, so offset plus length is the column of the
        // token's last byte. In {"id":"a","id":"a"} the token ,"id" starts at offset 9 and has 5
        // bytes, which gives column 14. The first match counts, so the token must not occur
        // earlier in the text.
        return " at line 1 column " + std::to_string(text.find(token) + token.size());
    };
    auto at_end = [](const std::string& text) {
        return " at line 1 column " + std::to_string(text.size());
    };
    // text, the reader's whole message
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {no_tags, "missing field `tags`" + at_end(no_tags)},
        {other_case, "missing field `schemaVersion`" + at_end(other_case)},
        {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        {as_array(14).dump(), "invalid length 14, expected struct PluginManifest with 15 elements" +
                                  at_end(as_array(14).dump())},
        {as_array(13).dump(), "invalid length 14, expected struct PluginManifest with 15 elements" +
                                  at_end(as_array(13).dump())},
        {as_array(12).dump(), "invalid length 14, expected struct PluginManifest with 15 elements" +
                                  at_end(as_array(12).dump())},
        {as_array(11).dump(), "invalid length 11, expected struct PluginManifest with 15 elements" +
                                  at_end(as_array(11).dump())},
        {short_field, "invalid length 4, expected struct ConnectionField with 5 elements" +
                          after(short_field, R"("P"])")},
        {no_placeholder,
         "missing field `placeholder`" + after(no_placeholder, R"("secret":true})")},
        {number_field, "invalid type: integer `5`, expected struct ConnectionField" +
                           after(number_field, "\"connectionFields\":[5")},
        {R"("manifest")",
         "invalid type: string \"manifest\", expected struct PluginManifest at line 1 column 10"},
        {"5", "invalid type: integer `5`, expected struct PluginManifest at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF" + full, "expected value at line 1 column 1"},
        {R"({"schemaVersion":"1"})",
         "invalid type: string \"1\", expected u32 at line 1 column 20"},
        {R"({"schemaVersion":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":1e0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"verified":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {R"({"platforms":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"connectionFields":null})",
         "invalid type: null, expected a sequence at line 1 column 24"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"id)", "EOF while parsing a string at line 1 column 4"},
        {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
        {arr15.substr(0, arr15.size() - 1) + ",[]]",
         "trailing characters at line 1 column " + std::to_string(arr15.size() + 1)},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
        {R"({"tags":["a" "b"]})", "expected `,` or `]` at line 1 column 14"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {"{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}", "duplicate field `id` at line 3 column 6"},
    };
    // The array rows turn on defaults: lengths 12, 13 and 14 all report 14, because the values at
    // indexes 12 and 13 may be absent and tags at index 14 is the first after them that may not.
    // Length 11 reports 11, as credentials has no default. 4294967296 is one above the largest
    // u32, and 1e0 is refused as a floating point number although its value is whole.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        auto m = parse_plugin_manifest(text);
        // Ends the test at the first row that reads, since error() has meaning only on a failed
        // result. A wrong message, by contrast, lets the later rows still run.
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), message);
    }
}

// Gives each test its own temporary folder, in which package() lays out plugin folders, and
// removes it afterwards.
class PackageTest : public ::testing::Test {
  protected:
    PackageTest() : dir_(testing::make_temp_dir("qv-package-")) {}
    ~PackageTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The folder name and the manifest are given separately so that a test can make them disagree,
    // and the manifest is raw text that need not parse. Passing false for skill leaves SKILL.md
    // out.
    fs::path package(const std::string& folder, const std::string& manifest, bool skill = true) {
        const fs::path p = dir_ / folder;
        fs::create_directories(p);
        write_file(p / "plugin.json", manifest);
        if (skill) write_file(p / "SKILL.md", "# s\n");
        return p;
    }
    fs::path dir_;
};

TEST_F(PackageTest, EachSentenceInTheOrderOfTheChecks) {
    auto id_as = [](const std::string& id, unsigned version = 1) {
        auto m = manifest_json(id);
        m["schemaVersion"] = version;
        return m.dump();
    };
    const fs::path absent = dir_ / "absent";
    // The folder exists but is empty, so the failure is about plugin.json inside it and not about
    // the folder.
    fs::create_directories(absent);
    // Written as raw text because dump() throws on a string that is not UTF-8. The file is refused
    // while it is being read, before the JSON is judged, so its sentence starts with "Failed to
    // read".
    const fs::path not_utf8 = package("bytes", std::string("{\"id\":\"\xff\"}"));
    // The three leading bytes are valid UTF-8, so this file passes the read and is refused by the
    // parser at column 1.
    const fs::path bom = package("bom", "\xEF\xBB\xBF" + id_as("bom"));
    const fs::path empty = package("empty", "");
    // path, sentence
    const std::vector<std::tuple<fs::path, std::string>> cases = {
        {absent,
         "Failed to read " + (absent / "plugin.json").string() + ": No such file or directory"},
        {not_utf8, "Failed to read " + (not_utf8 / "plugin.json").string() +
                       ": stream did not contain valid UTF-8"},
        {bom, "Invalid plugin manifest " + (bom / "plugin.json").string() +
                  ": expected value at line 1 column 1"},
        {empty, "Invalid plugin manifest " + (empty / "plugin.json").string() +
                    ": EOF while parsing a value at line 1 column 0"},
        // The version check comes before the id rule and names the id as written.
        {package("v2", id_as("Bad Id", 2)), "Plugin Bad Id uses an unsupported manifest version."},
        {package("upper", id_as("Upper")), "Plugin id 'Upper' is invalid."},
        {package("space", id_as("a b")), "Plugin id 'a b' is invalid."},
        {package("under", id_as("a_b")), "Plugin id 'a_b' is invalid."},
        {package("dot", id_as("a.b")), "Plugin id 'a.b' is invalid."},
        {package("nonascii", id_as("caf\u00e9")), "Plugin id 'caf\u00e9' is invalid."},
        {package("emptyid", id_as("")), "Plugin id '' is invalid."},
        {package("Case", id_as("case")), "Plugin folder and manifest id do not match for case."},
        {package("other", id_as("another")),
         "Plugin folder and manifest id do not match for another."},
        {dir_ / "nested" / "", "Failed to read " + (dir_ / "nested" / "plugin.json").string() +
                                   ": No such file or directory"},
        {package("noskill", id_as("noskill"), false), "Plugin noskill has no SKILL.md payload."},
    };
    // Some rows break several rules, and the sentence shows which check comes first: "Bad Id" in
    // folder v2 breaks the version, id and folder rules and gets the version sentence, while
    // "Upper" in folder upper breaks the id and folder rules and gets the id one. Folder Case with
    // id case fails because the comparison minds letter case.
    for (const auto& [path, sentence] : cases) {
        SCOPED_TRACE(path.string());
        auto m = read_plugin_package(path);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), sentence);
    }
    // A folder named SKILL.md is no payload.
    const fs::path folder_skill = package("folder-skill", id_as("folder-skill"), false);
    fs::create_directories(folder_skill / "SKILL.md");
    auto m = read_plugin_package(folder_skill);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Plugin folder-skill has no SKILL.md payload.");
    // A trailing separator leaves no folder name to compare.
    package("slash", id_as("slash"));
    // Folder, id and SKILL.md are all in order here, so only the spelling of the path makes the
    // check fail: filename() of a path that ends in a separator is empty.
    auto slash = read_plugin_package(dir_ / "slash" / "");
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error(), "Plugin folder and manifest id do not match for slash.");
}

TEST_F(PackageTest, AGoodPackageYieldsItsManifestAndHyphensPassTheIdRule) {
    // Each id doubles as the folder name, so the match check holds. A hyphen may stand first,
    // last, doubled or alone.
    for (const std::string id : {"-", "--a-", "x9"}) {
        auto m = read_plugin_package(package(id, manifest_json(id).dump(2)));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->id, id);
    }
    EXPECT_TRUE(is_valid_plugin_id("a-1"));
    // These go to the rule directly, with no package on disk, because "", ".." or "a/b" could not
    // be the name of one new folder.
    for (const std::string bad : {"", "A", "..", ".", "a/b", "a\\b", "caf\u00e9", "a b"})
        EXPECT_FALSE(is_valid_plugin_id(bad)) << bad;
}

}  // namespace
}  // namespace qv::plugins
