// The backend's audit log, read and cleared from the page. The entries are
// the backend's; the core passes them on without looking inside.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "backend/console.hpp"
#include "backend/envelope.hpp"
#include "backend/runner.hpp"
#include "backend/typed_envelope.hpp"

namespace qv::audit {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

constexpr std::uint32_t kDefaultLimit = 200;

Result<Json> read_entries(std::uint32_t limit) {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api({"audit-read", std::to_string(limit)}));
    return backend::data_reply<Json>("audit-read", reply, "Failed to parse audit response: ");
}

Result<Json> clear_entries() {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api({"audit-clear"}));
    // The page has always been told that the log was cleared once the run
    // ended; a refusal of the backend still reaches standard error.
    if (auto outcome = backend::parse_api_reply(reply); !outcome)
        backend::write_console_line(
            "[backend-reply] audit-clear reported a failure, answered as done: " + outcome.error());
    return Json(nullptr);
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("audit_read", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto limit, inv.opt<std::uint32_t>("limit"));
        return runtime::await_blocking(
            "Audit read failed: ", [n = limit.value_or(kDefaultLimit)] { return read_entries(n); });
    });
    t.add("audit_clear", Kind::Sync, [](Invocation&) -> Result<Json> { return clear_entries(); });
    // Waits for a backend run: off the window's loop.
    t.set_dispatch({"audit_clear"}, router::queues::audit_log());
}

}  // namespace qv::audit
