#pragma once
// The file commands through the router, on folders each test makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::files {
void register_commands(router::CommandTable& t);

namespace test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Reply = testing::CommandReply;

const router::CommandTable& table();
Reply call(const std::string& name, Json args = Json::object());

// A fresh folder per test, removed afterwards; HOME points at a fresh one too.
class FilesTest : public ::testing::Test {
  protected:
    ~FilesTest() override;
    // `root_` joined with `rel`, as the text the page would send.
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }
    void write(const std::string& rel, const std::string& content = "x") const;
    void mkdir(const std::string& rel) const;
    // Runs a command that must fail and answers its sentence.
    std::string error_of(const std::string& name, const Json& args);
    Json value_of(const std::string& name, const Json& args);

    testing::TempHome home_;
    fs::path root_ = testing::make_temp_dir("qv-files-");
};

// The names of a listing or search answer, in order.
std::vector<std::string> names_of(const Json& entries);

}  // namespace test
}  // namespace qv::files
