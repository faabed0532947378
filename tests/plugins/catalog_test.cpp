// The four catalogue commands through the router against fixture catalogues
// in a temporary working folder: the list, install, reinstall, remove and
// agent access, each with the files it leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "plugins/registry.hpp"
#include "plugins_fixture.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::testing {
namespace {

using OJson = nlohmann::ordered_json;

// Whole seconds, the unit of installedAt, so two calls around an install bracket the value it
// records.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The ids, names and featured flags as listed.
std::vector<std::string> ids(const Json& list) {
    // Only the id is taken from each entry, in list order, so comparing the result checks the
    // sorting as well.
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["id"]);
    return out;
}

// A folder that cannot be opened gives an empty result, because the error_code overload yields the
// end iterator instead of throwing. The order is the directory's own, so callers use the count, or
// the first item when there is just one.
std::vector<std::string> corrupt_copies(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("registry.json.corrupt-", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

TEST_F(CatalogTest, AMissingCatalogueAndAnEmptyOne) {
    expect_err(call("list_catalog_plugins"), "The bundled plugin catalog could not be found.");
    expect_err(call("install_catalog_plugin", {{"id", "x"}}),
               "The bundled plugin catalog could not be found.");
    // The parent of the working folder is the last place looked at.
    fs::create_directories(work_ / "inner");
    fs::create_directories(work_ / "plugins-catalog");
    // From inner, the catalogue is found one level up. An existing but empty catalogue is a
    // success with an empty array, unlike the missing one above.
    fs::current_path(work_ / "inner");
    auto r = call("list_catalog_plugins");
    expect_ok(r);
    EXPECT_EQ(r.value, Json::array());
}

TEST_F(CatalogTest, ListSkipsBadPackagesWithOneLineEachAndSortsFeaturedThenNameBytes) {
    add_package(manifest_json("alpha-lower", "alpha"));
    add_package(manifest_json("alpha-upper", "Alpha"));
    // The name would sort last, so finding it first shows that the featured flag outranks the
    // name.
    auto beta = manifest_json("beta", "beta");
    beta["featured"] = true;
    add_package(beta);
    add_package(manifest_json("alp", "Alp"));
    // A plain file directly in the catalogue is no package: it is neither listed nor reported.
    write_file(catalog() / "loose.json", manifest_json("loose").dump());
    add_package_text("broken", "{\"id\":");
    add_package_text(".hidden", manifest_json("hidden").dump());
    ::testing::internal::CaptureStderr();
    auto r = call("list_catalog_plugins");
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_ok(r);
    // After the featured entry come the names by byte value: "Alp" before "Alpha" because it is a
    // prefix, and "Alpha" before "alpha" because 'A' (0x41) is less than 'a' (0x61).
    EXPECT_EQ(ids(r.value),
              (std::vector<std::string>{"beta", "alp", "alpha-upper", "alpha-lower"}));
    // The broken text {"id": is six characters long, so the parser runs out of input at column 6.
    const std::string broken = "Skipping invalid plugin package: Invalid plugin manifest " +
                               (catalog() / "broken" / "plugin.json").string() +
                               ": EOF while parsing a value at line 1 column 6\n";
    // A leading dot does not hide a folder from the scan. ".hidden" is read like the others and
    // fails because its manifest says "hidden".
    const std::string hidden =
        "Skipping invalid plugin package: Plugin folder and manifest id do not match for hidden.\n";
    // Directory order is not fixed, so the two lines may come either way round. Comparing the
    // whole output also proves that nothing else was printed.
    EXPECT_TRUE(err == broken + hidden || err == hidden + broken) << err;
}

TEST_F(CatalogTest, EveryFieldOfANotInstalledAndOfAnInstalledEntry) {
    auto m = manifest_json("demo", "Demo");
    m["connectionFields"] = OJson::array({{{"key", "TOKEN"},
                                           {"label", "Token"},
                                           {"description", "D"},
                                           {"placeholder", "P"},
                                           {"secret", true}}});
    m["platforms"] = OJson::array({"macos", "linux"});
    add_package(m);
    auto r = call("list_catalog_plugins");
    expect_ok(r);
    // Both expectations below share this text, so installing and assigning agents must leave the
    // manifest fields as they were.
    const std::string manifest_part =
        R"("schemaVersion":1,"id":"demo","name":"Demo","description":"Does demo","version":"1.0.0",)"
        R"("category":"Tools","icon":"star","publisher":"Us","verified":true,"featured":false,)"
        R"("permissions":["files"],"credentials":[],)"
        R"("connectionFields":[{"key":"TOKEN","label":"Token","description":"D","placeholder":"P","secret":true}],)"
        R"("platforms":["macos","linux"],"tags":["t"])";
    // The secret TOKEN field has no value here, yet the entry counts as connected with nothing
    // missing: its credentials list is empty, and a connection field alone does not change that.
    EXPECT_EQ(
        r.value,
        Json::parse(
            "[{" + manifest_part +
            R"(,"installed":false,"installedVersion":null,"enabled":false,)"
            R"("compatible":true,"compatibilityNotes":["Compatible with linux"],)"
            R"("connected":true,"missingCredentials":[],"agentAccess":"all","agentNames":[]}])"));
    // The keys arrive in the record's order.
    std::vector<std::string> keys;
    for (auto it = r.value[0].begin(); it != r.value[0].end(); ++it) keys.push_back(it.key());
    // 15 manifest fields plus 9 state fields, from installed to agentNames.
    EXPECT_EQ(keys.size(), 24u);

    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    expect_ok(call("set_catalog_plugin_agent_access",
                   {{"id", "demo"}, {"agentAccess", "selected"}, {"agentNames", {"Ann"}}}));
    r = call("list_catalog_plugins");
    expect_ok(r);
    EXPECT_EQ(r.value,
              Json::parse("[{" + manifest_part +
                          R"(,"installed":true,"installedVersion":"1.0.0","enabled":true,)"
                          R"("compatible":true,"compatibilityNotes":["Compatible with linux"],)"
                          R"("connected":true,"missingCredentials":[],"agentAccess":"selected",)"
                          R"("agentNames":["Ann"]}])"));
    // The registry alone says installed: a deleted folder still lists so.
    fs::remove_all(skills() / "demo");
    // Only the folder was deleted, and the entry in the registry still answers for the plugin.
    r = call("list_catalog_plugins");
    EXPECT_EQ(r.value[0]["installed"], true);
}

TEST_F(CatalogTest, CompatibilityNotesAndTheRefusedInstall) {
    // platforms, compatible, note
    const std::vector<std::tuple<OJson, bool, std::string>> cases = {
        {OJson::array(), true, "Compatible with linux"},
        {OJson::array({"windows", "linux"}), true, "Compatible with linux"},
        {OJson::array({"macos", "windows"}), false, "Requires macos, windows"},
        {OJson::array({"Linux"}), false, "Requires Linux"},
    };
    int n = 0;
    for (const auto& [platforms, compatible, note] : cases) {
        SCOPED_TRACE(note);
        // Packages of earlier cases stay in the catalogue, so each case needs its own id and looks
        // its entry up by that id.
        const std::string id = "p" + std::to_string(n++);
        auto m = manifest_json(id, "Name " + id);
        m["platforms"] = platforms;
        add_package(m);
        auto r = call("list_catalog_plugins");
        ASSERT_TRUE(r.ok);
        // Stays null if the package is not listed, and then both comparisons below fail, since
        // null equals neither true nor false.
        Json entry;
        for (const auto& e : r.value)
            if (e["id"] == id) entry = e;
        EXPECT_EQ(entry["compatible"], compatible);
        EXPECT_EQ(entry["compatibilityNotes"], Json::array({note}));
        auto installed = call("install_catalog_plugin", {{"id", id}});
        if (compatible) {
            expect_ok(installed);
        } else {
            expect_err(installed, "Name " + id + " is not compatible with this operating system.");
            // The refusal has to come before anything is written, so not even an empty skill
            // folder may appear.
            EXPECT_FALSE(fs::exists(skills() / id));
        }
    }
}

TEST_F(CatalogTest, InstallWritesTheSkillTheMarkerAndTheRegistryExactly) {
    // Mixed LF and CRLF line ends and a three-byte UTF-8 character show that the skill is copied
    // byte for byte, with no newline or text conversion.
    const std::string skill = "---\nname: demo\n---\r\nBody \xE2\x9C\x93\n";
    add_package(manifest_json("demo", "Demo"), skill);
    const auto before = now_seconds();
    auto r = call("install_catalog_plugin", {{"id", "demo"}});
    const auto after = now_seconds();
    expect_ok(r);
    // A successful install carries no data: its value is JSON null.
    EXPECT_EQ(r.value, Json(nullptr));
    EXPECT_EQ(read_file(skills() / "demo" / "SKILL.md"), skill);
    // The marker is the whole manifest, indented by two spaces with a final newline. Removal later
    // reads it to decide whether the folder belongs to the catalogue, so its exact form matters.
    EXPECT_EQ(read_file(skills() / "demo" / ".dravik-plugin.json"),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"id\": \"demo\",\n"
              "  \"name\": \"Demo\",\n"
              "  \"description\": \"Does demo\",\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"category\": \"Tools\",\n"
              "  \"icon\": \"star\",\n"
              "  \"publisher\": \"Us\",\n"
              "  \"verified\": true,\n"
              "  \"featured\": false,\n"
              "  \"permissions\": [\n"
              "    \"files\"\n"
              "  ],\n"
              "  \"credentials\": [],\n"
              "  \"connectionFields\": [],\n"
              "  \"platforms\": [],\n"
              "  \"tags\": [\n"
              "    \"t\"\n"
              "  ]\n"
              "}\n");
    auto reg = plugins::load_plugin_registry();
    ASSERT_EQ(reg.plugins.count("demo"), 1u);
    // The time cannot be known beforehand, so it is read back, checked against the two clock
    // readings, and then put into the expected registry text.
    const auto at = reg.plugins["demo"].installed_at;
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(read_file(registry()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"plugins\": {\n"
              "    \"demo\": {\n"
              "      \"version\": \"1.0.0\",\n"
              "      \"installedAt\": " +
                  std::to_string(at) +
                  ",\n"
                  "      \"enabled\": true,\n"
                  "      \"agentAccess\": \"all\",\n"
                  "      \"agentNames\": []\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    // No temporary file may remain beside the registry once the install is done.
    EXPECT_FALSE(fs::exists(registry().string() + ".tmp"));
    // The count also shows that plugin.json is not copied under its own name: its content lives on
    // only as the marker.
    EXPECT_EQ(snapshot(skills()).size(), 3u) << "the folder, SKILL.md and the marker";
}

TEST_F(CatalogTest, ReinstallCarriesAccessOverRenewsTheRestAndKeepsExtraFiles) {
    add_package(manifest_json("demo"), "v1");
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    expect_ok(call("set_catalog_plugin_agent_access",
                   {{"id", "demo"}, {"agentAccess", "selected"}, {"agentNames", {"Ann", "Bo"}}}));
    write_file(skills() / "demo" / "notes.txt", "mine");
    auto reg = plugins::load_plugin_registry();
    // These two values differ from what an install writes, so a renewed entry can be told from an
    // untouched one. The time is set to 1 because a reinstall within the same second would
    // otherwise give the same number.
    reg.plugins["demo"].enabled = false;
    reg.plugins["demo"].installed_at = 1;
    ASSERT_TRUE(plugins::save_plugin_registry(reg));

    auto m = manifest_json("demo");
    m["version"] = "2.0.0";
    // Writes over the package in the catalogue, as an update of the program would, while the
    // installed copy stays at v1 until the next call.
    add_package(m, "v2");
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    EXPECT_EQ(read_file(skills() / "demo" / "SKILL.md"), "v2");
    // A reinstall writes its own files into the existing folder and does not clear it first, so a
    // file added by the user survives.
    EXPECT_EQ(read_file(skills() / "demo" / "notes.txt"), "mine");
    EXPECT_NE(read_file(skills() / "demo" / ".dravik-plugin.json").find("\"version\": \"2.0.0\""),
              std::string::npos);
    // Version, enabled and installed_at are renewed, while agent_access and agent_names come from
    // the old entry.
    const auto e = plugins::load_plugin_registry().plugins["demo"];
    EXPECT_EQ(e.version, "2.0.0");
    EXPECT_TRUE(e.enabled);
    EXPECT_GT(e.installed_at, 1u);
    EXPECT_EQ(e.agent_access, "selected");
    EXPECT_EQ(e.agent_names, (std::vector<std::string>{"Ann", "Bo"}));

    // Folder and marker without an entry: a fresh entry.
    ASSERT_TRUE(plugins::save_plugin_registry(plugins::PluginRegistry{}));
    // The marker still proves the folder is the catalogue's, so the install is accepted. With no
    // entry to carry access over from, the defaults apply: all agents and no names.
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    const auto fresh = plugins::load_plugin_registry().plugins["demo"];
    EXPECT_EQ(fresh.agent_access, "all");
    EXPECT_TRUE(fresh.agent_names.empty());
}

TEST_F(CatalogTest, InstallRefusals) {
    add_package(manifest_json("demo"));
    expect_err(call("install_catalog_plugin", {{"id", "ghost"}}),
               "Plugin 'ghost' was not found in the catalog.");
    // A name that exists in the catalogue but is not a folder gets the same answer as one that
    // does not exist.
    write_file(catalog() / "file-only", "x");
    expect_err(call("install_catalog_plugin", {{"id", "file-only"}}),
               "Plugin 'file-only' was not found in the catalog.");
    // The message names the id inside the manifest, "other", and not the folder that was asked
    // for.
    add_package_text("wrong", manifest_json("other").dump());
    expect_err(call("install_catalog_plugin", {{"id", "wrong"}}),
               "Plugin folder and manifest id do not match for other.");
    // A skill of the user's under the id.
    write_file(skills() / "demo" / "SKILL.md", "mine");
    // Taken over the whole home, so the comparison after the refusal would show a write anywhere
    // in it and not just in the skill folder.
    const auto home_before = snapshot(home_.path());
    expect_err(
        call("install_catalog_plugin", {{"id", "demo"}}),
        "A custom skill named 'demo' already exists. Rename it before installing this plugin.");
    EXPECT_EQ(snapshot(home_.path()), home_before);
    // A folder named like the marker is no marker.
    fs::create_directories(skills() / "demo" / ".dravik-plugin.json");
    expect_err(
        call("install_catalog_plugin", {{"id", "demo"}}),
        "A custom skill named 'demo' already exists. Rename it before installing this plugin.");
    // A registry file that does not read neither blocks the install nor is lost.
    fs::remove_all(skills() / "demo");
    // Well-formed JSON, but the entry has only a version, so it does not read as a registry. The
    // old bytes must survive in a copy because the install goes on to write a new registry.
    write_file(registry(), "{\"version\":1,\"plugins\":{\"kept\":{\"version\":\"1\"}}}");
    const std::string old = read_file(registry());
    ::testing::internal::CaptureStderr();
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto copies = corrupt_copies(registry().parent_path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), old);
    EXPECT_EQ(err, "Plugin registry did not read; kept it as " + copies[0] + "\n");
    // Only demo is in the new registry. The entry "kept" is not merged in and lives on in the copy
    // alone.
    EXPECT_EQ(plugins::load_plugin_registry().plugins.size(), 1u);
    // The same with a file that is not JSON at all.
    write_file(registry(), "\xEF\xBB\xBF{}");
    ::testing::internal::CaptureStderr();
    // The folder and marker from the install before are still there, so this one passes as a
    // reinstall and only the registry is at fault.
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    ::testing::internal::GetCapturedStderr();
    // The second copy must get a name of its own: writing over the first would lose the older
    // registry.
    EXPECT_EQ(corrupt_copies(registry().parent_path()).size(), 2u);
}

TEST_F(CatalogTest, RemoveCases) {
    add_package(manifest_json("demo"));
    const std::string catalog_only =
        "Quorvel will only remove plugins installed through the catalog.";
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    const fs::path marker = skills() / "demo" / ".dravik-plugin.json";
    // Kept so that the marker can be put back after the damaged versions below.
    const std::string good_marker = read_file(marker);

    // No marker: nothing goes, the entry stays.
    fs::remove(marker);
    // The registry entry alone does not permit deletion. While the folder exists, the marker
    // inside it decides.
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}), catalog_only);
    EXPECT_TRUE(fs::exists(skills() / "demo" / "SKILL.md"));
    EXPECT_EQ(plugins::load_plugin_registry().plugins.count("demo"), 1u);

    // A single 0xFF byte is not valid UTF-8. A marker that cannot be read as text gets the same
    // answer as a missing one, not the "invalid" message of the next case.
    write_file(marker, std::string("\xff"));
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}), catalog_only);
    // This marker is readable JSON but lacks a required field, so it is reported as invalid.
    auto no_tags = manifest_json("demo");
    no_tags.erase("tags");
    write_file(marker, no_tags.dump());
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}),
               "The plugin ownership marker is invalid; no files were removed.");
    // This one is a complete manifest for another id. A marker must name the very folder it lies
    // in, so one copied from another plugin gives no right to delete.
    write_file(marker, manifest_json("other").dump());
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}),
               "The plugin ownership marker does not match; no files were removed.");
    EXPECT_TRUE(fs::exists(skills() / "demo" / "SKILL.md"));

    // A plugin that has left the catalogue still goes; the registry keeps its
    // other entries and an empty plugins object in the end.
    write_file(marker, good_marker);
    // Removal goes by the installed marker and the registry and does not need the package in the
    // catalogue.
    fs::remove_all(catalog() / "demo");
    auto r = call("remove_catalog_plugin", {{"id", "demo"}});
    expect_ok(r);
    EXPECT_EQ(r.value, Json(nullptr));
    EXPECT_FALSE(fs::exists(skills() / "demo"));
    EXPECT_EQ(read_file(registry()), "{\n  \"version\": 1,\n  \"plugins\": {}\n}\n");
    // Now neither folder nor entry is left, so the request is refused. With an entry but no folder
    // it succeeds, as the next test shows.
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}), catalog_only);
}

TEST_F(CatalogTest, RemoveDropsTheEntryOfAFolderThatIsAlreadyGone) {
    add_package(manifest_json("demo"));
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    fs::remove_all(skills() / "demo");
    // There are no files to protect, so no marker is asked for and removal just clears the entry.
    // Otherwise the plugin would be listed as installed for good.
    expect_ok(call("remove_catalog_plugin", {{"id", "demo"}}));
    EXPECT_TRUE(plugins::load_plugin_registry().plugins.empty());
    auto r = call("list_catalog_plugins");
    EXPECT_EQ(r.value[0]["installed"], false);
}

TEST_F(CatalogTest, AgentAccess) {
    add_package(manifest_json("demo"));
    expect_err(call("set_catalog_plugin_agent_access",
                    {{"id", "demo"}, {"agentAccess", "all"}, {"agentNames", Json::array()}}),
               "Install the plugin before assigning it to agents.");
    // A refused call must not create the registry as a side effect.
    EXPECT_FALSE(fs::exists(registry()));
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    // Folder and marker are not enough without an entry.
    ASSERT_TRUE(plugins::save_plugin_registry(plugins::PluginRegistry{}));
    expect_err(call("set_catalog_plugin_agent_access",
                    {{"id", "demo"}, {"agentAccess", "all"}, {"agentNames", Json::array()}}),
               "Install the plugin before assigning it to agents.");
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    // The value must match exactly: case counts, and a leading space is not trimmed as it is for
    // agent names.
    for (const std::string bad : {"All", "none", "", " all"})
        expect_err(call("set_catalog_plugin_agent_access",
                        {{"id", "demo"}, {"agentAccess", bad}, {"agentNames", Json::array()}}),
                   "Agent access must be 'all' or 'selected'.");
    // Remembered to show that changing access leaves the install time alone.
    const auto installed_at = plugins::load_plugin_registry().plugins["demo"].installed_at;
    expect_ok(call("set_catalog_plugin_agent_access",
                   {{"id", "demo"},
                    {"agentAccess", "selected"},
                    {"agentNames", {"  Ann\t", "", "Ann", "\u00a0\u2003", "Bo Lee"}}}));
    auto e = plugins::load_plugin_registry().plugins["demo"];
    EXPECT_EQ(e.agent_access, "selected");
    // Five names go in and three come out. "  Ann\t" is trimmed to "Ann", the empty name and the
    // one made of Unicode spaces are dropped, the second "Ann" stays because duplicates are not
    // merged, and the space inside "Bo Lee" is kept.
    EXPECT_EQ(e.agent_names, (std::vector<std::string>{"Ann", "Ann", "Bo Lee"}));
    EXPECT_EQ(e.installed_at, installed_at);
    EXPECT_TRUE(e.enabled);
    // The names stay with "all" as well.
    expect_ok(call("set_catalog_plugin_agent_access",
                   {{"id", "demo"}, {"agentAccess", "all"}, {"agentNames", {"Cy"}}}));
    e = plugins::load_plugin_registry().plugins["demo"];
    EXPECT_EQ(e.agent_access, "all");
    // The new list replaces the old one and is not added to it.
    EXPECT_EQ(e.agent_names, std::vector<std::string>{"Cy"});
    // Arguments of the wrong type never reach the command.
    auto wrong = call("set_catalog_plugin_agent_access",
                      {{"id", "demo"}, {"agentAccess", "all"}, {"agentNames", "Cy"}});
    // agentNames is a plain string here where an array is expected.
    EXPECT_FALSE(wrong.ok);
}

TEST_F(CatalogTest, RefusedIdsAndLinksLeaveTheHomeUnchanged) {
    add_package(manifest_json("demo"));
    // Created before the snapshot, so the folder itself cannot show up as a change later.
    fs::create_directories(skills());
    // A folder outside the skills folder that looks like an installed plugin.
    const fs::path outside = home_.path() / "outside";
    // The outside folder has a skill and a valid marker for demo. If a link to it were followed it
    // would pass as an installed plugin, so the refusals below can only come from noticing the
    // link.
    write_file(outside / "SKILL.md", "outside");
    write_file(outside / ".dravik-plugin.json", manifest_json("demo").dump());
    write_file(outside / "notes.txt", "keep");
    write_file(home_.path() / "secret.json", manifest_json("demo").dump());
    const auto before = snapshot(home_.path());
    // Upper case, dot names, separators, an empty id, a non-ASCII letter and a trailing newline
    // are each refused. The id becomes a folder name, so it has to be checked before any path is
    // built from it.
    for (const std::string id :
         {"Demo", "..", ".", "a/b", "../outside", "", "caf\u00e9", "demo\n"}) {
        SCOPED_TRACE(id);
        expect_err(call("install_catalog_plugin", {{"id", id}}), "Invalid plugin id.");
        expect_err(call("remove_catalog_plugin", {{"id", id}}), "Invalid plugin id.");
        expect_err(call("set_catalog_plugin_agent_access",
                        {{"id", id}, {"agentAccess", "all"}, {"agentNames", Json::array()}}),
                   "Invalid plugin id.");
        // Compared inside the loop, so a change is pinned to the id named by the trace.
        EXPECT_EQ(snapshot(home_.path()), before);
    }
    const std::string custom =
        "A custom skill named 'demo' already exists. Rename it before installing this plugin.";
    const std::string catalog_only =
        "Quorvel will only remove plugins installed through the catalog.";
    // The skill folder a link to the outside folder.
    fs::create_directory_symlink(outside, skills() / "demo");
    // The link itself changed the home, so a new baseline is needed. Followed, it would let an
    // install write into the outside folder and a removal delete from it.
    const auto with_link = snapshot(home_.path());
    expect_err(call("install_catalog_plugin", {{"id", "demo"}}), custom);
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}), catalog_only);
    EXPECT_EQ(snapshot(home_.path()), with_link);
    // A real folder whose marker is a link to a file outside.
    fs::remove(skills() / "demo");
    // fs::remove took away the link and not its target, so a real folder can now stand under the
    // same name.
    fs::create_directories(skills() / "demo");
    // The target is a complete manifest for demo, so only the fact that the marker is a link can
    // turn it down.
    fs::create_symlink(home_.path() / "secret.json", skills() / "demo" / ".dravik-plugin.json");
    const auto marker_link = snapshot(home_.path());
    expect_err(call("install_catalog_plugin", {{"id", "demo"}}), custom);
    expect_err(call("remove_catalog_plugin", {{"id", "demo"}}), catalog_only);
    EXPECT_EQ(snapshot(home_.path()), marker_link);
}

TEST_F(CatalogTest, ALinkAtTheInstalledSkillFileIsReplacedNotWrittenThrough) {
    add_package(manifest_json("demo"), "new skill");
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    const fs::path victim = home_.path() / "victim.md";
    write_file(victim, "keep");
    fs::remove(skills() / "demo" / "SKILL.md");
    // The marker is still a regular file, so the next install is accepted as a reinstall and gets
    // as far as writing SKILL.md. Opening that path for writing in the ordinary way would
    // overwrite the victim.
    fs::create_symlink(victim, skills() / "demo" / "SKILL.md");
    expect_ok(call("install_catalog_plugin", {{"id", "demo"}}));
    EXPECT_EQ(read_file(victim), "keep");
    // is_symlink looks at the path itself, so this shows that the link is gone and a regular file
    // has taken its place.
    EXPECT_FALSE(fs::is_symlink(skills() / "demo" / "SKILL.md"));
    EXPECT_EQ(read_file(skills() / "demo" / "SKILL.md"), "new skill");
}

TEST_F(CatalogTest, TheShippedCatalogueListsAndInstalls) {
    // The catalogue is looked up from the working folder, so this makes the commands read the one
    // in the source tree.
    fs::current_path((std::string(QV_SOURCE_DIR) + "/resources"));
    auto r = call("list_catalog_plugins");
    expect_ok(r);
    ASSERT_FALSE(r.value.empty());
    // The list was fetched once before the loop, so installing and removing along the way does not
    // affect the walk.
    for (const auto& p : r.value) {
        // Each shipped package has to allow the platform the tests run on, or its install below
        // would be refused.
        EXPECT_EQ(p["compatible"], true) << p["id"];
        const std::string id = p["id"];
        expect_ok(call("install_catalog_plugin", {{"id", id}}));
        EXPECT_EQ(
            read_file(skills() / id / "SKILL.md"),
            read_file(fs::path((std::string(QV_SOURCE_DIR) + "/resources/plugins-catalog")) / id / "SKILL.md"));
        // Takes each plugin through the full cycle, which also checks that the marker written from
        // a shipped manifest is accepted on removal.
        expect_ok(call("remove_catalog_plugin", {{"id", id}}));
    }
    // The build put the same catalogue beside the executable.
    EXPECT_TRUE(fs::is_regular_file(fs::path(QV_EXECUTABLE).parent_path() / "plugins-catalog" /
                                    "meeting-notes" / "plugin.json"));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

TEST_F(CatalogTest, AnInstalledPluginIsListedAsASkillByTheRealBundle) {
    // The tree runs the program from its own folder: the catalogue goes there.
    BackendTree tree(real_bundle_dir());
    const fs::path here = fs::current_path() / "plugins-catalog" / "demo";
    write_file(here / "plugin.json", manifest_json("demo").dump());
    write_file(here / "SKILL.md", "---\ndescription: Demo plugin skill\n---\nDo the demo.\n");
    // Both commands go in one call and are answered in order, so list_skills runs after the
    // install and must see its result.
    auto out =
        invoke_all({{"install_catalog_plugin", {{"id", "demo"}}}, {"list_skills", Json::object()}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Json({{"ok", nullptr}}));
    // If the reply has no "ok", this falls back to null, whose size is 0, and the assertion prints
    // the whole reply.
    const Json list = out[1].value("ok", Json());
    ASSERT_EQ(list.size(), 1u) << out[1].dump();
    // The front matter gives no name, so the skill goes by the plugin's id, which is also its
    // folder name.
    EXPECT_EQ(list[0]["name"], "demo");
    // Marks the skill as coming from the catalogue and not written by the user.
    EXPECT_EQ(list[0]["source"], "plugin");
    // This text stands in the front matter of SKILL.md, so the description is read from the skill
    // file and not from the manifest.
    EXPECT_EQ(list[0]["description"], "Demo plugin skill");
}

}  // namespace
}  // namespace qv::testing
