/*
 * Decides whether one request (resource, method, optional record id, optional body) is allowed by
 * the capability document of a business server, and picks the sentence shown when it is not.
 * resource_allows tries three sources in order: a short list of names it accepts outright, a map
 * of hand-written rule functions, and a table of compact text rows parsed once into conditions and
 * cells. Both the rules and the table read the document through the same strict lookup helpers, so
 * a missing or wrongly typed capability counts as absent. The rule functions are needed where the
 * answer depends on the body or where different failures need different sentences. Nothing here
 * changes the request or the document; the only lasting state is the two maps, built on first use.
 */
#include "workspace_pilot/resource_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace qv::workspace_pilot {

// The array size is written by hand. More names than the size fail to compile, but fewer leave
// empty names at the end, and is_pilot_resource would then accept an empty string. Change the
// number together with the list. A name added here also needs a table row, a special rule or a
// place in kHostDecides, or resource_allows refuses it as unsupported.
const std::array<std::string_view, 113> kPilotResources = {
    "server-monitor", "server-updates", "agent-runs", "product-direct-images",
    "influencer-profiles", "product-feature-ideas", "product-feature-coverage", "design-projects",
    "design-files", "pitch-decks", "pitch-deck-files", "product-discovery",
    "facebook-comment-pilot", "shared-auto-ops", "accounting-actions", "project-files",
    "document-actions", "team-deployment", "team-plugins", "business-profile",
    "monetization-goals", "monetization-audits", "task-workflows", "contact-import",
    "contact-export", "objective-plans", "calendar-entries", "sales-prospects",
    "campaign-artifacts", "crm-actions", "payment-alerts", "payment-sources", "sales-evidence",
    "project-documents", "social-reach", "publication-metrics", "accounting-bank-connections",
    "accounting-bank-inbox", "accounting-rules", "accounting-statements", "accounting-accounts",
    "accounting-transactions", "accounting-invoices", "accounting-journals", "accounting-reports",
    "accounting-workflow", "community-topic-schedules", "community-topics", "community-reviews",
    "community-welcomes", "editorial-connections", "editorial-deliveries", "editorial-reminders",
    "website-deployments", "website-projects", "support-mailbox-draft-policy",
    "support-draft-jobs", "support-mailboxes", "support-cases", "outreach-drafts",
    "youtube-authorization", "auto-ops", "auto-ops-objectives", "media-source-productions",
    "media-productions", "media-posts", "media-reviews", "media-motion-projects",
    "media-presenters", "media-motion", "media-providers", "media-image-edits",
    "media-storyboards", "media-projects", "primary-voice", "conversation-speech", "news-briefs",
    "news-schedule", "news-scans", "news-articles", "team-search", "team-activity", "team-reads",
    "team-chats", "team-messages", "team-people", "voice-settings", "media-renders",
    "media-assets", "media-chunks", "campaign-draft-schedules", "campaign-performance-evidence",
    "campaign-recommendations", "campaign-performance", "campaigns", "campaign-products",
    "campaign-sources", "campaign-reviews", "campaign-posts", "campaign-drafts",
    "publishing-connections", "tasks", "contacts", "deals", "activities", "conversations",
    "task-actions", "ai-settings", "invitation-emails", "invitations", "members", "devices",
    "ownership",
};

namespace {

using json::Json;

// ---- reading the capability document ---------------------------------------

// A dotted name: a missing or non-object parent makes everything below it
// missing.
const Json* lookup(const Json& doc, std::string_view dotted) {
    // Walks down one name part per round. For "campaignWorkflow.records" the first round finds the
    // object campaignWorkflow and cuts the text to "records"; the second finds no dot, so it
    // returns that member. The pointer refers into the document and is valid only while the
    // document stays unchanged. A member whose own name contains a dot cannot be reached.
    const Json* at = &doc;
    while (true) {
        if (!at->is_object()) return nullptr;
        const auto dot = dotted.find('.');
        const std::string key(dotted.substr(0, dot));
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
        // This return must come before the prefix is cut: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would look for the same last part again, one level deeper.
        if (dot == std::string_view::npos) return at;
        dotted.remove_prefix(dot + 1);
    }
}

// Only the JSON boolean true counts. The type is tested before the value is taken because
// converting another type to bool throws, so 1 and "true" simply give false.
bool is_true(const Json& doc, std::string_view key) {
    const Json* v = lookup(doc, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The JSON integer 1; never 1.0, true or "1".
bool is_one(const Json& doc, std::string_view key) {
    // The JSON library keeps a parsed non-negative integer as unsigned, so a 1 from parsed text
    // takes the first branch. The second serves a document built in code from a signed value. A
    // float is neither and ends as false.
    const Json* v = lookup(doc, key);
    if (!v) return false;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 1;
    return v->is_number_integer() && v->get<std::int64_t>() == 1;
}

// Without `exactly` any string passes, an empty one included; with it the whole text must match,
// case included. The "text:" conditions of the table use the first form, the role and currency
// tests the second.
bool is_text(const Json& doc, std::string_view key, std::optional<std::string_view> exactly = {}) {
    const Json* v = lookup(doc, key);
    return v && v->is_string() && (!exactly || v->get_ref<const std::string&>() == *exactly);
}

// Entries of "areas" that are not strings are passed over, because the type test comes before the
// reference is taken. A missing or non-array "areas" lists nothing.
bool areas_list(const Json& doc, std::string_view area) {
    const Json* v = lookup(doc, "areas");
    if (!v || !v->is_array()) return false;
    return std::any_of(v->begin(), v->end(), [&](const Json& e) {
        return e.is_string() && e.get_ref<const std::string&>() == area;
    });
}

// An empty array counts as not supported, so a server that lists no entries under the key is
// treated like one without the key.
bool non_empty_list(const Json& doc, std::string_view key) {
    const Json* v = lookup(doc, key);
    return v && v->is_array() && !v->empty();
}

// Tests for presence and not for truth: an object, an empty list, 0 and false all count as
// present, and only null or a missing member does not.
bool present_not_null(const Json& doc, std::string_view key) {
    const Json* v = lookup(doc, key);
    return v && !v->is_null();
}

// The comparison is exact, so a document with no role, or with a role that is not a string,
// matches none of the roles asked for.
bool role_is(const Json& doc, std::string_view role) { return is_text(doc, "role", role); }

// ---- the main table -----------------------------------------------------------

enum class Method { Get, Post, Patch, Delete };

// Method names are case-sensitive: "GET" is known, while "get" and "PUT" give no value. The order
// of the enum is also the order of Row::cells, since resource_allows turns the value into an
// index; reordering one without the other would test the wrong method's cell.
std::optional<Method> method_of(std::string_view m) {
    if (m == "GET") return Method::Get;
    if (m == "POST") return Method::Post;
    if (m == "PATCH") return Method::Patch;
    if (m == "DELETE") return Method::Delete;
    return std::nullopt;
}

// "true:key", "one:key", "text:key", "list:key", "present:key", "areas:X" or
// "none".
struct Condition {
    // The kind picks the test in holds, and the key is the dotted name that test looks up. For
    // "areas" the key is the list entry to find, and for "none" it is unused.
    std::string kind;
    std::string key;

    static Condition parse(std::string_view text) {
        if (text == "none") return {"none", ""};
        // Splits at the first colon only, so "true:autoOps.routines" gives kind "true" and key
        // "autoOps.routines". A text without a colon throws here, while the table is being built.
        // The kind itself is not checked until holds runs.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) throw std::logic_error("bad condition");
        return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    }
    // A new kind needs its own branch here. Without one the row still parses, and the throw at the
    // end happens only when a request reaches that condition.
    bool holds(const Json& doc) const {
        if (kind == "none") return true;
        if (kind == "true") return is_true(doc, key);
        if (kind == "one") return is_one(doc, key);
        if (kind == "text") return is_text(doc, key);
        if (kind == "list") return non_empty_list(doc, key);
        if (kind == "present") return present_not_null(doc, key);
        if (kind == "areas") return areas_list(doc, key);
        throw std::logic_error("bad condition");
    }
};

// "-", or a role ("all", "nv" for not viewer, "owner") followed by "id",
// "noid" or "ids:a|b" and "+CONDITION" for one method's extra capability.
struct Cell {
    // A default cell is closed, which is what "-" stands for: the method is refused whatever the
    // role or id.
    bool open = false;
    // Takes "all", "nv" or "owner" as written in the table; allows has tests for "nv" and "owner",
    // and "all" passes because it matches neither.
    std::string role;
    std::string id_rule;  // "", "id", "noid"
    // When not empty, the record id must be one of these. It is therefore required, and no
    // separate "id" word is needed.
    std::vector<std::string> ids;
    std::optional<Condition> extra;

    // Reads words divided by single spaces. "owner ids:preview|commit" gives an open cell with
    // role "owner" and the ids "preview" and "commit". "nv +true:newsWorkflow.scanning" gives role
    // "nv" and an extra condition. A doubled or trailing space yields an empty word, which throws
    // as a bad cell.
    static Cell parse(std::string_view text) {
        Cell c;
        if (text == "-") return c;
        c.open = true;
        std::size_t start = 0;
        bool first = true;
        while (start <= text.size()) {
            auto end = text.find(' ', start);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view word = text.substr(start, end - start);
            // The first word is taken as the role whatever it says, so an id rule or extra
            // condition can only follow a role.
            if (first) {
                c.role = std::string(word);
            } else if (word == "id" || word == "noid") {
                c.id_rule = std::string(word);
            } else if (word.rfind("ids:", 0) == 0) {
                std::string_view list = word.substr(4);
                // Cuts one id off per round. "preview|commit" first stores "preview" and leaves
                // "commit"; the second round finds no bar, stores "commit" and empties the list,
                // which ends the loop.
                while (!list.empty()) {
                    const auto bar = list.find('|');
                    c.ids.emplace_back(list.substr(0, bar));
                    list = bar == std::string_view::npos ? "" : list.substr(bar + 1);
                }
            } else if (!word.empty() && word[0] == '+') {
                // Drops the plus sign and hands the rest to the same parser as the row condition,
                // so both accept the same forms.
                c.extra = Condition::parse(word.substr(1));
            } else {
                throw std::logic_error("bad cell");
            }
            first = false;
            // After the last word `end` equals the text size, so `start` becomes one more than the
            // size and the loop stops.
            start = end + 1;
        }
        return c;
    }
    // Each restriction can only refuse, so all of them must hold together. An id counts as given
    // when the optional has a value, even an empty text. For "owner ids:preview|commit" an owner
    // with id "commit" passes, while an owner with no id or with id "other" is refused. The extra
    // condition is read last, after role and id have passed.
    bool allows(const Json& doc, const std::optional<std::string>& id) const {
        if (!open) return false;
        if (role == "owner" && !role_is(doc, "owner")) return false;
        if (role == "nv" && role_is(doc, "viewer")) return false;
        if (id_rule == "id" && !id) return false;
        if (id_rule == "noid" && id) return false;
        if (!ids.empty() && (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()))
            return false;
        return !extra || extra->holds(doc);
    }
};

// The parsed form of one table line. The condition applies to all four methods and is tested
// before the cell; the sentence is the one refusal text for the whole resource, whichever test
// failed.
struct Row {
    Condition condition;
    std::array<Cell, 4> cells;  // GET, POST, PATCH, DELETE
    std::string sentence;
};

// The fields are plain text pointers in the same order as the columns of kMainTable, so that each
// resource can be written as one literal. main_table copies them into Row.
struct RowText {
    const char* name;
    const char* condition;
    const char* get;
    const char* post;
    const char* patch;
    const char* del;
    const char* sentence;
};

// Sentences shared by several rows, or by rows and rule functions, are kept as constants so that
// related resources refuse with the same words. kCampaignWorkflows, for example, serves the
// campaign rows and campaign_records, and kTeamChat serves two rows and team_chats.
constexpr const char* kCampaignWorkflows = "Campaign workflows are unavailable on this business server";
constexpr const char* kNoRecords =
    "This business server does not support the requested records; no local fallback was used";
constexpr const char* kMonetization =
    "Monetization trackers require a supported server and owner access for changes";
constexpr const char* kContactTransfer =
    "Contact transfer requires supported business access and owner import review";
constexpr const char* kPayments = "Payment alerts require the owner and a supported server";
constexpr const char* kEditorial = "Email delivery requires owner access and an updated business server";
constexpr const char* kDoruRed = "Doru Red is unavailable or read-only for this connection";
constexpr const char* kMotion = "Motion generation is unavailable or requires the business owner";
constexpr const char* kNews = "News operation unavailable for this connection";
constexpr const char* kTeamChat = "Team chat is unavailable or read-only for this connection";
constexpr const char* kMediaStorage = "Media storage is unavailable on this business server";

// Columns are name, condition, GET, POST, PATCH, DELETE and refusal sentence. For
// campaign-products a DELETE needs campaignWorkflow.records to be true, the owner role, a record
// id and the integer 1 at campaignWorkflow.productDeletion; a GET needs only the first of these. A
// resource that needs the body, or more than one sentence, belongs in special_rules instead, and a
// name found there is never looked up here.
const RowText kMainTable[] = {
    {"server-monitor", "one:serverMonitor", "all noid", "-", "-", "-",
     "Server monitor requires the updated server and read-only access"},
    {"server-updates", "true:serverUpdates", "owner noid", "owner noid", "-", "-",
     "Server updates require the updated server and its owner"},
    {"agent-runs", "one:agentExecution", "all", "nv", "-", "nv",
     "Agent execution requires the updated business server and write permission"},
    {"product-direct-images", "true:productDirectImages", "all", "owner", "-", "owner",
     "Direct Images generation requires the business owner and an updated server"},
    {"influencer-profiles", "one:campaignWorkflow.influencerProfiles", "all", "owner noid",
     "owner id", "-", "Influencer profile operation is unavailable"},
    {"product-feature-coverage", "true:productFeatureIdeas", "all id", "-", "-", "-",
     "Update the business server for product feature ideas"},
    {"design-files", "true:designStudio", "-", "all id", "-", "-",
     "Update the business server for Design Studio"},
    {"pitch-deck-files", "true:pitchDecks", "-", "all id", "-", "-",
     "Update the business server for Pitch Deck Studio"},
    {"accounting-actions", "true:accountingActionApprovals", "-", "owner id", "-", "-",
     "Only the owner can review an accounting proposal"},
    {"project-files", "true:projectFiles", "all", "nv", "-", "-",
     "Shared project files are unavailable or read-only for this connection"},
    {"document-actions", "true:documentActionApprovals", "all id", "all id", "-", "-",
     "Document review is unavailable on this business server"},
    {"business-profile", "true:businessProfile", "all", "-", "owner", "-",
     "Business Details changes require the server owner"},
    {"monetization-goals", "true:monetizationGoals", "all", "owner", "owner", "owner", kMonetization},
    {"monetization-audits", "true:monetizationGoals", "all", "owner", "owner", "owner", kMonetization},
    {"task-workflows", "true:taskWorkflows", "all id", "owner id", "-", "-",
     "Task assignments require a supported server and owner approval"},
    {"contact-import", "true:contactImportExport", "-", "owner ids:preview|commit", "-", "-",
     kContactTransfer},
    {"contact-export", "true:contactImportExport", "all noid", "-", "-", "-", kContactTransfer},
    {"objective-plans", "true:objectiveWorkPlans", "all", "nv", "owner", "-",
     "Shared work plans require owner execution approval"},
    {"calendar-entries", "true:calendarEntries", "all", "nv", "nv", "-",
     "Shared calendar requires supported server access"},
    {"campaign-artifacts", "true:campaignArtifacts", "all", "nv", "owner", "-",
     "Campaign documents require a supported server and owner review"},
    {"crm-actions", "true:crmActionApprovals", "all", "-", "owner", "-",
     "CRM proposals require a supported server and owner approval"},
    {"payment-alerts", "true:paymentAlerts", "owner", "-", "owner", "-", kPayments},
    {"payment-sources", "true:paymentAlerts", "owner", "-", "-", "-", kPayments},
    {"sales-evidence", "true:salesEvidence", "all", "owner +true:salesEvidenceCollection", "owner",
     "-", "Sales evidence requires a supported server; only the owner can collect or acknowledge it"},
    {"project-documents", "true:projectDocuments", "all", "nv", "nv", "-",
     "Shared project documents are unavailable or read-only for this connection"},
    {"social-reach", "true:socialReach", "all noid", "owner noid +true:socialReachRefresh",
     "owner noid", "-", "Shared Social Reach requires a supported server; only the owner can edit it"},
    {"publication-metrics", "true:publicationMetrics", "all", "owner", "-", "-",
     "Platform measurements require a supported server; only the owner can refresh them"},
    {"community-topic-schedules", "one:campaignWorkflow.communityTopicScheduling", "all", "owner",
     "owner", "-",
     "Recurring community topic preparation is unavailable or owner-only on this business server"},
    {"community-reviews", "true:communityReviews", "all", "-", "all", "-",
     "Community reviews are unavailable on this business server"},
    {"editorial-connections", "true:campaignWorkflow.editorialDelivery", "owner", "owner", "owner",
     "-", kEditorial},
    {"editorial-deliveries", "true:campaignWorkflow.editorialDelivery", "owner", "owner", "owner",
     "-", kEditorial},
    {"editorial-reminders", "true:campaignWorkflow.editorialReminders", "all", "-", "all", "-",
     "Editorial reminders are unavailable on this business server"},
    {"website-deployments", "true:websiteDeployments", "owner", "owner", "owner", "-",
     "Website deployment requires owner access and an explicitly configured server"},
    {"website-projects", "true:websiteProjects", "all", "all", "all", "all",
     "Shared Website Studio is unavailable on this business server"},
    {"support-mailbox-draft-policy", "true:supportMailboxAutoDrafts", "owner", "-", "owner", "-",
     "Automatic mailbox drafts require owner access and an updated server"},
    {"support-draft-jobs", "true:supportDrafts", "owner", "owner", "owner", "-",
     "Shared support drafting requires owner access and an updated server"},
    {"support-mailboxes", "true:supportMailbox", "owner", "owner", "owner", "-",
     "Shared support mailbox requires owner access and an updated server"},
    {"support-cases", "true:supportCases", "owner", "owner", "owner", "-",
     "Shared support cases require owner access and an updated server"},
    {"outreach-drafts", "true:outreachDrafts", "all", "nv", "nv", "-",
     "Outreach drafts are unavailable or read-only for this connection"},
    {"youtube-authorization", "text:youtubeAuthorization.redirectUri", "owner", "owner", "-", "-",
     "YouTube connection is unavailable or owner-only for this server"},
    {"auto-ops", "true:autoOps.routines", "all", "owner", "owner", "owner", kDoruRed},
    {"auto-ops-objectives", "true:autoOps.routines", "all", "owner", "owner", "owner", kDoruRed},
    {"media-source-productions", "true:mediaProductionSourceLookup", "all id", "-", "-", "-",
     "Saved-source production lookup is unavailable for this connection"},
    {"media-productions", "true:mediaProduction", "all", "nv", "-", "nv",
     "Video production is unavailable or read-only for this connection"},
    {"media-posts", "list:mediaPublishingPlatforms", "all", "owner", "owner", "-",
     "Video publishing is unavailable or owner-only for this connection"},
    {"media-reviews", "true:mediaReviews", "all", "nv", "nv", "-",
     "Video reviews are unavailable or read-only for this connection"},
    {"media-motion-projects", "true:mediaMotionProjects", "all", "owner", "owner", "owner", kMotion},
    {"media-motion", "true:mediaMotion", "all", "owner", "owner", "owner", kMotion},
    {"media-providers", "true:mediaProviders", "all", "-", "owner", "-",
     "Media provider settings are unavailable or require the business owner"},
    {"media-image-edits", "true:mediaImageEdits", "all", "owner", "-", "owner",
     "Image edits are unavailable or require the business owner"},
    {"media-storyboards", "true:mediaStoryboards", "all", "nv", "-", "nv",
     "Storyboards are unavailable or read-only for this connection"},
    {"media-projects", "true:mediaProjects", "all", "nv", "nv", "-",
     "Video projects are unavailable or read-only for this connection"},
    {"primary-voice", "true:primaryVoice", "nv", "nv", "-", "nv",
     "Company voice requires a business server update"},
    {"conversation-speech", "true:conversationSpeech", "nv", "nv", "-", "nv",
     "Spoken replies are unavailable for this connection"},
    {"news-schedule", "true:newsWorkflow.review", "all", "owner", "owner", "owner", kNews},
    {"news-scans", "true:newsWorkflow.review", "all", "nv +true:newsWorkflow.scanning", "nv", "nv",
     kNews},
    {"news-articles", "true:newsWorkflow.review", "all", "owner", "owner", "owner", kNews},
    {"team-search", "true:teamSearch", "-", "all id", "-", "-", "Team search requires a server update"},
    {"team-activity", "true:teamActivity", "all", "-", "-", "-",
     "Team notifications are unavailable for this connection"},
    {"team-reads", "true:teamReadState", "-", "all id", "-", "-",
     "Team read tracking is unavailable for this connection"},
    {"team-messages", "true:teamChat", "all", "nv", "-", "-", kTeamChat},
    {"team-people", "true:teamChat", "all", "nv", "-", "-", kTeamChat},
    {"media-renders", "true:mediaRendering", "all", "all", "all", "-",
     "Video rendering is unavailable on this business server"},
    {"media-assets", "present:mediaAssets", "all", "all", "all", "-", kMediaStorage},
    {"media-chunks", "present:mediaAssets", "all", "all", "all", "-", kMediaStorage},
    {"campaign-performance", "true:campaignWorkflow.records", "all", "all", "all", "-",
     kCampaignWorkflows},
    {"campaigns", "true:campaignWorkflow.records", "all", "all", "all", "-", kCampaignWorkflows},
    {"campaign-products", "true:campaignWorkflow.records", "all", "all", "all",
     "owner id +one:campaignWorkflow.productDeletion", kCampaignWorkflows},
    {"campaign-sources", "true:campaignWorkflow.records", "all", "all", "all", "-",
     kCampaignWorkflows},
    {"campaign-reviews", "true:campaignWorkflow.records", "all", "all", "all", "-",
     kCampaignWorkflows},
    {"campaign-posts", "true:campaignWorkflow.records", "all", "all", "all", "-", kCampaignWorkflows},
    {"publishing-connections", "true:campaignWorkflow.records", "all", "all", "all", "-",
     kCampaignWorkflows},
    {"contacts", "areas:contacts", "all", "all", "all", "all", kNoRecords},
    {"deals", "areas:deals", "all", "all", "all", "all", kNoRecords},
    {"activities", "areas:activities", "all", "all", "all", "all", kNoRecords},
    {"task-actions", "true:taskActionApprovals", "all id", "all id", "-", "-",
     "Task actions are unavailable on this business server"},
    {"ai-settings", "none", "owner noid", "-", "owner noid", "-",
     "Only the business owner can manage AI settings"},
    {"invitation-emails", "true:emailInvitations", "owner", "owner", "owner", "owner",
     "Email invitations require a server update and configured email delivery"},
};

// Built once on the first call, and the language makes that safe when several threads arrive
// together. A malformed row throws from here, and the next call then tries to build the map again.
// The transparent comparison lets find take a string_view without making a string.
const std::map<std::string, Row, std::less<>>& main_table() {
    static const auto table = [] {
        std::map<std::string, Row, std::less<>> t;
        // emplace keeps the first entry for a name, so a second row with the same name would be
        // ignored without an error. The cells are parsed in the order of Method, which
        // resource_allows relies on for its index.
        for (const auto& r : kMainTable)
            t.emplace(r.name, Row{Condition::parse(r.condition),
                                  {Cell::parse(r.get), Cell::parse(r.post), Cell::parse(r.patch),
                                   Cell::parse(r.del)},
                                  r.sentence});
        return t;
    }();
    return table;
}

// ---- resources with their own rules -----------------------------------------------

// One operation as the step lists read it.
struct Op {
    Method method;
    // The id and the document are references and the body is a bare pointer, so an Op must not
    // outlive the resource_allows call that makes it. The body may be null, which field treats as
    // having no members.
    const std::optional<std::string>& id;
    const Json* body;
    const Json& doc;

    bool is(Method m) const { return method == m; }
    // The three role tests are exact, so a role outside them answers false to all three. Rules
    // that only exclude viewers and rules that demand an owner or member differ for such a role.
    bool owner() const { return role_is(doc, "owner"); }
    bool viewer() const { return role_is(doc, "viewer"); }
    bool member() const { return role_is(doc, "member"); }
    // t wants the boolean true and one wants the integer 1. They are not interchangeable: a
    // capability sent as 1 fails t, and one sent as true fails one.
    bool t(std::string_view key) const { return is_true(doc, key); }
    bool one(std::string_view key) const { return is_one(doc, key); }
    // A body member, present even when null; none without an object body.
    const Json* field(const char* key) const {
        if (!body || !body->is_object()) return nullptr;
        auto it = body->find(key);
        return it == body->end() ? nullptr : &*it;
    }
    // Looks only at presence, so a body with "agent": null has an agent. Rules use this to ask for
    // a newer server as soon as the request names the member.
    bool has(const char* key) const { return field(key) != nullptr; }
    // A member of another type is simply not equal, and a missing body gives false too.
    bool field_is(const char* key, std::string_view text) const {
        const Json* v = field(key);
        return v && v->is_string() && v->get_ref<const std::string&>() == text;
    }
    // True for the methods other than DELETE, so rules that start with this refuse deletion
    // without naming it.
    bool read_or_write() const { return is(Method::Get) || is(Method::Post) || is(Method::Patch); }
};

using Rule = Result<void> (*)(const Op&);

// Rules answer with this for a refusal and with an empty result for permission.
Result<void> refuse(const char* sentence) { return err(sentence); }

// A viewer who tries to add is told so; `post_no_id` / `get_id` shape the
// allowed requests.
Result<void> viewer_add_rule(const Op& o, const char* cap, bool get_needs_id, bool post_no_id,
                             const char* viewer, const char* other) {
    // The capability comes first, so a viewer on a server without the feature gets `other` and not
    // the message about their access.
    if (!o.t(cap)) return refuse(other);
    if (o.is(Method::Get) && (!get_needs_id || o.id)) return {};
    // The role is looked at only once the POST has an allowed shape. With both flags set, a
    // viewer's POST without an id gets `viewer`, but the same POST with an id, or a PATCH, falls
    // through to `other`.
    if (o.is(Method::Post) && (!post_no_id || !o.id)) {
        if (o.viewer()) return refuse(viewer);
        return {};
    }
    return refuse(other);
}

// A non-owner who tries to act is told so.
Result<void> owner_post_rule(const Op& o, const char* cap, std::optional<bool> get_id,
                             bool post_id, const char* owner, const char* other) {
    // The capability must be the integer 1 here, unlike viewer_add_rule, which wants the boolean
    // true.
    if (!o.one(cap)) return refuse(other);
    // `get_id` has three states: no value accepts GET with or without an id, true demands an id
    // and false forbids one. The first test asks whether a demand was given at all, and the second
    // compares it with the request.
    if (o.is(Method::Get) && (!get_id || *get_id == o.id.has_value())) return {};
    // `post_id` has no open state: the POST must have an id exactly when it is true. A request of
    // the wrong shape gets `other` even from someone who is not the owner.
    if (o.is(Method::Post) && post_id == o.id.has_value()) {
        if (!o.owner()) return refuse(owner);
        return {};
    }
    return refuse(other);
}

// Two steps separate what the server cannot do from what the role may not do. An id, a PATCH or a
// DELETE fails in the first with the update sentence. After that GET is open to all roles, an
// owner may send any POST, and a member may only send one whose body has operation "request".
Result<void> team_plugins(const Op& o) {
    if (!o.t("teamPlugins") || o.id || !(o.is(Method::Get) || o.is(Method::Post)))
        return refuse("Update the business server for Team plugins");
    if (o.is(Method::Get) || o.owner() || (o.member() && o.field_is("operation", "request")))
        return {};
    return refuse("Only the business owner can manage Team plugins");
}

// Reading is open to all roles and everything else needs the owner; a record id is refused for
// each method. PATCH also depends on teamAgentEditing.
Result<void> team_deployment(const Op& o) {
    const bool method_ok = o.is(Method::Get) || o.owner();
    if (!o.t("teamDeployment") || o.id || !method_ok ||
        (o.is(Method::Patch) && !o.t("teamAgentEditing")))
        return refuse("Team deployment requires the updated server and its owner");
    // Reached only when the basic demands are met, so the sentence can name the one missing
    // capability. An owner's POST without "agent" in the body passes with teamDeployment alone,
    // while the same POST with "agent" also needs teamAgentManagement, as DELETE does.
    if ((o.is(Method::Delete) || (o.is(Method::Post) && o.has("agent"))) &&
        !o.t("teamAgentManagement"))
        return refuse("Update this business server before managing agents");
    return {};
}

// GET needs only the salesProspects capability, and PATCH adds the owner role. DELETE has no
// branch and ends in the refusal.
Result<void> sales_prospects(const Op& o) {
    const char* sentence = "Prospect discovery requires a supported server and owner access";
    if (!o.t("salesProspects")) return refuse(sentence);
    if (o.is(Method::Get)) return {};
    if (o.is(Method::Patch) && o.owner()) return {};
    if (o.is(Method::Post) && o.owner()) {
        // The body chooses which capability a POST needs: kind "podcast" asks for
        // podcastProspectCollection, and any other kind, or none, asks for
        // salesProspectCollection.
        const bool podcast = o.field_is("kind", "podcast");
        if (o.t(podcast ? "podcastProspectCollection" : "salesProspectCollection")) return {};
    }
    return refuse(sentence);
}

Result<void> media_presenters(const Op& o) {
    const char* sentence = "Presenter operation is unavailable or requires the owner's permission";
    if (!o.t("mediaPresenters")) return refuse(sentence);
    // Unlike most rules, this one demands a known role even for reading, so a document without a
    // role is refused here.
    if (!o.owner() && !o.member() && !o.viewer()) return refuse(sentence);
    // The id "permissions" must be settled before the general GET below, which would otherwise let
    // members and viewers read it. This branch always returns: it allows an owner's GET or PATCH
    // with mediaPresenterPermissions and refuses the rest.
    if (o.id && *o.id == "permissions") {
        if (o.owner() && o.t("mediaPresenterPermissions") &&
            (o.is(Method::Get) || o.is(Method::Patch)))
            return {};
        return refuse(sentence);
    }
    if (o.is(Method::Get)) return {};
    // Covers POST, PATCH and DELETE alike. An owner needs no further capability, a member needs
    // canGeneratePresenters, and a viewer can only read.
    if (o.owner() || (o.member() && o.t("canGeneratePresenters"))) return {};
    return refuse(sentence);
}

Result<void> voice_settings(const Op& o) {
    const char* sentence = "Voice settings are unavailable or require the business owner";
    // The id selects one of three sets of demands. No id means the settings: GET for all roles,
    // PATCH for the owner. "catalog" can only be read and "providers" can only be patched by the
    // owner. An unknown id, or a demand not met in its branch, falls through to the one refusal at
    // the end.
    if (!o.id) {
        if (o.t("voiceConfiguration") && (o.is(Method::Get) || (o.is(Method::Patch) && o.owner())))
            return {};
    } else if (*o.id == "catalog") {
        if (o.t("voiceProviderCatalog") && o.is(Method::Get)) return {};
    } else if (*o.id == "providers") {
        if (o.t("voiceProviderCatalog") && o.is(Method::Patch) && o.owner()) return {};
    }
    return refuse(sentence);
}

Result<void> news_briefs(const Op& o) {
    // The first step gives the general news sentence for a missing review capability or a viewer's
    // write; the second gives the briefs sentence for a missing briefs capability or a PATCH. A
    // viewer's PATCH therefore gets the first sentence. GET, POST and DELETE remain for other
    // roles.
    if (!o.t("newsWorkflow.review") || (o.viewer() && !o.is(Method::Get))) return refuse(kNews);
    if (!o.t("newsWorkflow.briefs") || o.is(Method::Patch))
        return refuse("News briefs are unavailable or read-only for this connection");
    return {};
}

Result<void> team_chats(const Op& o) {
    // Leaving is handled before the general PATCH line, because that line refuses viewers and
    // needs teamGroupManagement. Here a viewer may leave a group with only teamGroupLeaving and
    // teamChat. When both are missing, the leaving sentence is the one shown.
    if (o.is(Method::Patch) && o.field_is("decision", "leave")) {
        if (!o.t("teamGroupLeaving")) return refuse("Leaving groups requires a business server update");
        if (!o.t("teamChat")) return refuse(kTeamChat);
        return {};
    }
    if (!o.t("teamChat")) return refuse(kTeamChat);
    if (o.is(Method::Get)) return {};
    if (o.is(Method::Post) && !o.viewer()) return {};
    // A PATCH with any decision other than "leave" counts as managing the group, so it needs its
    // own capability on top of teamChat. DELETE matches no branch and is refused.
    if (o.is(Method::Patch) && !o.viewer() && o.t("teamGroupManagement")) return {};
    return refuse(kTeamChat);
}

Result<void> community_topics(const Op& o) {
    if (!o.t("campaignWorkflow.communityTopics") || !o.read_or_write() ||
        (!o.is(Method::Get) && o.viewer()))
        return refuse("Community topics are unavailable or read-only on this business server");
    // Naming "composition" at all, even as null, asks for the newer capability, so a server
    // without it is not sent a member it does not announce support for.
    if (o.has("composition") && !o.one("campaignWorkflow.communityTopicComposition"))
        return refuse("Update this business server before changing community content mixes");
    return {};
}

Result<void> community_welcomes(const Op& o) {
    if (!o.t("communityWelcomes") || !o.read_or_write())
        return refuse("Community welcomes are unavailable on this business server");
    const Json* replies = o.field("replies");
    // The newer style setting lies one level down, inside "replies". Only an object that contains
    // it triggers the extra demand; "replies" with other members, or with null, passes on
    // communityWelcomes alone.
    if (replies && replies->is_object() && replies->contains("publicStyle") &&
        !o.one("communityPublicHostStyle"))
        return refuse("Update this business server before changing public host style");
    return {};
}

// The shared last step for drafts and draft schedules as well. It tests the capability and rules
// out DELETE, and does not look at the role.
Result<void> campaign_records(const Op& o) {
    if (!o.t("campaignWorkflow.records") || !o.read_or_write()) return refuse(kCampaignWorkflows);
    return {};
}

Result<void> campaign_drafts(const Op& o) {
    // This comes before the general test, so a request with "scope" gets the sentence about
    // community drafts even when campaignWorkflow.records is missing too.
    if (o.has("scope") && !o.t("campaignWorkflow.communityTopics"))
        return refuse("Update this business server before preparing standalone community drafts");
    return campaign_records(o);
}

Result<void> campaign_performance_evidence(const Op& o) {
    // The method is judged first, so any write is told the evidence is read-only, whatever the
    // server supports.
    if (!o.is(Method::Get)) return refuse("Campaign evidence is read-only");
    if (!o.t("campaignWorkflow.records")) return refuse(kCampaignWorkflows);
    return {};
}

// An integer read as a signed 64-bit value; none for a non-integer or one
// beyond that range.
std::optional<std::int64_t> signed_hour(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        // Casting a value above the signed maximum would turn it negative and could make an end
        // hour look earlier than its start. Such a value counts as missing instead. Whether the
        // hour lies between 0 and 23 is not checked.
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

// One language entry is enough. startHour 22 with endHour 6 is overnight because 6 < 22; 9 to 17
// is not, and equal hours are not either. Entries that are not objects or lack a usable hour are
// skipped. Without a "languages" array the answer is false.
bool overnight(const Json& community) {
    const Json* languages = lookup(community, "languages");
    if (!languages || !languages->is_array()) return false;
    for (const auto& entry : *languages) {
        if (!entry.is_object()) continue;
        const auto start = signed_hour(entry, "startHour");
        const auto end = signed_hour(entry, "endHour");
        if (start && end && *end < *start) return true;
    }
    return false;
}

Result<void> campaign_draft_schedules(const Op& o) {
    if (!o.t("campaignWorkflow.automaticDrafts"))
        return refuse("Automatic draft preparation is unavailable on this business server");
    // Only presence matters for this first demand, so "community": null still needs
    // communityDrafts. The null test further down then spares it the cadence demand.
    const Json* community = o.field("community");
    if (community && !o.t("campaignWorkflow.communityDrafts"))
        return refuse("Update this business server before changing community draft languages");
    if (o.has("communityCadenceVersion") && !o.t("campaignWorkflow.communityDraftCadence"))
        return refuse("Update this business server before changing community preparation cadence");
    if (community && !community->is_null()) {
        const Json* calendar = o.field("calendar");
        // Plain calendar preparation works without communityDraftCadence only when a non-null
        // calendar is given and no language runs overnight. With a calendar, hours 9 to 17 pass
        // and hours 22 to 6 need the capability. Without a calendar it is needed whatever the
        // hours.
        const bool calendar_only = calendar && !calendar->is_null() && !overnight(*community);
        if (!calendar_only && !o.t("campaignWorkflow.communityDraftCadence"))
            return refuse(
                "Update this business server before using interval or overnight community "
                "preparation");
    }
    // The body checks above add demands only; the general records capability and the ban on DELETE
    // still apply at the end.
    return campaign_records(o);
}

Result<void> conversations(const Op& o) {
    // Support is read from the "areas" list, not from a capability flag. DELETE then gets its own
    // sentence, and the other methods pass without a role test.
    if (!areas_list(o.doc, "conversations")) return refuse(kNoRecords);
    if (o.is(Method::Delete)) return refuse("Unsupported conversation operation");
    return {};
}

// Common to accounting and bank resources. The owner role is part of it, so even GET is refused
// for other roles. The version must be the integer 1 and the currency exactly "USD".
bool accounting_base(const Op& o) {
    return o.one("accounting.version") && o.t("accounting.ownerOnly") &&
           is_text(o.doc, "accounting.currency", "USD") && o.owner();
}

// `feature`: the member of `accounting` the resource needs; `with_id`: the
// methods allowed with a record id (PATCH, and DELETE where given).
Result<void> accounting_rule(const Op& o, const char* feature, bool deletable, bool reports) {
    // The feature name is joined to its parent for lookup, so "rules" reads accounting.rules,
    // which must be true.
    if (!accounting_base(o) || !o.t(std::string("accounting.") + feature))
        return refuse(
            "Accounting requires an updated business server and business owner access; no local "
            "fallback was used");
    const std::string_view f(feature);
    // Each line pairs a feature with a later capability it depends on. Rules and statements need
    // theirs for every method, but reports need reportFilters only for POST, so a GET of reports
    // passes without it.
    const bool newer = (f == "rules" && !o.one("accounting.categoryRules")) ||
                       (f == "statements" && !o.one("accounting.reconciliation")) ||
                       (reports && o.is(Method::Post) && !o.one("accounting.reportFilters"));
    if (newer)
        return refuse(
            "Update this business server for accounting rules, reconciliation or date-filtered "
            "reports");
    if (f == "transactions") {
        // An ordinary transaction needs no rule support. Only when "data" names ruleId or
        // ruleVersion must accounting.categoryRules be 1, which keeps servers without it usable
        // for the rest.
        const Json* data = o.field("data");
        if (data && data->is_object() && (data->contains("ruleId") || data->contains("ruleVersion")) &&
            !o.one("accounting.categoryRules"))
            return refuse("Update this business server before applying accounting category rules");
    }
    // The id decides which methods exist. Without one, GET and POST are allowed. With one, only
    // PATCH is, plus DELETE where `deletable` is set, so a GET with an id is refused. Reports
    // accept no id at all.
    const bool ok = o.id ? !reports && (o.is(Method::Patch) || (deletable && o.is(Method::Delete)))
                         : o.is(Method::Get) || o.is(Method::Post);
    if (!ok) return refuse("Unsupported accounting operation");
    return {};
}

Result<void> bank_rule(const Op& o, bool inbox) {
    if (!accounting_base(o) || !o.t("accounting.bankConnections") ||
        !o.one("accounting.plaidSandbox") || !o.one("accounting.bankInbox"))
        return refuse("Sandbox bank imports require an updated business server and owner access");
    // The inbox allows only GET without an id. Connections allow GET and POST without an id and
    // PATCH with one. DELETE fits neither form and is refused.
    const bool ok = inbox ? o.is(Method::Get) && !o.id
                          : ((o.is(Method::Get) || o.is(Method::Post)) && !o.id) ||
                                (o.is(Method::Patch) && o.id);
    if (!ok) return refuse("Unsupported bank import operation");
    return {};
}

// Rules with further parameters are wrapped in lambdas that capture nothing, since only those
// convert to the plain function pointer Rule. An entry here takes precedence over a table row of
// the same name.
const std::map<std::string, Rule, std::less<>>& special_rules() {
    static const std::map<std::string, Rule, std::less<>> rules = {
        {"product-feature-ideas",
         [](const Op& o) {
             // The flags mean that GET needs an id while POST may come with or without one.
             return viewer_add_rule(o, "productFeatureIdeas", true, false,
                                    "Your access allows viewing feature ideas",
                                    "Update the business server for product feature ideas");
         }},
        {"design-projects",
         [](const Op& o) {
             // Neither GET nor POST is tied to an id here.
             return viewer_add_rule(o, "designStudio", false, false,
                                    "Your access allows viewing saved designs",
                                    "Update the business server for Design Studio");
         }},
        {"pitch-decks",
         [](const Op& o) {
             return viewer_add_rule(o, "pitchDecks", false, false,
                                    "Your access allows viewing saved decks",
                                    "Update the business server for Pitch Deck Studio");
         }},
        {"product-discovery",
         [](const Op& o) {
             // With both flags set, GET needs an id and POST must not have one.
             return viewer_add_rule(o, "productDiscovery", true, true,
                                    "Your access allows viewing product features",
                                    "Update the business server for product feature discovery");
         }},
        {"facebook-comment-pilot",
         [](const Op& o) {
             // Both requests must come without an id.
             return owner_post_rule(o, "facebookCommentPilot", false, false,
                                    "Only the owner can manage the Facebook pilot",
                                    "Update the business server for the Facebook Comment-to-Link "
                                    "pilot; no local fallback was used");
         }},
        {"shared-auto-ops",
         [](const Op& o) {
             // No value for the GET demand: reading works with or without an id, while POST must
             // not have one.
             return owner_post_rule(o, "sharedObjectiveOps", std::nullopt, false,
                                    "Only the owner can manage Doru Red objectives",
                                    "Update the business server for shared Doru Red objectives");
         }},
        {"campaign-recommendations",
         [](const Op& o) {
             // Both requests must name a record: reading one recommendation and deciding on one.
             return owner_post_rule(o, "campaignWorkflow.researchRecommendations", true, true,
                                    "Only the owner can decide research recommendations",
                                    "Update the business server for research recommendations");
         }},
        {"team-plugins", team_plugins},
        {"team-deployment", team_deployment},
        {"sales-prospects", sales_prospects},
        {"media-presenters", media_presenters},
        {"voice-settings", voice_settings},
        {"news-briefs", news_briefs},
        {"team-chats", team_chats},
        {"community-topics", community_topics},
        {"community-welcomes", community_welcomes},
        {"campaign-drafts", campaign_drafts},
        {"campaign-performance-evidence", campaign_performance_evidence},
        {"campaign-draft-schedules", campaign_draft_schedules},
        {"conversations", conversations},
        {"accounting-rules", [](const Op& o) { return accounting_rule(o, "rules", true, false); }},
        {"accounting-statements",
         [](const Op& o) { return accounting_rule(o, "statements", false, false); }},
        {"accounting-accounts",
         [](const Op& o) { return accounting_rule(o, "accounts", true, false); }},
        {"accounting-transactions",
         [](const Op& o) { return accounting_rule(o, "transactions", false, false); }},
        {"accounting-invoices",
         [](const Op& o) { return accounting_rule(o, "invoices", false, false); }},
        {"accounting-journals",
         [](const Op& o) { return accounting_rule(o, "journals", false, false); }},
        {"accounting-reports", [](const Op& o) { return accounting_rule(o, "reports", false, true); }},
        {"accounting-workflow",
         [](const Op& o) { return accounting_rule(o, "workflow", false, false); }},
        {"accounting-bank-connections", [](const Op& o) { return bank_rule(o, false); }},
        {"accounting-bank-inbox", [](const Op& o) { return bank_rule(o, true); }},
    };
    return rules;
}

// These names pass resource_allows for any method, id and body, without a look at the capability
// document.
constexpr std::string_view kHostDecides[] = {"tasks", "invitations", "members", "devices",
                                             "ownership"};

}  // namespace

// Tells only whether the name is on the list, by exact comparison. It gives no permission, and
// resource_allows does not call it.
bool is_pilot_resource(std::string_view name) {
    return std::find(kPilotResources.begin(), kPilotResources.end(), name) != kPilotResources.end();
}

// Returns an empty result when the request is allowed and the sentence to show otherwise. For
// example, contact-import with POST, id "commit", role "owner" and contactImportExport true passes
// its table row; with id "other" it gets the contact transfer sentence.
Result<void> resource_allows(std::string_view resource, std::string_view method,
                             const std::optional<std::string>& record_id, const json::Json* body,
                             const json::Json& capabilities) {
    // Must stay ahead of the method test, since these names are accepted even with a method that
    // method_of does not know.
    if (std::find(std::begin(kHostDecides), std::end(kHostDecides), resource) !=
        std::end(kHostDecides))
        return {};
    const auto m = method_of(method);
    if (auto special = special_rules().find(resource); special != special_rules().end()) {
        // A special rule needs a real Method, so an unknown one is refused here with the general
        // sentence. In the table path below it gets the row's own sentence.
        if (!m) return err("Unsupported host operation");
        // The temporary Op lives until the rule returns, which covers the references it holds.
        return special->second(Op{*m, record_id, body, capabilities});
    }
    auto row = main_table().find(resource);
    if (row == main_table().end()) return err("Unsupported host operation");
    const Row& r = row->second;
    // The method is tested first because the index dereferences it. The row condition comes next,
    // and only then the cell for this method: DELETE has index 3, the last of the four.
    if (m && r.condition.holds(capabilities) &&
        r.cells[static_cast<std::size_t>(*m)].allows(capabilities, record_id))
        return {};
    return err(r.sentence);
}

}  // namespace qv::workspace_pilot
