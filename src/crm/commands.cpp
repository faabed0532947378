// The CRM's page commands: contacts with their activities, tags and
// follow-ups, deals and their pipeline, the CRM's own businesses, and the
// e-mail marketing service's campaigns and contact list. The bundle keeps
// every record and talks to the service; each command forwards one operation. An empty
// business id is passed on as it is: the bundle reads it as the personal
// business.
#include <vector>

#include "app/command.hpp"
#include "backend/forward.hpp"

namespace qv::crm {
namespace {

using backend::ForwardRow;
using backend::opt_number;
using backend::opt_text;
using backend::Route;
using backend::Shape;
using backend::staged;
using backend::text;
using backend::value;

const std::vector<ForwardRow>& rows() {
    static const std::vector<ForwardRow> kRows = {
        // Contacts, activities, tags and follow-ups.
        {"crm_contacts_list", "crm-contacts-list", {opt_text("businessId")}},
        {"crm_contact_create", "crm-contact-create", {value("data"), opt_text("businessId")}},
        {"crm_contact_update", "crm-contact-update", {text("id"), value("data")}},
        {"crm_contact_delete", "crm-contact-delete", {text("id")}, Route::Ack, Shape::Null},
        {"crm_contacts_search", "crm-contacts-search", {text("query"), opt_text("businessId")}},
        {"crm_contacts_bulk_create", "crm-contacts-bulk-create", {value("data"), opt_text("businessId")}},
        {.command = "crm_contacts_summary",
         .operation = "crm-contacts-summary",
         .args = {opt_text("businessId")},
         .route = Route::Direct,
         .shape = Shape::TextOrEmpty,
         .parse_prefix = "Parse error: "},
        {"crm_activities_list", "crm-activities-list", {opt_text("contactId"), opt_text("businessId")}},
        {"crm_activity_create", "crm-activity-create", {value("data"), opt_text("businessId")}},
        {"crm_tags_list", "crm-tags-list", {opt_text("businessId")}},
        {"crm_followups_list", "crm-followups-list", {opt_text("businessId")}},
        // Deals and the pipeline.
        {"crm_deals_list", "crm-deals-list", {opt_text("contactId"), opt_text("businessId")}},
        {"crm_deal_create", "crm-deal-create", {value("data"), opt_text("businessId")}},
        {"crm_deal_update", "crm-deal-update", {text("id"), value("data")}},
        {"crm_deal_delete", "crm-deal-delete", {text("id")}, Route::Ack, Shape::Null},
        {"crm_pipeline_summary", "crm-pipeline-summary", {opt_text("businessId")}},
        {"crm_stale_deals", "crm-stale-deals", {opt_number("days", "7"), opt_text("businessId")}},
        // Businesses and demonstration records. The list leaves the task's
        // worker free while the backend runs.
        {.command = "crm_businesses_list",
         .operation = "crm-businesses-list",
         .args = {},
         .blocking_prefix = "Business list worker failed: "},
        {"crm_business_create", "crm-business-create", {value("data")}},
        {"crm_business_rename", "crm-business-rename", {text("id"), text("name")}},
        {.command = "crm_business_update",
         .operation = "crm-business-update",
         .args = {value("data"), text("id")},
         .route = Route::Ack,
         .shape = Shape::Null,
         .read_order = {1, 0}},
        {"crm_business_delete", "crm-business-delete", {text("id")}, Route::Ack, Shape::Null},
        {"crm_clear_demo", "crm-clear-demo", {opt_text("businessId")}, Route::Ack, Shape::Null},
        {"crm_reseed_demo", "crm-reseed-demo", {opt_text("businessId")}, Route::Ack, Shape::Null},
        // E-mail marketing: the page composes each payload for the bundle.
        {"marketing_brevo_create_campaign", "marketing-brevo-create-campaign", {staged(value("data"))}},
        {"marketing_brevo_send_test", "marketing-brevo-send-test", {staged(value("data"))}},
        {"marketing_brevo_send_now", "marketing-brevo-send-now", {staged(value("data"))}},
        {"marketing_brevo_send_review_item", "marketing-brevo-send-review-item", {staged(value("data"))}},
        {"marketing_brevo_send_audience_campaign", "marketing-brevo-send-audience-campaign", {staged(value("data"))}},
        {"crm_brevo_sync_contacts", "crm-brevo-sync-contacts", {staged(value("data"))}},
        {"crm_brevo_list_status", "crm-brevo-list-status",
         {opt_text("businessId"), opt_text("listName", "Quorvel Users")}},
    };
    return kRows;
}

}  // namespace

void register_commands(router::CommandTable& t) { backend::register_rows(t, rows()); }

}  // namespace qv::crm
