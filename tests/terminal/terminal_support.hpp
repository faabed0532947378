#pragma once
// Shared by the terminal suites: the real command table with a headless
// application that records the page events, and /bin/sh as the user's shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "backend/backend_fixtures.hpp"
#include "platform/headless/headless_shell.hpp"
#include "terminal/terminal_state.hpp"

namespace qv::testing {

using Json = nlohmann::json;

class TerminalFixture : public ::testing::Test {
  protected:
    TerminalFixture() {
        app_.manage<terminal::TerminalState>();
        app::set_current(&app_);
    }
    ~TerminalFixture() override { app::set_current(nullptr); }

    // Runs a command body as the router does on the main thread.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        const auto* spec = router::command_table().find(name);
        if (!spec) return err(name + " is not registered");
        EXPECT_EQ(spec->kind, router::Kind::Sync) << name;
        router::Invocation inv(name, args, false, "main", &app_);
        return spec->body(inv);
    }

    terminal::TerminalState& state() { return app_.state<terminal::TerminalState>(); }

    TempHome home_;
    ScopedEnv env_{{"SHELL", "/bin/sh"}};
    platform::HeadlessShell shell_;
    app::App app_{shell_};
};

}  // namespace qv::testing
