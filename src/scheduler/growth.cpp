#include "scheduler/growth.hpp"

#include <vector>

#include "app/command.hpp"
#include "backend/forward.hpp"

namespace qv::scheduler {
namespace {

using backend::ForwardArg;
using backend::ForwardRow;
using backend::opt_bool;
using backend::opt_number;
using backend::opt_text;
using backend::Route;
using backend::Shape;
using backend::staged;
using backend::text;

// A filter the page leaves out is the empty JSON object; one given as the
// empty text is passed on as it is.
constexpr ForwardArg filter() {
    return opt_text("filterJson", "{}");
}
constexpr ForwardArg row() {
    return staged(text("rowJson"));
}

ForwardRow direct(std::string_view command, std::string_view operation,
                  std::vector<ForwardArg> args, Shape shape = Shape::Data) {
    return {.command = command,
            .operation = operation,
            .args = std::move(args),
            .route = Route::Direct,
            .shape = shape};
}

ForwardRow reader(std::string_view command, std::string_view operation,
                  std::vector<ForwardArg> args) {
    return {.command = command,
            .operation = operation,
            .args = std::move(args),
            .route = Route::Reader};
}

const std::vector<ForwardRow>& growth_rows() {
    static const std::vector<ForwardRow> kRows = {
        // Campaigns.
        direct("growth_campaigns_list", "growth-campaigns-list", {filter()}),
        direct("growth_campaign_save", "growth-campaign-save", {row()}),
        direct("growth_campaign_delete", "growth-campaign-delete", {text("id")}, Shape::TrueOnly),
        direct("growth_campaign_source_rotation", "growth-campaign-source-rotation",
               {text("campaignId")}),
        direct("growth_campaign_harvest", "growth-campaign-harvest", {text("campaignId")}),
        direct("growth_campaign_insights", "growth-campaign-insights", {filter()}),
        direct("growth_campaign_evidence_handoff", "growth-campaign-evidence-handoff",
               {text("id")}),
        // The daily run always sends six elements, so the bundle reads each
        // by its position.
        direct("growth_campaign_daily_run", "growth-campaign-daily-run",
               {text("campaignId"), opt_text("reason", "manual"), opt_text("mode"),
                opt_number("maxAssets", ""), opt_text("sourceMaterialId")}),
        direct("growth_campaign_events_list", "growth-campaign-events-list", {filter()}),
        direct("growth_campaign_event_save", "growth-campaign-event-save", {row()}),
        // Artefacts read their reply through the reader route.
        reader("growth_campaign_artifacts_list", "growth-campaign-artifacts-list", {filter()}),
        reader("growth_campaign_artifact_save", "growth-campaign-artifact-save", {row()}),
        reader("growth_campaign_artifact_versions", "growth-campaign-artifact-versions",
               {text("id")}),
        // Source materials; this delete answers the bundle's data as it is.
        direct("growth_source_materials_list", "growth-source-materials-list", {filter()}),
        direct("growth_source_material_save", "growth-source-material-save", {row()}),
        direct("growth_source_material_delete", "growth-source-material-delete", {text("id")}),
        direct("growth_source_material_mark_used", "growth-source-material-mark-used",
               {text("id"), opt_bool("used", "true")}),
        // Review items (the list is answered on the read lane) and metric
        // snapshots, whose row is never staged.
        direct("growth_review_items_list", "growth-review-items-list", {filter()}),
        direct("growth_review_item_save", "growth-review-item-save", {row()}),
        direct("growth_review_item_delete", "growth-review-item-delete", {text("id")},
               Shape::TrueOnly),
        direct("growth_metric_snapshots_list", "growth-metric-snapshots-list", {filter()}),
        direct("growth_metric_snapshot_save", "growth-metric-snapshot-save", {text("rowJson")}),
        direct("growth_metric_snapshot_delete", "growth-metric-snapshot-delete", {text("id")},
               Shape::TrueOnly),
    };
    return kRows;
}

}  // namespace

void register_growth_commands(router::CommandTable& t) {
    backend::register_rows(t, growth_rows());
}

}  // namespace qv::scheduler
