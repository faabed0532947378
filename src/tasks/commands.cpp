// The page's household lists (groceries, household items, essentials, the
// health log and the exercise reminder) and its business and personal tasks.
// The bundle keeps every record; each command forwards one operation. An
// empty business id is passed on as it is: the bundle files such tasks under
// no business.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "backend/envelope.hpp"
#include "backend/forward.hpp"
#include "settings/runtime_mode.hpp"

namespace qv::tasks {
namespace {

using backend::ForwardRow;
using backend::opt_text;
using backend::Route;
using backend::Shape;
using backend::staged;
using backend::text;
using backend::value;

const std::vector<ForwardRow>& rows() {
    static const std::vector<ForwardRow> kRows = {
        // Household lists.
        {"home_essentials_list", "home-essentials-list", {}},
        {"home_grocery_list", "home-grocery-list", {}},
        {"home_grocery_create", "home-grocery-create", {value("data")}},
        {"home_grocery_update", "home-grocery-update", {text("id"), value("data")}},
        {"home_grocery_delete", "home-grocery-delete", {text("id")}, Route::Ack, Shape::Null},
        {"home_household_list", "home-household-list", {}},
        {"home_household_upsert", "home-household-upsert", {value("data")}},
        {"home_household_delete", "home-household-delete", {text("id")}, Route::Ack, Shape::Null},
        {"home_health_upsert", "home-health-upsert", {value("data")}},
        {"home_health_delete", "home-health-delete", {text("date")}, Route::Ack, Shape::Null},
        {"home_health_exercise_reminder_get", "home-health-exercise-reminder-get", {}},
        {"home_health_exercise_reminder_set", "home-health-exercise-reminder-set", {value("data")}},
        // Business and personal tasks.
        {"tasks_list", "tasks-list", {opt_text("businessId")}},
        {"task_create", "task-create", {value("data"), opt_text("businessId")}},
        {"task_update", "task-update", {text("id"), value("data")}},
        {"task_delete", "task-delete", {text("id")}, Route::Ack, Shape::Null},
        {"personal_tasks_list", "personal-tasks-list", {}},
        {"personal_task_create", "personal-task-create", {value("data")}},
        {"personal_task_update", "personal-task-update", {text("id"), value("data")}},
        {"personal_task_delete", "personal-task-delete", {text("id")}, Route::Ack, Shape::Null},
        // The page builds these inputs itself and they can be long; the
        // backend call leaves the task's worker free.
        {.command = "task_workflow",
         .operation = "task-workflow",
         .args = {staged(value("input"))},
         .blocking_prefix = "Task workflow worker failed: "},
        // Moving a task to another business runs server work, which a remote
        // client must not do.
        {.command = "task_transfer_business",
         .operation = "task-transfer-business",
         .args = {staged(value("input"))},
         .blocking_prefix = "Task transfer worker failed: ",
         .before_run = settings::read_runtime_mode},
    };
    return kRows;
}

constexpr std::uint32_t kDefaultHealthDays = 14;
constexpr std::uint32_t kMaxHealthDays = 365;

// The backend always gets 1 to 365 entries to list.
std::uint32_t health_limit(std::optional<std::uint32_t> limit) {
    if (!limit) return kDefaultHealthDays;
    if (*limit == 0) return 1;
    return *limit > kMaxHealthDays ? kMaxHealthDays : *limit;
}

}  // namespace

void register_commands(router::CommandTable& t) {
    backend::register_rows(t, rows());
    t.add("home_health_list", router::Kind::Async,
          [](router::Invocation& inv) -> Result<nlohmann::json> {
              QV_TRY_ASSIGN(auto limit, inv.opt<std::uint32_t>("limit"));
              return backend::parse_api_response(
                  {"home-health-list", std::to_string(health_limit(limit))});
          });
}

}  // namespace qv::tasks
