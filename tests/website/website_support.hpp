#pragma once
// The website studio through the real command table, with a fixture
// templates folder found through the working folder and a fresh HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"

namespace qv::website::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_file(const fs::path& path, std::string_view data);
std::string read_file(const fs::path& path);

// Every entry under `dir`: relative name to its bytes (folders as "<dir>")
// and permission bits.
std::map<std::string, std::string> snapshot(const fs::path& dir);

class WebsiteTest : public ::testing::Test {
  protected:
    WebsiteTest();
    ~WebsiteTest() override;

    // The answer of a command that must succeed.
    Json value_of(const std::string& name, const Json& args = Json::object());
    // The sentence of a command that must fail.
    std::string error_of(const std::string& name, const Json& args = Json::object());
    // website_build with the fixture template `site`.
    Json build(const fs::path& out, const Json& tokens = Json::object());
    std::string build_error(const fs::path& out, const Json& tokens = Json::object(),
                            const std::string& template_id = "site");

    fs::path root_;       // the working folder of the test
    fs::path templates_;  // root_/resources/website-templates
    fs::path site_;       // the fixture template
    fs::path saved_cwd_;
    qv::testing::TempHome home_;
};

}  // namespace qv::website::test
