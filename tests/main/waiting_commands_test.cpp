// Synchronous commands that wait on the backend run off the window's loop:
// the router returns at once, the loop goes on answering other commands, and
// the waiting command still answers its usual value, in call order with its
// queue. A one-shot run past its time-out answers a sentence naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "backend/tracked_children.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::CommandReply;

class WaitingCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::fake_reply_dir();
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
    }

    void reply_with(const std::string& text) {
        testing::write_file(testing::fake_reply_dir() / "reply.txt", text);
    }

    std::vector<Json> requests() {
        std::vector<Json> out;
        std::ifstream in(testing::fake_reply_dir() / "log.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    // Routes the call on this thread, standing in for the window's loop.
    std::future<CommandReply> start(const std::string& name, Json args) {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        router::CommandCall c;
        c.name = name;
        c.args = std::move(args);
        c.reply = [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); };
        EXPECT_TRUE(router::route_command(router::command_table(), nullptr, std::move(c))) << name;
        return promise->get_future();
    }

    testing::TempHome home_;
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_reply_backend.js")};
};

TEST_F(WaitingCommands, TheLoopAnswersWhileABackendRunIsInFlight) {
    const Json teams = {{"teams", Json::array()}};
    reply_with("@sleep:2000 " + Json({{"success", true}, {"data", teams}}).dump());

    const auto routed = Clock::now();
    auto add = start("team_store_add", {{"connectionJson", R"({"teamId":"t1"})"}});
    auto change = start("team_store_switch", {{"teamId", "t1"}});
    EXPECT_LT(Clock::now() - routed, 1s) << "routing waited for the backend";

    auto pin = start("has_pin", Json::object());
    ASSERT_EQ(pin.wait_for(1s), std::future_status::ready) << "has_pin waited for the run";
    auto pin_reply = pin.get();
    EXPECT_TRUE(pin_reply.ok);
    EXPECT_EQ(pin_reply.value, false);
    EXPECT_EQ(add.wait_for(0s), std::future_status::timeout) << "the run was over already";

    // Each answers what it always did; the switch ran only after the add.
    ASSERT_EQ(add.wait_for(30s), std::future_status::ready);
    auto added = add.get();
    EXPECT_TRUE(added.ok) << added.value;
    EXPECT_EQ(added.value, teams);
    ASSERT_EQ(change.wait_for(30s), std::future_status::ready);
    auto changed = change.get();
    EXPECT_TRUE(changed.ok) << changed.value;
    EXPECT_EQ(changed.value, teams);
    EXPECT_GE(Clock::now() - routed, 4s) << "the two runs of one queue overlapped";
    auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["args"][0], "team-store-add");
    EXPECT_EQ(got[1]["args"][0], "team-store-switch");
}

TEST_F(WaitingCommands, ARunPastItsTimeOutIsEndedAndNamed) {
    testing::ScopedEnv env({{"DRAVIK_ONESHOT_TIMEOUT_SECONDS", "2"}});
    reply_with("@hang");
    auto removed = start("team_store_remove", {{"teamId", "t1"}});
    ASSERT_EQ(removed.wait_for(30s), std::future_status::ready);
    auto r = removed.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value,
              "The backend operation team-store-remove did not finish within 2 seconds and was "
              "stopped");
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(testing::process_alive(got[0]["pid"].get<std::uint32_t>()));
    EXPECT_TRUE(testing::tracked_besides_spare().empty());
}

// The commands that wait on a backend run, a process or the network never
// run on the loop.
TEST(WaitingCommandsTable, NoneOfThemRunsOnTheLoop) {
    const auto& table = router::command_table();
    for (const char* name :
         {"team_store_add", "team_store_switch", "team_store_remove", "audit_clear",
          "bridge_regenerate_token", "bridge_broadcast_alert", "list_projects", "create_topic",
          "append_chat_message", "send_message", "get_history", "list_skills", "skill_rag_query",
          "reload_mcp", "get_memory_health", "read_log_file", "heartbeat_trigger", "preview_voice",
          "delete_ollama_model", "tunnel_start", "tunnel_download", "fetch_changelog",
          "git_get_changelog", "publish_mobile_update", "interrupt_agent", "get_config",
          "save_provider_key", "fs_search", "fs_read_text_file", "get_system_metrics"}) {
        const auto* spec = table.find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_NE(spec->dispatch.where, router::Dispatch::Where::InPlace) << name;
    }
    EXPECT_EQ(table.find("has_pin")->dispatch.where, router::Dispatch::Where::InPlace);
}

}  // namespace
}  // namespace qv
