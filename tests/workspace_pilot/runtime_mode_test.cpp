// The page's `runtime_mode_status` through the real router; the readings it
// rests on are tested with settings/runtime_mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tools/support/test_env.hpp"

namespace qv::workspace_pilot {
namespace {
namespace fs = std::filesystem;

// Runs the program once per case in a fresh temporary home and compares the exit code and the
// complete output with the expected JSON line, so key order and the closing newline count as well.
TEST(RuntimeMode, StatusCommandThroughTheRouter) {
    struct Case {
        std::optional<std::string> text;
        std::string out;
    } cases[] = {
        {std::nullopt,
         R"({"ok":{"accountScoped":false,"businessTaskTransferVersion":1,"clientOnly":false,"localWorkersAllowed":true}})"},
        {R"({"version":1,"mode":"client-only"})",
         R"({"ok":{"accountScoped":false,"businessTaskTransferVersion":0,"clientOnly":false,"localWorkersAllowed":false}})"},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        fs::create_directories(home.data_dir());
        // The first case has no text and so covers a home without the mode file. The data
        // directory exists in both cases; only the file differs.
        if (c.text) testing::write_file(home.data_dir() / "runtime-mode.json", *c.text);
        auto r = testing::run_program({QV_INVOKE, "runtime_mode_status", "{}"},
                                      {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out + "\n");
    }
}

}  // namespace
}  // namespace qv::workspace_pilot
