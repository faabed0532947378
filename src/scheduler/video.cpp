/*
 * Registers the page commands for product lifecycle events, avatar, voice and key tests,
 * monetization goals and video research. All but one are plain rows in a table that
 * `register_rows` turns into commands: a row pairs the page's command name with a backend
 * operation, its arguments and the way its reply is read. Video research has a row of its own and
 * a hand-written handler, because its action is checked against a fixed list between reading the
 * arguments and forwarding the call. Both tables are built on first use and live until the program
 * ends.
 */
#include "scheduler/video.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "backend/forward.hpp"

namespace qv::scheduler {
namespace {

using backend::ForwardRow;
using backend::opt_text;
using backend::Route;
using backend::Shape;
using backend::staged;
using backend::text;

// The size is written out by hand. More names than 21 do not compile, but a size left too large
// after a removal fills the rest with empty views, and the empty action would then pass the check.
// Change the number together with the list.
constexpr std::array<std::string_view, 21> kResearchActions = {
    "add",
    "list",
    "dismiss",
    "emulate",
    "research",
    "open-draft",
    "list-drafts",
    "save-script",
    "revise-plan",
    "run-session",
    "scan-status",
    "start-session",
    "list-sessions",
    "archive-draft",
    "restore-draft",
    "review-script",
    "approve-script",
    "list-presenters",
    "retry-preparation",
    "run-adaptation-drafts",
    "set-draft-spokesperson",
};

// Holds the commands that need no check before they are forwarded. The routes differ: the three
// lifecycle rows use the reader route, the others the direct one. Among the goal rows only
// `goalJson` is staged, and only the delete asks for the `TrueOnly` reply shape.
const std::vector<ForwardRow>& video_rows() {
    // A function-local static is built once, even when two threads make the first call together,
    // so the returned reference stays valid for later callers.
    static const std::vector<ForwardRow> kRows = {
        // Lifecycle rows go as they are, whatever their size.
        {.command = "product_lifecycle_event_record",
         .operation = "product-lifecycle-event-record",
         .args = {text("rowJson")},
         .route = Route::Reader},
        {.command = "product_lifecycle_events_list",
         .operation = "product-lifecycle-events-list",
         .args = {opt_text("filterJson", "{}")},
         .route = Route::Reader},
        {.command = "product_lifecycle_event_sync_status",
         .operation = "product-lifecycle-event-sync-status",
         .args = {text("rowJson")},
         .route = Route::Reader},
        // The video services read no arguments.
        {.command = "heygen_list_avatars",
         .operation = "heygen-list-avatars",
         .args = {},
         .route = Route::Direct},
        {.command = "heygen_list_voices",
         .operation = "heygen-list-voices",
         .args = {},
         .route = Route::Direct},
        {.command = "heygen_test", .operation = "heygen-test", .args = {}, .route = Route::Direct},
        {.command = "runway_test", .operation = "runway-test", .args = {}, .route = Route::Direct},
        // Monetization goals.
        {.command = "monetization_goals_list",
         .operation = "monetization-goals-list",
         .args = {opt_text("businessId")},
         .route = Route::Direct},
        {.command = "monetization_goal_save",
         .operation = "monetization-goal-save",
         .args = {staged(text("goalJson"))},
         .route = Route::Direct},
        {.command = "monetization_goal_delete",
         .operation = "monetization-goal-delete",
         .args = {text("id")},
         .route = Route::Direct,
         .shape = Shape::TrueOnly},
        {.command = "monetization_goal_create_x",
         .operation = "monetization-goal-create-x",
         .args = {text("businessId"), opt_text("accountHandle")},
         .route = Route::Direct},
    };
    return kRows;
}

// Its reply is read by its own words: the reader's description alone for an
// unreadable reply, "Video research failed" for a failure without a text.
const ForwardRow& research_row() {
    // Kept out of `video_rows()` on purpose: `register_rows` would add the command without the
    // action check. The handler uses this one row both to read the arguments and to run the
    // operation, so what is checked and what is sent follow the same description.
    static const ForwardRow kRow = {.command = "video_research",
                                    .operation = "video-research",
                                    .args = {text("operation"), staged(text("payloadJson"))},
                                    .route = Route::Direct,
                                    .unknown = "Video research failed",
                                    .parse_prefix = ""};
    return kRow;
}

}  // namespace

// A linear search for an exact match, so case, spaces and shortened names count: "list-drafts" is
// found, while "List-drafts" and "list-draft" are not.
bool is_video_research_action(std::string_view action) {
    return std::find(kResearchActions.begin(), kResearchActions.end(), action) !=
           kResearchActions.end();
}

void register_video_commands(router::CommandTable& t) {
    backend::register_rows(t, video_rows());
    t.add("video_research", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              // The arguments are read first; only then is the action checked,
              // and nothing is staged or run for an unknown one.
              QV_TRY_ASSIGN(auto vector, backend::forward_vector(research_row(), inv));
              // Index 1 holds the action because `operation` is the first argument of the row;
              // with the arguments reordered, the payload would be checked in its place. The
              // vector serves only this check, as `run_forward` is given the row and the
              // invocation again.
              if (!is_video_research_action(vector[1])) return err("Unknown video research action");
              return backend::run_forward(research_row(), inv);
          });
}

}  // namespace qv::scheduler
