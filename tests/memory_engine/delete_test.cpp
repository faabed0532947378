// Deleting a model through the engine's command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/memory_support.hpp"

namespace qv::testing {
namespace {

using nlohmann::json;

class ModelDeletion : public MemoryEngineTest {};

TEST_F(ModelDeletion, RunsRmWithTheIdAsOneArgumentAndReadsItsExit) {
    put_fake_on_path();
    struct Case {
        std::string id;
        std::optional<std::string> exit_code, stderr_text;
        bool ok;
        std::string answer;
    };
    // Exit code 0 answers "deleted". Otherwise the error output follows a fixed prefix unchanged,
    // final newline included, and empty output leaves the prefix alone. The byte ff is not valid
    // UTF-8 and comes back as the replacement character, ef bf bd.
    const Case cases[] = {
        {"qwen2.5:7b", std::nullopt, std::nullopt, true, "deleted"},
        {"odd name; rm -rf $HOME", std::nullopt, std::nullopt, true, "deleted"},
        {"missing", "1", "Error: model 'missing' not found\n", false,
         "Failed to delete model: Error: model 'missing' not found\n"},
        {"quiet", "2", "", false, "Failed to delete model: "},
        {"bytes", "1", "bad \xff byte", false, "Failed to delete model: bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        // The environment outlasts one round of the loop, so both variables are set or cleared for
        // each case. Otherwise an exit code from one case would decide the next.
        if (c.exit_code)
            env_.set("FAKE_OLLAMA_RM_EXIT", *c.exit_code);
        else
            env_.unset("FAKE_OLLAMA_RM_EXIT");
        if (c.stderr_text)
            env_.set("FAKE_OLLAMA_RM_STDERR", *c.stderr_text);
        else
            env_.unset("FAKE_OLLAMA_RM_STDERR");
        auto r = call("delete_ollama_model", {{"modelId", c.id}});
        EXPECT_EQ(r.ok, c.ok) << c.id;
        EXPECT_EQ(r.value, json(c.answer)) << c.id;
    }
    const auto lines = record_lines();
    ASSERT_EQ(lines.size(), 5u);
    // The id arrives whole, with (2) matching two arguments, rm and the id. A shell would have
    // split it at the semicolon and expanded $HOME.
    EXPECT_EQ(lines[1], "rm odd name; rm -rf $HOME (2)");
}

TEST_F(ModelDeletion, AnIdThatLooksLikeAnOptionNeverReachesTheTool) {
    // The fake is within reach, so an empty record shows that the id was refused before a launch,
    // not that no program was found.
    put_fake_on_path();
    for (const char* id : {"-rf", "--help", "-"}) {
        EXPECT_EQ(call_error("delete_ollama_model", {{"modelId", id}}),
                  "Failed to delete model: a model id cannot begin with \"-\".")
            << id;
    }
    EXPECT_TRUE(record_lines().empty());
}

TEST_F(ModelDeletion, WithoutAnyEngineTheBareNameIsTriedAndItsFailureShown) {
    // PATH leads to no engine here. The expected text takes the system's own wording for a missing
    // file instead of spelling it out.
    env_.set("PATH", (work_ / "empty-bin").string());
    EXPECT_EQ(call_error("delete_ollama_model", {{"modelId", "qwen2.5"}}),
              "Failed to run ollama rm: " +
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace qv::testing
