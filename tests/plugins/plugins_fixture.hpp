/*
 * Builds manifests as JSON, lays them out as package folders and sends commands through a table
 * that each test owns. CatalogTest fills that table and then makes a fresh folder the working
 * directory of the process, so the catalogue is found below it, while skills and the registry lie
 * under the data folder of a temporary home. A test adds packages, runs a command with call() and
 * judges the reply with expect_ok or expect_err. The working directory is shared by the whole
 * process, so the fixture puts the old one back before it deletes its own.
 */
#pragma once
// Shared pieces of the plugin suites: manifests as text, fixture catalogues in
// a temporary working folder, a private home, and the catalogue commands run
// through the router.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::plugins {
void register_commands(router::CommandTable&);
}

namespace qv::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A manifest that reads, as an ordered object; tests change members.
inline nlohmann::ordered_json manifest_json(const std::string& id,
                                            const std::string& name = "Plugin") {
    // The order of the members matters, because ordered_json writes them as inserted.
    // connectionFields and platforms are left out, so a reader must supply their defaults. The
    // explicit array() calls settle the type, which nlohmann otherwise guesses for a braced list.
    return {{"schemaVersion", 1},
            {"id", id},
            {"name", name},
            {"description", "Does " + id},
            {"version", "1.0.0"},
            {"category", "Tools"},
            {"icon", "star"},
            {"publisher", "Us"},
            {"verified", true},
            {"featured", false},
            {"permissions", nlohmann::ordered_json::array({"files"})},
            {"credentials", nlohmann::ordered_json::array()},
            {"tags", nlohmann::ordered_json::array({"t"})}};
}

// Every file below `root` with its bytes, links as "-> target".
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status looks at the link itself, so a root that is a dangling link still counts as
    // present. A missing root gives an empty map.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory() follows them and would list a link to a
        // folder as a folder.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = read_file(it->path());
    }
    return out;
}

class CatalogTest : public ::testing::Test {
  protected:
    CatalogTest() {
        plugins::register_commands(table_);
        work_ = make_temp_dir("qv-plugins-work-");
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
    }
    ~CatalogTest() override {
        // Must come before the removal, or the process would be left standing in a deleted folder.
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    fs::path catalog() const { return work_ / "plugins-catalog"; }
    fs::path skills() const { return home_.data_dir() / "skills"; }
    fs::path registry() const { return home_.data_dir() / "plugins" / "registry.json"; }

    // A package folder `folder` with the manifest (any JSON text) and a skill.
    void add_package_text(const std::string& folder, const std::string& manifest_text,
                          const std::string& skill = "# skill\n") {
        write_file(catalog() / folder / "plugin.json", manifest_text);
        write_file(catalog() / folder / "SKILL.md", skill);
    }
    void add_package(const nlohmann::ordered_json& manifest,
                     const std::string& skill = "# skill\n") {
        // The folder takes its name from the manifest, which must therefore hold a string id;
        // add_package_text allows a folder and id that differ.
        add_package_text(manifest["id"].get<std::string>(), manifest.dump(2), skill);
    }

    CommandReply call(const std::string& name, Json args = Json::object()) {
        bool routed = false;
        auto r = call_command(table_, name, std::move(args), &routed);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(routed) << name;
        return r;
    }
    void expect_ok(const CommandReply& r) { EXPECT_TRUE(r.ok) << r.value.dump(); }
    void expect_err(const CommandReply& r, const std::string& text) {
        EXPECT_FALSE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, Json(text));
    }

    router::CommandTable table_;
    TempHome home_;
    fs::path work_;
    fs::path old_cwd_;
};

}  // namespace qv::testing
