#pragma once
// Commands run through the router against tests/tools/fake_reply_backend.js:
// the test sets the reply text, the fake records every request it got. The
// two files stay the same for the whole test program, because a lane worker
// started by one test keeps serving the next.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/router.hpp"
#include "app/runtime.hpp"
#include "backend/backend_fixtures.hpp"
#include "platform/env.hpp"
#include "tools/support/command_call.hpp"

namespace qv::testing {

using Answer = CommandReply;

struct FakeRequest {
    std::string mode;  // "oneshot" or "lane"
    nlohmann::json args;
    nlohmann::json resolved;  // staged arguments as {"text": ...}
    std::uint32_t pid = 0;    // the fake's process
    nlohmann::json line;      // the whole log line (execArgv, keys)
};

// Joins the task pools once every test has run, so what their threads hold
// (libraries' thread-local state included) is gone before the leak check.
class TaskPoolStopper : public ::testing::Environment {
  public:
    void TearDown() override { runtime::shutdown(); }
};
inline ::testing::Environment* const kTaskPoolStopper =
    ::testing::AddGlobalTestEnvironment(new TaskPoolStopper);

inline const std::filesystem::path& fake_reply_dir() {
    static const std::filesystem::path dir = [] {
        auto d = make_temp_dir("qv-fake-reply-");
        platform::set_env("FAKE_REPLY_FILE", (d / "reply.txt").string());
        platform::set_env("FAKE_LOG_FILE", (d / "log.jsonl").string());
        write_file(d / "reply.txt", R"({"success":true,"data":null})");
        return d;
    }();
    return dir;
}

class FakeReplyTest : public ::testing::Test {
  protected:
    using Json = nlohmann::json;
    using Answer = ::qv::testing::Answer;

    // `reg`: the module's register_commands.
    explicit FakeReplyTest(void (*reg)(router::CommandTable&)) { reg(table_); }

    void SetUp() override {
        fake_reply_dir();
        std::filesystem::remove(fake_reply_dir() / "log.jsonl");
    }

    void reply_with(const std::string& text) { write_file(fake_reply_dir() / "reply.txt", text); }
    void clear_log() { std::filesystem::remove(fake_reply_dir() / "log.jsonl"); }

    // command, arguments, the vector it must send, "lane" or "oneshot"
    using SendCase = std::tuple<std::string, Json, Json, std::string>;
    // Runs each case alone and checks it sent exactly its vector on its way,
    // answering `value` when one is given. Gives the commands covered.
    std::set<std::string> expect_each_sends(const std::vector<SendCase>& cases,
                                            const std::optional<Json>& value = std::nullopt) {
        std::set<std::string> seen;
        for (const auto& [command, args, sent, mode] : cases) {
            clear_log();
            Answer a = call(command, args);
            EXPECT_TRUE(a.ok) << command << " " << args << " -> " << a.value;
            if (value) {
                EXPECT_EQ(a.value, *value) << command;
            }
            auto got = requests();
            EXPECT_EQ(got.size(), 1u) << command;
            if (got.size() != 1) continue;
            EXPECT_EQ(got[0].args, sent) << command << " " << args;
            EXPECT_EQ(got[0].mode, mode) << command;
            seen.insert(command);
        }
        return seen;
    }

    std::vector<FakeRequest> requests() {
        std::vector<FakeRequest> out;
        std::ifstream in(fake_reply_dir() / "log.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = Json::parse(line);
            out.push_back({j["mode"], j["args"], j["resolved"], j.value("pid", std::uint32_t{0}), j});
        }
        return out;
    }

    Answer call(const std::string& name, Json args = Json::object()) {
        bool routed = false;
        Answer a = call_command(table_, name, std::move(args), &routed);
        EXPECT_TRUE(routed) << name;
        return a;
    }

    router::CommandTable table_;
    TempHome home_;
    BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_reply_backend.js")};
};

// The router's sentences for a refused argument and a missing one.
inline std::string refusal(const std::string& command, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
inline std::string missing(const std::string& command, const std::string& key) {
    return refusal(command, key, "command " + command + " missing required key " + key);
}

// Runs calls through qv-invoke (the real router and modules) and gives one
// {"ok": ...} or {"err": ...} per call. Long arguments go in a file, as no
// command line takes them.
inline std::vector<nlohmann::json> invoke_all(
    const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
    const auto files = make_temp_dir("qv-invoke-args-");
    std::vector<std::string> argv{QV_INVOKE};
    for (const auto& [name, args] : calls) {
        argv.push_back(name);
        std::string text = args.dump();
        if (text.size() > 64 * 1024) {
            auto file = files / std::to_string(argv.size());
            write_file(file, text);
            text = "@" + file.string();
        }
        argv.push_back(text);
    }
    auto r = run_program(argv);
    std::filesystem::remove_all(files);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
    return out;
}

}  // namespace qv::testing
