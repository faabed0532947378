// The MCP server list kept in config.json, and the backend's MCP and memory
// reports, which reach the page as whole documents.
#include <string>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "backend/runner.hpp"
#include "settings/store.hpp"
#include "skills/skills.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::skills {
using namespace router;

namespace {

Result<void> save_mcp_servers(const Json& servers) {
    QV_TRY_ASSIGN(auto path, settings::config_path());
    settings::SettingsFileLock lock(path);
    QV_TRY_ASSIGN(Json doc, settings::load_config_object_for_update("mcpServers"));
    doc["mcpServers"] = servers;
    std::string text = json::write_pretty(doc);
    // The data directory is not created here: without it the writer fails.
    if (auto w = settings::write_config_safely(path, text); !w)
        return err("Failed to write config: " + w.error());
    return {};
}

// One backend report: the whole reply document, whatever it says. It waits
// for a backend run, so it runs off the window's loop in its family's queue.
void add_report(CommandTable& t, const char* command, std::string operation, Dispatch queue) {
    t.add(
        command, Kind::Sync,
        [operation](Invocation&) -> Result<Json> {
            QV_TRY_ASSIGN(std::string reply, backend::run_node_api({operation}));
            auto doc = json::parse_json(reply);
            if (!doc) return err("Failed to parse " + operation + " response: " + doc.error());
            return std::move(doc).value();
        },
        std::move(queue));
}

}  // namespace

void register_mcp_commands(CommandTable& t) {
    t.add("get_mcp_servers", Kind::Sync, [](Invocation&) { return settings::read_mcp_servers(); });
    t.add("save_mcp_servers", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto servers, inv.arg<Json>("servers"));
        QV_TRY(save_mcp_servers(servers));
        return Json("MCP servers saved");
    });
    // In order with the reload, which reads what was saved.
    t.set_dispatch({"get_mcp_servers", "save_mcp_servers"}, queues::mcp_servers());
    add_report(t, "reload_mcp", "mcp-reload", queues::mcp_servers());
    add_report(t, "get_mcp_status", "mcp-status", queues::mcp_servers());
    add_report(t, "get_memory_health", "memory-health", queues::memory_engine());
    add_report(t, "refresh_memory_health", "memory-health-refresh", queues::memory_engine());
}

}  // namespace qv::skills
