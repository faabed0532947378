// The rights decision as tables written from the rules: every main-table row
// with allowed and refused requests, its capability present, absent and of
// the wrong type; every step of the resources with their own rules; the
// resource names.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "workspace_pilot/resource_rules.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;

// "METHOD ROLE ID": ROLE is owner, member, viewer, none (no role member) or
// 5 (a number); ID is "-" for none.
struct Request {
    // The role stays as written, "none" and "5" included; with_role turns it into a member of the
    // capability document later.
    std::string method, role;
    // An empty optional is a request on the whole collection, which the rules treat differently
    // from a request on one record.
    std::optional<std::string> id;
};

// The text is split at white space: "PATCH owner r1" gives the method PATCH, the role owner and
// the id r1. The third word must not be left out: a missing one leaves `id` empty, which isn't
// "-", and the request would carry an empty id instead of none.
Request request(const std::string& text) {
    std::istringstream in(text);
    Request r;
    std::string id;
    in >> r.method >> r.role >> id;
    if (id != "-") r.id = id;
    return r;
}

// The document is taken by value, so the row's own copy stays free of a role and can be used again
// for the next request. "5" becomes the number 5, a role of the wrong type; "none" adds no member;
// any other word is stored as a string.
Json with_role(Json caps, const std::string& role) {
    if (role == "5")
        caps["role"] = 5;
    else if (role != "none")
        caps["role"] = role;
    return caps;
}

// Runs one table entry through the decision and gives "ok" or the refusal sentence, so that a
// table can state either as a plain string. The role in the text is written over the document,
// which is why the tables leave "role" out of their capabilities. A null `body` pointer means that
// there is no body at all, which is not the same as a body that is JSON null.
std::string decide(const std::string& resource, const std::string& text, const Json& caps,
                   const Json* body = nullptr) {
    const Request r = request(text);
    auto a = resource_allows(resource, r.method, r.id, body, with_role(caps, r.role));
    return a ? "ok" : a.error();
}

// One resource whose refusals share a single sentence. Requests in `allowed` are tried with
// `caps`, with nothing and with each document in `wrong`; those in `refused` are tried with `caps`
// alone, so that their refusal can't be blamed on a missing capability.
struct Row {
    std::string resource;
    Json caps;                // makes the condition hold
    std::vector<Json> wrong;  // capability documents that lack it
    std::vector<std::string> allowed;
    // These fail on method, role or id while the capability is there. The list is empty where the
    // rows name no refused request, as for website-projects, contacts, deals and activities.
    std::vector<std::string> refused;
    std::string sentence;
};

// Used in two ways: as the document that lacks a capability, and as the `caps` of a row that has
// no condition. The test recognises the second use by comparing with it.
const Json kNoCaps = Json::object();

// Strips plain spaces at both ends and no other white space, which is enough for the
// comma-separated list of names at the end of the file. A text of spaces alone comes out empty.
std::string trimmed(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
// Puts the members one level down, so cw({{"records", true}}) is {"campaignWorkflow": {"records":
// true}}. Several capabilities count only in that place: the influencer-profiles row lists a
// top-level {"influencerProfiles": 1} among its wrong documents.
Json cw(const Json& members) { return {{"campaignWorkflow", members}}; }

// Builds the table in the order of Row's fields. A sentence used by more than one row is named
// once here, and the others stand in their row. Requests in a row are chosen to show where a rule
// turns: agent-runs, for instance, accepts a POST from a member, from no role and from the role 5,
// but not from a viewer, so that rule names the viewer and doesn't require a known role.
std::vector<Row> main_rows() {
    // Shared by campaign-products and by the six rows that are added after the table.
    // campaign-products needs two values of different types, "records" as true and
    // "productDeletion" as 1, because one of its allowed requests is a DELETE.
    const std::string campaigns = "Campaign workflows are unavailable on this business server";
    // Contacts, deals and activities depend on "areas", which has to be an array that contains the
    // exact name. The string "contacts" is not enough, nor is "Deals" for deals, nor an object
    // with the name as its key.
    const std::string records =
        "This business server does not support the requested records; no local fallback was used";
    // Both monetization resources hang on "monetizationGoals". A document with
    // "monetizationAudits" set to true does not open the audits.
    const std::string money =
        "Monetization trackers require a supported server and owner access for changes";
    // For an import the id is an action rather than a record: "preview" and "commit" pass, while
    // "other", "Preview" and no id at all are refused, even for the owner. An export is the
    // reverse and is refused with an id.
    const std::string transfer =
        "Contact transfer requires supported business access and owner import review";
    // Payment sources are opened by "paymentAlerts" as well; "paymentSources" set to true does
    // nothing for them. Reading is the owner's alone here, so even a GET by a viewer or member is
    // refused.
    const std::string payments = "Payment alerts require the owner and a supported server";
    // Used by editorial connections and deliveries, both of which look for "editorialDelivery"
    // inside "campaignWorkflow". The same member at the top level is one of the wrong documents.
    // Editorial reminders have a capability and a sentence of their own.
    const std::string mail = "Email delivery requires owner access and an updated business server";
    // The condition is "routines" being true inside "autoOps". The number 1 in that place fails,
    // and so does "autoOps" being true itself instead of an object.
    const std::string doru = "Doru Red is unavailable or read-only for this connection";
    // Two resources share the sentence but not the capability: motion projects need
    // "mediaMotionProjects", motion needs "mediaMotion". In both, changes are refused to a member.
    const std::string motion = "Motion generation is unavailable or requires the business owner";
    // All three news rows need "review" inside "newsWorkflow". The scans row also sets "scanning",
    // which its POST asks for; its wrong document has "scanning" without "review", and that
    // refuses every allowed request of the row. A null "newsWorkflow" counts as not having it.
    const std::string news = "News operation unavailable for this connection";
    // Messages and people both depend on "teamChat" being the boolean true. The number 1 and the
    // string "true" are tried as wrong values.
    const std::string chat = "Team chat is unavailable or read-only for this connection";
    // Here the value itself does not matter: "mediaAssets" as false or as an empty object is
    // enough, while null counts as absent. Media chunks go by the same member, so {"mediaChunks":
    // true} does not open them.
    const std::string storage = "Media storage is unavailable on this business server";
    // Types are part of the rules. "serverMonitor" must be the integer 1, and 1.0, 2 and true are
    // all refused; most other capabilities must be true, and 1 is refused. When adding a row, mind
    // the braces: `wrong` is a list of documents and so has one level more than `caps`.
    // Json::array is spelled out where a list of one element could be read as the element itself,
    // or where a list has to be an array even when it is empty.
    std::vector<Row> rows = {
        {"server-monitor", {{"serverMonitor", 1}}, {{{"serverMonitor", 1.0}}, {{"serverMonitor", 2}}, {{"serverMonitor", true}}},
         {"GET viewer -", "GET none -", "GET 5 -"}, {"GET owner r1", "POST owner -", "DELETE owner -"},
         "Server monitor requires the updated server and read-only access"},
        {"server-updates", {{"serverUpdates", true}}, {{{"serverUpdates", 1}}, {{"serverUpdates", "true"}}},
         {"GET owner -", "POST owner -"}, {"GET member -", "GET owner r1", "POST none -", "PATCH owner -"},
         "Server updates require the updated server and its owner"},
        {"agent-runs", {{"agentExecution", 1}}, {{{"agentExecution", true}}},
         {"GET viewer r1", "POST none -", "POST member -", "POST 5 -", "DELETE owner r1"},
         {"POST viewer -", "DELETE viewer r1", "PATCH owner -"},
         "Agent execution requires the updated business server and write permission"},
        {"product-direct-images", {{"productDirectImages", true}}, {{{"productDirectImages", 1}}},
         {"GET viewer -", "POST owner -", "DELETE owner r1"}, {"POST member -", "PATCH owner -", "DELETE none r1"},
         "Direct Images generation requires the business owner and an updated server"},
        {"influencer-profiles", cw({{"influencerProfiles", 1}}),
         {cw({{"influencerProfiles", true}}), {{"campaignWorkflow", 5}}, {{"influencerProfiles", 1}}},
         {"GET viewer r1", "POST owner -", "PATCH owner r1"},
         {"POST owner r1", "PATCH owner -", "PATCH member r1", "DELETE owner r1"},
         "Influencer profile operation is unavailable"},
        {"product-feature-coverage", {{"productFeatureIdeas", true}}, {{{"productFeatureIdeas", nullptr}}},
         {"GET viewer r1"}, {"GET owner -", "POST owner r1"},
         "Update the business server for product feature ideas"},
        {"design-files", {{"designStudio", true}}, {{{"designStudio", "true"}}},
         {"POST viewer r1"}, {"POST owner -", "GET owner r1"}, "Update the business server for Design Studio"},
        {"pitch-deck-files", {{"pitchDecks", true}}, {{{"pitchDecks", 1}}},
         {"POST member r1"}, {"POST member -", "PATCH owner r1"},
         "Update the business server for Pitch Deck Studio"},
        {"accounting-actions", {{"accountingActionApprovals", true}}, {{{"accountingActionApprovals", false}}},
         {"POST owner r1"}, {"POST member r1", "POST owner -", "GET owner r1"},
         "Only the owner can review an accounting proposal"},
        {"project-files", {{"projectFiles", true}}, {{{"projectFiles", 1}}},
         {"GET viewer -", "POST none -", "POST 5 -"}, {"POST viewer -", "DELETE owner r1"},
         "Shared project files are unavailable or read-only for this connection"},
        {"document-actions", {{"documentActionApprovals", true}}, {{{"documentActionApprovals", "yes"}}},
         {"GET viewer r1", "POST viewer r1"}, {"GET owner -", "PATCH owner r1"},
         "Document review is unavailable on this business server"},
        {"business-profile", {{"businessProfile", true}}, {{{"businessProfile", 1}}},
         {"GET viewer -", "PATCH owner r1"}, {"PATCH member -", "POST owner -"},
         "Business Details changes require the server owner"},
        {"monetization-goals", {{"monetizationGoals", true}}, {{{"monetizationGoals", 1}}},
         {"GET viewer -", "POST owner -", "PATCH owner r1", "DELETE owner r1"},
         {"POST member -", "DELETE 5 r1"}, money},
        {"monetization-audits", {{"monetizationGoals", true}}, {{{"monetizationAudits", true}}},
         {"GET member -", "DELETE owner r1"}, {"PATCH viewer r1"}, money},
        {"task-workflows", {{"taskWorkflows", true}}, {{{"taskWorkflows", 1}}},
         {"GET viewer r1", "POST owner r1"}, {"GET viewer -", "POST member r1", "POST owner -", "DELETE owner r1"},
         "Task assignments require a supported server and owner approval"},
        {"contact-import", {{"contactImportExport", true}}, {{{"contactImportExport", 1}}},
         {"POST owner preview", "POST owner commit"},
         {"POST owner -", "POST owner other", "POST owner Preview", "POST member preview", "GET owner preview"},
         transfer},
        {"contact-export", {{"contactImportExport", true}}, {{{"contactImportExport", "true"}}},
         {"GET viewer -"}, {"GET viewer r1", "POST owner -"}, transfer},
        {"objective-plans", {{"objectiveWorkPlans", true}}, {{{"objectiveWorkPlans", 1}}},
         {"GET viewer -", "POST member -", "PATCH owner r1"}, {"POST viewer -", "PATCH member r1", "DELETE owner r1"},
         "Shared work plans require owner execution approval"},
        {"calendar-entries", {{"calendarEntries", true}}, {{{"calendarEntries", 1}}},
         {"POST none -", "PATCH member r1"}, {"PATCH viewer r1", "DELETE owner r1"},
         "Shared calendar requires supported server access"},
        {"campaign-artifacts", {{"campaignArtifacts", true}}, {{{"campaignArtifacts", 1}}},
         {"POST member -", "PATCH owner r1"}, {"PATCH member r1", "POST viewer -"},
         "Campaign documents require a supported server and owner review"},
        {"crm-actions", {{"crmActionApprovals", true}}, {{{"crmActionApprovals", 1}}},
         {"GET viewer -", "PATCH owner r1"}, {"POST owner -", "PATCH member r1"},
         "CRM proposals require a supported server and owner approval"},
        {"payment-alerts", {{"paymentAlerts", true}}, {{{"paymentAlerts", 1}}},
         {"GET owner -", "PATCH owner r1"}, {"GET none -", "GET member -", "POST owner -"}, payments},
        {"payment-sources", {{"paymentAlerts", true}}, {{{"paymentSources", true}}},
         {"GET owner r1"}, {"GET viewer -", "PATCH owner -"}, payments},
        {"sales-evidence", {{"salesEvidence", true}, {"salesEvidenceCollection", true}},
         {{{"salesEvidence", 1}, {"salesEvidenceCollection", true}}},
         {"GET viewer -", "POST owner -", "PATCH owner r1"}, {"POST member -", "DELETE owner r1"},
         "Sales evidence requires a supported server; only the owner can collect or acknowledge it"},
        {"project-documents", {{"projectDocuments", true}}, {{{"projectDocuments", 1}}},
         {"PATCH member r1", "POST none -"}, {"PATCH viewer r1", "DELETE owner r1"},
         "Shared project documents are unavailable or read-only for this connection"},
        {"social-reach", {{"socialReach", true}, {"socialReachRefresh", true}},
         {{{"socialReach", 1}, {"socialReachRefresh", true}}},
         {"GET viewer -", "POST owner -", "PATCH owner -"},
         {"GET viewer r1", "POST owner r1", "PATCH owner r1", "PATCH member -"},
         "Shared Social Reach requires a supported server; only the owner can edit it"},
        {"publication-metrics", {{"publicationMetrics", true}}, {{{"publicationMetrics", 1}}},
         {"GET viewer -", "POST owner -"}, {"POST member -", "PATCH owner -"},
         "Platform measurements require a supported server; only the owner can refresh them"},
        {"community-topic-schedules", cw({{"communityTopicScheduling", 1}}), {cw({{"communityTopicScheduling", 1.0}})},
         {"GET viewer -", "POST owner -", "PATCH owner r1"}, {"POST member -", "DELETE owner r1"},
         "Recurring community topic preparation is unavailable or owner-only on this business server"},
        {"community-reviews", {{"communityReviews", true}}, {{{"communityReviews", 1}}},
         {"PATCH viewer r1", "GET none -"}, {"POST owner -", "DELETE owner r1"},
         "Community reviews are unavailable on this business server"},
        {"editorial-connections", cw({{"editorialDelivery", true}}), {cw({{"editorialDelivery", 1}})},
         {"GET owner -", "POST owner -", "PATCH owner r1"}, {"GET member -", "DELETE owner r1"}, mail},
        {"editorial-deliveries", cw({{"editorialDelivery", true}}), {{{"editorialDelivery", true}}},
         {"POST owner -"}, {"GET viewer -"}, mail},
        {"editorial-reminders", cw({{"editorialReminders", true}}), {cw({{"editorialReminders", "true"}})},
         {"GET viewer -", "PATCH viewer r1"}, {"POST owner -"},
         "Editorial reminders are unavailable on this business server"},
        {"website-deployments", {{"websiteDeployments", true}}, {{{"websiteDeployments", 1}}},
         {"PATCH owner r1"}, {"GET member -", "DELETE owner r1"},
         "Website deployment requires owner access and an explicitly configured server"},
        {"website-projects", {{"websiteProjects", true}}, {{{"websiteProjects", 1}}},
         {"DELETE viewer r1", "POST none -", "GET 5 -"}, {},
         "Shared Website Studio is unavailable on this business server"},
        {"support-mailbox-draft-policy", {{"supportMailboxAutoDrafts", true}}, {{{"supportMailboxAutoDrafts", 1}}},
         {"GET owner -", "PATCH owner -"}, {"POST owner -", "GET member -"},
         "Automatic mailbox drafts require owner access and an updated server"},
        {"support-draft-jobs", {{"supportDrafts", true}}, {{{"supportDrafts", 1}}},
         {"POST owner -"}, {"POST member -", "DELETE owner r1"},
         "Shared support drafting requires owner access and an updated server"},
        {"support-mailboxes", {{"supportMailbox", true}}, {{{"supportMailbox", 1}}},
         {"GET owner -"}, {"GET viewer -"},
         "Shared support mailbox requires owner access and an updated server"},
        {"support-cases", {{"supportCases", true}}, {{{"supportCases", 1}}},
         {"PATCH owner r1"}, {"PATCH 5 r1"}, "Shared support cases require owner access and an updated server"},
        {"outreach-drafts", {{"outreachDrafts", true}}, {{{"outreachDrafts", 1}}},
         {"POST member -"}, {"PATCH viewer r1", "DELETE owner r1"},
         "Outreach drafts are unavailable or read-only for this connection"},
        {"youtube-authorization", {{"youtubeAuthorization", {{"redirectUri", ""}}}},
         {{{"youtubeAuthorization", {{"redirectUri", 5}}}}, {{"youtubeAuthorization", "x"}}},
         {"GET owner -", "POST owner -"}, {"GET member -", "PATCH owner -"},
         "YouTube connection is unavailable or owner-only for this server"},
        {"auto-ops", {{"autoOps", {{"routines", true}}}}, {{{"autoOps", {{"routines", 1}}}}},
         {"GET viewer -", "DELETE owner r1"}, {"POST member -"}, doru},
        {"auto-ops-objectives", {{"autoOps", {{"routines", true}}}}, {{{"autoOps", true}}},
         {"PATCH owner r1"}, {"PATCH viewer r1"}, doru},
        {"media-source-productions", {{"mediaProductionSourceLookup", true}}, {{{"mediaProductionSourceLookup", 1}}},
         {"GET viewer r1"}, {"GET viewer -", "POST owner r1"},
         "Saved-source production lookup is unavailable for this connection"},
        {"media-productions", {{"mediaProduction", true}}, {{{"mediaProduction", 1}}},
         {"POST member -", "DELETE none r1"}, {"DELETE viewer r1", "PATCH owner r1"},
         "Video production is unavailable or read-only for this connection"},
        {"media-posts", {{"mediaPublishingPlatforms", Json::array({nullptr})}},
         {{{"mediaPublishingPlatforms", Json::array()}}, {{"mediaPublishingPlatforms", {{"a", 1}}}}},
         {"GET viewer -", "POST owner -"}, {"POST member -", "DELETE owner r1"},
         "Video publishing is unavailable or owner-only for this connection"},
        {"media-reviews", {{"mediaReviews", true}}, {{{"mediaReviews", 1}}},
         {"PATCH member r1"}, {"PATCH viewer r1"},
         "Video reviews are unavailable or read-only for this connection"},
        {"media-motion-projects", {{"mediaMotionProjects", true}}, {{{"mediaMotionProjects", 1}}},
         {"DELETE owner r1"}, {"POST member -"}, motion},
        {"media-motion", {{"mediaMotion", true}}, {{{"mediaMotion", 1}}},
         {"PATCH owner r1", "GET viewer -"}, {"DELETE member r1"}, motion},
        {"media-providers", {{"mediaProviders", true}}, {{{"mediaProviders", 1}}},
         {"PATCH owner -"}, {"POST owner -", "PATCH member -"},
         "Media provider settings are unavailable or require the business owner"},
        {"media-image-edits", {{"mediaImageEdits", true}}, {{{"mediaImageEdits", 1}}},
         {"DELETE owner r1"}, {"PATCH owner r1"}, "Image edits are unavailable or require the business owner"},
        {"media-storyboards", {{"mediaStoryboards", true}}, {{{"mediaStoryboards", 1}}},
         {"POST none -"}, {"DELETE viewer r1"}, "Storyboards are unavailable or read-only for this connection"},
        {"media-projects", {{"mediaProjects", true}}, {{{"mediaProjects", 1}}},
         {"PATCH member r1"}, {"DELETE owner r1"}, "Video projects are unavailable or read-only for this connection"},
        {"primary-voice", {{"primaryVoice", true}}, {{{"primaryVoice", 1}}},
         {"GET member -", "DELETE none r1"}, {"GET viewer -", "PATCH owner -"},
         "Company voice requires a business server update"},
        {"conversation-speech", {{"conversationSpeech", true}}, {{{"conversationSpeech", 1}}},
         {"POST owner -"}, {"POST viewer -"}, "Spoken replies are unavailable for this connection"},
        {"news-schedule", {{"newsWorkflow", {{"review", true}}}}, {{{"newsWorkflow", {{"review", 1}}}}},
         {"GET viewer -", "POST owner -"}, {"POST member -"}, news},
        {"news-scans", {{"newsWorkflow", {{"review", true}, {"scanning", true}}}},
         {{{"newsWorkflow", {{"scanning", true}}}}},
         {"POST member -", "PATCH member r1", "DELETE member r1"}, {"POST viewer -", "PATCH viewer r1"}, news},
        {"news-articles", {{"newsWorkflow", {{"review", true}}}}, {{{"newsWorkflow", nullptr}}},
         {"DELETE owner r1"}, {"DELETE member r1"}, news},
        {"team-search", {{"teamSearch", true}}, {{{"teamSearch", 1}}},
         {"POST viewer r1"}, {"POST viewer -", "GET owner r1"}, "Team search requires a server update"},
        {"team-activity", {{"teamActivity", true}}, {{{"teamActivity", 1}}},
         {"GET viewer r1"}, {"POST owner -"}, "Team notifications are unavailable for this connection"},
        {"team-reads", {{"teamReadState", true}}, {{{"teamReadState", 1}}},
         {"POST viewer r1"}, {"POST owner -"}, "Team read tracking is unavailable for this connection"},
        {"team-messages", {{"teamChat", true}}, {{{"teamChat", 1}}},
         {"POST member -"}, {"POST viewer -", "PATCH owner r1"}, chat},
        {"team-people", {{"teamChat", true}}, {{{"teamChat", "true"}}}, {"GET viewer -"}, {"DELETE owner r1"}, chat},
        {"media-renders", {{"mediaRendering", true}}, {{{"mediaRendering", 1}}},
         {"PATCH viewer r1"}, {"DELETE owner r1"}, "Video rendering is unavailable on this business server"},
        {"media-assets", {{"mediaAssets", false}}, {{{"mediaAssets", nullptr}}},
         {"POST viewer -"}, {"DELETE owner r1"}, storage},
        {"media-chunks", {{"mediaAssets", Json::object()}}, {{{"mediaChunks", true}}},
         {"GET none -"}, {"DELETE owner r1"}, storage},
        {"campaign-products", cw({{"records", true}, {"productDeletion", 1}}), {cw({{"productDeletion", 1}})},
         {"DELETE owner r1", "POST viewer -"}, {"DELETE owner -", "DELETE member r1"}, campaigns},
        {"contacts", {{"areas", {"tasks", "contacts"}}}, {{{"areas", Json::array({"tasks"})}}, {{"areas", "contacts"}}},
         {"DELETE viewer r1", "GET none -"}, {}, records},
        {"deals", {{"areas", Json::array({"deals"})}}, {{{"areas", Json::array({"Deals"})}}}, {"PATCH viewer r1"}, {}, records},
        {"activities", {{"areas", Json::array({"activities"})}}, {{{"areas", Json::array({Json{{"activities", true}}})}}},
         {"POST 5 -"}, {}, records},
        {"task-actions", {{"taskActionApprovals", true}}, {{{"taskActionApprovals", 1}}},
         {"GET viewer r1", "POST viewer r1"}, {"GET owner -", "DELETE owner r1"},
         "Task actions are unavailable on this business server"},
        {"ai-settings", kNoCaps, {}, {"GET owner -", "PATCH owner -"},
         {"GET member -", "GET none -", "GET owner r1", "POST owner -"},
         "Only the business owner can manage AI settings"},
        {"invitation-emails", {{"emailInvitations", true}}, {{{"emailInvitations", 1}}},
         {"DELETE owner r1", "GET owner -"}, {"GET member -"},
         "Email invitations require a server update and configured email delivery"},
    };
    // These six differ in nothing but their name. Reading, creating and changing are open to a
    // viewer, to no role and to the role 5, while DELETE is refused even to the owner. Deleting a
    // campaign product is possible, which is why that resource has its own row.
    for (const char* name : {"campaign-performance", "campaigns", "campaign-sources",
                             "campaign-reviews", "campaign-posts", "publishing-connections"})
        rows.push_back({name, cw({{"records", true}}), {cw({{"records", 1}}), {{"records", true}}},
                        {"PATCH viewer r1", "GET none -", "POST 5 -"}, {"DELETE owner r1"}, campaigns});
    return rows;
}

// Takes every row through three questions: do the allowed requests pass with the capability, do
// the same requests fail without it or with a wrong value, and do the refused ones fail although
// the capability is there. Each failure has to give the row's own sentence, so a refusal for some
// other reason is caught too.
TEST(ResourceRules, EveryMainTableRow) {
    const auto rows = main_rows();
    // The table holds 72 rows and the loop adds 6. Without this count a row that got lost would
    // simply not be tried, and the test would still pass.
    EXPECT_EQ(rows.size(), 78u);
    for (const auto& row : rows) {
        for (const auto& req : row.allowed) {
            EXPECT_EQ(decide(row.resource, req, row.caps), "ok") << row.resource << " " << req;
            // A row without a condition, such as ai-settings, would pass with an empty document,
            // so asking for its refusal there would be wrong. Such a row also has no wrong
            // documents for the next loop.
            if (row.caps != kNoCaps)
                EXPECT_EQ(decide(row.resource, req, kNoCaps), row.sentence)
                    << row.resource << " " << req << " without the capability";
            for (const auto& wrong : row.wrong)
                EXPECT_EQ(decide(row.resource, req, wrong), row.sentence)
                    << row.resource << " " << req << " with " << wrong;
        }
        // The full capability document is used on purpose. For "POST member -" on business data
        // that only the owner may change, the refusal can then come from the role alone.
        for (const auto& req : row.refused)
            EXPECT_EQ(decide(row.resource, req, row.caps), row.sentence) << row.resource << " " << req;
    }
}

// Some resources ask more of one method than of another, which a main-table row can't show, since
// it grants all its capabilities together. The cases here take the extra capability away and show
// that the one method is refused while another still passes.
TEST(ResourceRules, PerMethodConditions) {
    struct Case {
        std::string resource, req;
        Json caps;
        std::string outcome;
    };
    const std::string evidence =
        "Sales evidence requires a supported server; only the owner can collect or acknowledge it";
    const std::string reach =
        "Shared Social Reach requires a supported server; only the owner can edit it";
    // Each resource appears with a refused and a passing request. With "review" alone, a member's
    // POST on news-scans is refused for want of "scanning", but the PATCH is "ok". The values are
    // checked for type again: "socialReachRefresh" as 1 is refused where true is needed, and
    // "productDeletion" as true is refused where the main table passes with 1.
    const std::vector<Case> cases = {
        {"sales-evidence", "POST owner -", {{"salesEvidence", true}}, evidence},
        {"sales-evidence", "PATCH owner r1", {{"salesEvidence", true}}, "ok"},
        {"social-reach", "POST owner -", {{"socialReach", true}, {"socialReachRefresh", 1}}, reach},
        {"social-reach", "PATCH owner -", {{"socialReach", true}}, "ok"},
        {"news-scans", "POST member -", {{"newsWorkflow", {{"review", true}}}},
         "News operation unavailable for this connection"},
        {"news-scans", "PATCH member r1", {{"newsWorkflow", {{"review", true}}}}, "ok"},
        {"campaign-products", "DELETE owner r1", cw({{"records", true}, {"productDeletion", true}}),
         "Campaign workflows are unavailable on this business server"},
        {"campaign-products", "PATCH owner r1", cw({{"records", true}}), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.resource, c.req, c.caps), c.outcome) << c.resource << " " << c.req;
}

// ---- resources with their own rules ----------------------------------------------

struct Step {
    std::string resource, req;
    Json caps;
    // JSON null can't mark the missing body, because null is a value that a body could have. The
    // discarded type doesn't occur in ordinary JSON.
    Json body;  // discarded: no body
    std::string outcome;
};

const Json kNoBody = Json(Json::value_t::discarded);

// Turns each step into a call of `decide`. The same request comes back several times with other
// capabilities or another body, so the failure message prints both; the resource and request alone
// would not tell which step failed.
void run_steps(const std::vector<Step>& steps) {
    for (const auto& c : steps) {
        // The pointer refers to the body inside the step, which outlives the call because the
        // caller's vector stays in place during the loop.
        const Json* body = c.body.is_discarded() ? nullptr : &c.body;
        EXPECT_EQ(decide(c.resource, c.req, c.caps, body), c.outcome)
            << c.resource << " " << c.req << " caps " << c.caps << " body " << c.body;
    }
}

// These resources have one sentence for "the server can't do this" and another for "your role may
// not do this". The steps fix which is given when both apply. The order is not the same for all of
// them, so changing one resource to match another would change what the user is told.
TEST(SpecialRules, ViewersAndNonOwnersAreToldSo) {
    // The capability comes first: a viewer's POST with "productFeatureIdeas" as 1 gets this
    // sentence, and the same kind of request with true gets the one about viewing. Reading needs
    // an id, so GET without one ends here as well, and so does a PATCH even by the owner.
    const std::string ideas = "Update the business server for product feature ideas";
    // The viewing sentence is kept for POST. A viewer's PATCH gets this one instead, because no
    // role may PATCH a design. The string "true", the number 1 and null are each tried as values
    // that do not count as true.
    const std::string design = "Update the business server for Design Studio";
    const std::string decks = "Update the business server for Pitch Deck Studio";
    // For this resource the id decides before the role: GET needs one and POST must not have one.
    // A viewer's POST with r1 therefore gets this sentence, and without an id the one about
    // viewing.
    const std::string discovery = "Update the business server for product feature discovery";
    // No id is accepted by this resource at all. "POST member r1" is refused for its id with this
    // sentence, while "POST member -" gets as far as the role and is told that only the owner may
    // manage the pilot.
    const std::string fb =
        "Update the business server for the Facebook Comment-to-Link pilot; no local fallback was used";
    // GET takes an id and POST takes none. The owner's POST with r1 fails on that, and a viewer's
    // POST without an id fails on the role, with a sentence of its own.
    const std::string objectives = "Update the business server for shared Doru Red objectives";
    // Here both GET and POST need an id. A member's POST without one gets this sentence; with an
    // id and no role in the document, the refusal names the owner.
    const std::string research = "Update the business server for research recommendations";
    const Json feature = {{"productFeatureIdeas", true}};
    const Json studio = {{"designStudio", true}};
    const Json pitch = {{"pitchDecks", true}};
    const Json disc = {{"productDiscovery", true}};
    // The capability is the number 1, not a flag: the same member set to true is refused, even to
    // the owner.
    const Json pilot = {{"facebookCommentPilot", 1}};
    const Json shared = {{"sharedObjectiveOps", 1}};
    // Nested on purpose: the last step gives the same member at the top level, and the owner's
    // POST is refused.
    const Json recs = cw({{"researchRecommendations", 1}});
    run_steps({
        {"product-feature-ideas", "GET viewer r1", feature, kNoBody, "ok"},
        {"product-feature-ideas", "GET viewer -", feature, kNoBody, ideas},
        {"product-feature-ideas", "POST member -", feature, kNoBody, "ok"},
        {"product-feature-ideas", "POST viewer r1", feature, kNoBody, "Your access allows viewing feature ideas"},
        {"product-feature-ideas", "POST viewer -", {{"productFeatureIdeas", 1}}, kNoBody, ideas},
        {"product-feature-ideas", "PATCH owner r1", feature, kNoBody, ideas},
        {"design-projects", "GET viewer -", studio, kNoBody, "ok"},
        {"design-projects", "POST none -", studio, kNoBody, "ok"},
        {"design-projects", "POST viewer -", studio, kNoBody, "Your access allows viewing saved designs"},
        {"design-projects", "PATCH viewer r1", studio, kNoBody, design},
        {"design-projects", "GET owner -", {{"designStudio", "true"}}, kNoBody, design},
        {"design-projects", "GET owner -", {{"designStudio", 1}}, kNoBody, design},
        {"design-projects", "GET owner -", {{"designStudio", nullptr}}, kNoBody, design},
        {"pitch-decks", "POST viewer r1", pitch, kNoBody, "Your access allows viewing saved decks"},
        {"pitch-decks", "DELETE owner r1", pitch, kNoBody, decks},
        {"pitch-decks", "GET viewer r1", kNoCaps, kNoBody, decks},
        {"product-discovery", "GET viewer r1", disc, kNoBody, "ok"},
        {"product-discovery", "POST member -", disc, kNoBody, "ok"},
        {"product-discovery", "POST viewer -", disc, kNoBody, "Your access allows viewing product features"},
        {"product-discovery", "POST viewer r1", disc, kNoBody, discovery},
        {"product-discovery", "GET owner -", disc, kNoBody, discovery},
        {"facebook-comment-pilot", "GET viewer -", pilot, kNoBody, "ok"},
        {"facebook-comment-pilot", "GET viewer r1", pilot, kNoBody, fb},
        {"facebook-comment-pilot", "POST owner -", pilot, kNoBody, "ok"},
        {"facebook-comment-pilot", "POST member -", pilot, kNoBody, "Only the owner can manage the Facebook pilot"},
        {"facebook-comment-pilot", "POST member r1", pilot, kNoBody, fb},
        {"facebook-comment-pilot", "POST owner -", {{"facebookCommentPilot", true}}, kNoBody, fb},
        {"shared-auto-ops", "GET viewer r1", shared, kNoBody, "ok"},
        {"shared-auto-ops", "POST viewer -", shared, kNoBody, "Only the owner can manage Doru Red objectives"},
        {"shared-auto-ops", "POST owner r1", shared, kNoBody, objectives},
        {"shared-auto-ops", "PATCH owner -", shared, kNoBody, objectives},
        {"campaign-recommendations", "GET viewer r1", recs, kNoBody, "ok"},
        {"campaign-recommendations", "GET viewer -", recs, kNoBody, research},
        {"campaign-recommendations", "POST owner r1", recs, kNoBody, "ok"},
        {"campaign-recommendations", "POST none r1", recs, kNoBody, "Only the owner can decide research recommendations"},
        {"campaign-recommendations", "POST member -", recs, kNoBody, research},
        {"campaign-recommendations", "POST owner r1", {{"researchRecommendations", 1}}, kNoBody, research},
    });
}

// Three resources in which the body or a second capability changes the answer. Most steps come in
// pairs that differ in a single point, so that the point itself can be read off from the outcome.
TEST(SpecialRules, PluginsDeploymentAndProspects) {
    const std::string update = "Update the business server for Team plugins";
    // A member may POST one thing: a body whose "operation" is the string "request". "install",
    // the number 1 and a missing body all lead to this refusal. A viewer and a person without a
    // role are refused even with "request", so it is the role member that opens the exception and
    // not merely being something other than the owner.
    const std::string owner_only = "Only the business owner can manage Team plugins";
    // Covers the missing capability, the wrong shape and the wrong role. DELETE by a member gets
    // this sentence even when every capability is there, so the role is judged before the one
    // about managing agents could apply.
    const std::string deploy = "Team deployment requires the updated server and its owner";
    // Given to the owner when the server has deployment but not the agent capabilities. For a POST
    // it is enough that the body has an "agent" member, even a null one: without that member the
    // same POST passes. A DELETE gets it with no body at all.
    const std::string agents = "Update this business server before managing agents";
    // One sentence for every refusal of this resource, so the steps can show that a request is
    // refused but not which condition did it; compare neighbouring steps to see that.
    const std::string prospects = "Prospect discovery requires a supported server and owner access";
    const Json plugins = {{"teamPlugins", true}};
    // Holds both agent capabilities at once. A step further down leaves "teamAgentManagement" out
    // and shows that the owner's PATCH passes with "teamAgentEditing" alone.
    const Json deployment = {{"teamDeployment", true}, {"teamAgentEditing", true}, {"teamAgentManagement", true}};
    const Json bare_deployment = {{"teamDeployment", true}};
    const Json sales = {{"salesProspects", true}, {"salesProspectCollection", true}};
    // Which collection capability a POST needs depends on "kind" in the body. Without a body it is
    // "salesProspectCollection"; with "podcast" it is "podcastProspectCollection", and having the
    // other one does not help. The kind "blog" is refused with this document, which has the
    // podcast capability alone. GET and PATCH need neither.
    const Json podcasts = {{"salesProspects", true}, {"podcastProspectCollection", true}};
    run_steps({
        {"team-plugins", "GET viewer -", plugins, kNoBody, "ok"},
        {"team-plugins", "GET viewer r1", plugins, kNoBody, update},
        {"team-plugins", "PATCH owner -", plugins, kNoBody, update},
        {"team-plugins", "GET owner -", {{"teamPlugins", 1}}, kNoBody, update},
        {"team-plugins", "POST owner -", plugins, kNoBody, "ok"},
        {"team-plugins", "POST member -", plugins, {{"operation", "request"}}, "ok"},
        {"team-plugins", "POST member -", plugins, {{"operation", "install"}}, owner_only},
        {"team-plugins", "POST member -", plugins, {{"operation", 1}}, owner_only},
        {"team-plugins", "POST member -", plugins, kNoBody, owner_only},
        {"team-plugins", "POST viewer -", plugins, {{"operation", "request"}}, owner_only},
        {"team-plugins", "POST none -", plugins, {{"operation", "request"}}, owner_only},
        {"team-deployment", "GET viewer -", bare_deployment, kNoBody, "ok"},
        {"team-deployment", "GET viewer r1", bare_deployment, kNoBody, deploy},
        {"team-deployment", "POST member -", deployment, kNoBody, deploy},
        {"team-deployment", "POST owner -", bare_deployment, kNoBody, "ok"},
        {"team-deployment", "POST owner -", bare_deployment, {{"agent", nullptr}}, agents},
        {"team-deployment", "POST owner -", deployment, {{"agent", nullptr}}, "ok"},
        {"team-deployment", "PATCH owner -", bare_deployment, kNoBody, deploy},
        {"team-deployment", "PATCH owner -", {{"teamDeployment", true}, {"teamAgentEditing", true}}, kNoBody, "ok"},
        {"team-deployment", "DELETE owner -", bare_deployment, kNoBody, agents},
        {"team-deployment", "DELETE owner -", deployment, kNoBody, "ok"},
        {"team-deployment", "DELETE member -", deployment, kNoBody, deploy},
        {"sales-prospects", "GET viewer r1", {{"salesProspects", true}}, kNoBody, "ok"},
        {"sales-prospects", "PATCH owner r1", {{"salesProspects", true}}, kNoBody, "ok"},
        {"sales-prospects", "PATCH member r1", sales, kNoBody, prospects},
        {"sales-prospects", "POST owner -", sales, kNoBody, "ok"},
        {"sales-prospects", "POST owner -", sales, {{"kind", "podcast"}}, prospects},
        {"sales-prospects", "POST owner -", podcasts, {{"kind", "podcast"}}, "ok"},
        {"sales-prospects", "POST owner -", podcasts, {{"kind", "blog"}}, prospects},
        {"sales-prospects", "POST member -", sales, kNoBody, prospects},
        {"sales-prospects", "DELETE owner r1", sales, kNoBody, prospects},
        {"sales-prospects", "GET owner -", {{"salesProspectCollection", true}}, kNoBody, prospects},
    });
}

// Four resources in which the id, the body or a second capability selects another set of rules.
// For the first two, certain ids are words with a meaning: "permissions" for presenters, "catalog"
// and "providers" for voice settings. "r1" stands for an ordinary record.
TEST(SpecialRules, PresentersVoiceNewsAndChats) {
    // Unlike most tables above, reading needs a known role here: GET with no role or with the role
    // 5 is refused although the capability is there, and a viewer's GET passes.
    const std::string presenter = "Presenter operation is unavailable or requires the owner's permission";
    // Without an id the settings go by "voiceConfiguration", and the owner alone may PATCH them.
    // With an id they go by "voiceProviderCatalog": "catalog" can be read, even without a role,
    // and "providers" can be patched by the owner, but not the other way round. Any other id, such
    // as "other", is refused.
    const std::string voice = "Voice settings are unavailable or require the business owner";
    // The first of two stages for briefs: "review" has to be true and the role must be allowed to
    // write. A document with "briefs" but no "review" stops here, and so does a viewer's POST.
    const std::string news = "News operation unavailable for this connection";
    // The second stage, reached once the first has passed: "briefs" itself is missing, or the
    // method is one that briefs don't have. A member's PATCH gets this sentence although the
    // member may POST and DELETE.
    const std::string briefs = "News briefs are unavailable or read-only for this connection";
    const std::string chat = "Team chat is unavailable or read-only for this connection";
    // Given when the body asks to leave and the server has chat but not "teamGroupLeaving". With
    // the capabilities the other way round, the refusal is the general chat sentence, so chat is
    // checked first.
    const std::string leave = "Leaving groups requires a business server update";
    const Json presenters = {{"mediaPresenters", true}};
    // This second capability lets a member create presenters. It does nothing for a viewer, whose
    // DELETE stays refused, and the owner does not need it: the owner's PATCH passes with
    // "mediaPresenters" alone.
    const Json generating = {{"mediaPresenters", true}, {"canGeneratePresenters", true}};
    // Opens the id "permissions" to the owner, for GET and PATCH; POST stays refused. A member and
    // a viewer can't even read it.
    const Json permissions = {{"mediaPresenters", true}, {"mediaPresenterPermissions", true}};
    const Json voices = {{"voiceConfiguration", true}};
    const Json catalog = {{"voiceProviderCatalog", true}};
    const Json review = {{"newsWorkflow", {{"review", true}}}};
    const Json both = {{"newsWorkflow", {{"review", true}, {"briefs", true}}}};
    const Json chats = {{"teamChat", true}};
    const Json leaving = {{"teamChat", true}, {"teamGroupLeaving", true}};
    // The one PATCH of a chat that a viewer may make. Without this body the same viewer is
    // refused, and a member's PATCH needs "teamGroupManagement" instead.
    const Json leave_body = {{"decision", "leave"}};
    run_steps({
        {"media-presenters", "GET none -", presenters, kNoBody, presenter},
        {"media-presenters", "GET 5 -", presenters, kNoBody, presenter},
        {"media-presenters", "GET viewer r1", presenters, kNoBody, "ok"},
        {"media-presenters", "GET viewer -", {{"mediaPresenters", 1}}, kNoBody, presenter},
        {"media-presenters", "POST member -", presenters, kNoBody, presenter},
        {"media-presenters", "POST member -", generating, kNoBody, "ok"},
        {"media-presenters", "DELETE viewer r1", generating, kNoBody, presenter},
        {"media-presenters", "PATCH owner r1", presenters, kNoBody, "ok"},
        {"media-presenters", "GET owner permissions", presenters, kNoBody, presenter},
        {"media-presenters", "GET owner permissions", permissions, kNoBody, "ok"},
        {"media-presenters", "PATCH owner permissions", permissions, kNoBody, "ok"},
        {"media-presenters", "POST owner permissions", permissions, kNoBody, presenter},
        {"media-presenters", "GET member permissions", permissions, kNoBody, presenter},
        {"media-presenters", "GET viewer permissions", permissions, kNoBody, presenter},
        {"voice-settings", "GET viewer -", voices, kNoBody, "ok"},
        {"voice-settings", "PATCH owner -", voices, kNoBody, "ok"},
        {"voice-settings", "PATCH member -", voices, kNoBody, voice},
        {"voice-settings", "GET none catalog", catalog, kNoBody, "ok"},
        {"voice-settings", "GET none catalog", voices, kNoBody, voice},
        {"voice-settings", "PATCH owner catalog", catalog, kNoBody, voice},
        {"voice-settings", "PATCH owner providers", catalog, kNoBody, "ok"},
        {"voice-settings", "GET owner providers", catalog, kNoBody, voice},
        {"voice-settings", "GET owner other", catalog, kNoBody, voice},
        {"voice-settings", "POST owner -", voices, kNoBody, voice},
        {"voice-settings", "DELETE owner -", voices, kNoBody, voice},
        {"news-briefs", "GET viewer -", both, kNoBody, "ok"},
        {"news-briefs", "POST viewer -", both, kNoBody, news},
        {"news-briefs", "POST member -", both, kNoBody, "ok"},
        {"news-briefs", "DELETE member r1", both, kNoBody, "ok"},
        {"news-briefs", "PATCH member r1", both, kNoBody, briefs},
        {"news-briefs", "GET member -", review, kNoBody, briefs},
        {"news-briefs", "GET member -", {{"newsWorkflow", {{"briefs", true}}}}, kNoBody, news},
        {"team-chats", "PATCH viewer r1", leaving, leave_body, "ok"},
        {"team-chats", "PATCH viewer r1", leaving, kNoBody, chat},
        {"team-chats", "PATCH viewer r1", chats, leave_body, leave},
        {"team-chats", "PATCH viewer r1", {{"teamGroupLeaving", true}}, leave_body, chat},
        {"team-chats", "GET viewer -", chats, kNoBody, "ok"},
        {"team-chats", "POST viewer -", chats, kNoBody, chat},
        {"team-chats", "POST member -", chats, kNoBody, "ok"},
        {"team-chats", "PATCH member r1", chats, kNoBody, chat},
        {"team-chats", "PATCH member r1", {{"teamChat", true}, {"teamGroupManagement", true}}, kNoBody, "ok"},
        {"team-chats", "DELETE owner r1", chats, kNoBody, chat},
    });
}

// Several rules here look at whether a body member exists, not at what it holds, so null is used
// as a value to separate "present" from "has content". Other steps show whether the capability,
// the method or the body is judged first.
TEST(SpecialRules, CommunityAndCampaignDrafts) {
    const std::string topics = "Community topics are unavailable or read-only on this business server";
    // A body with "composition" calls for the newer capability whatever the method: even a
    // viewer's GET gets this sentence when the member is there with the value null.
    const std::string mixes = "Update this business server before changing community content mixes";
    const std::string welcomes = "Community welcomes are unavailable on this business server";
    // The member is looked for inside "replies", and only if "replies" is an object. The string
    // "publicStyle" in its place has no members, so that POST passes without the newer capability.
    const std::string style = "Update this business server before changing public host style";
    // Having "scope" in the body is judged before everything else about drafts. A DELETE with a
    // scope and no capabilities gets this sentence, although the method and the missing "records"
    // would each refuse it too. With "communityTopics" and "records" the scope "community" passes.
    const std::string standalone =
        "Update this business server before preparing standalone community drafts";
    const std::string campaigns = "Campaign workflows are unavailable on this business server";
    const Json topic_caps = cw({{"communityTopics", true}});
    // "communityTopics" is a boolean and "communityTopicComposition" is the number 1. A step below
    // sets the second to true as well and is refused.
    const Json composition = cw({{"communityTopics", true}, {"communityTopicComposition", 1}});
    const Json welcome_caps = {{"communityWelcomes", true}};
    // Enough for drafts and for reading performance evidence. Evidence answers a POST or DELETE
    // with "read-only" before it looks at the capabilities, so that sentence comes with this
    // document and with an empty one. Conversations are the opposite: without their area a DELETE
    // gets the sentence about records, and with it the one about the unsupported operation.
    const Json records = cw({{"records", true}});
    run_steps({
        {"community-topics", "GET viewer -", topic_caps, kNoBody, "ok"},
        {"community-topics", "POST viewer -", topic_caps, kNoBody, topics},
        {"community-topics", "PATCH member r1", topic_caps, kNoBody, "ok"},
        {"community-topics", "DELETE owner r1", topic_caps, kNoBody, topics},
        {"community-topics", "GET viewer -", topic_caps, {{"composition", nullptr}}, mixes},
        {"community-topics", "POST owner -", composition, {{"composition", 1}}, "ok"},
        {"community-topics", "POST owner -", cw({{"communityTopics", true}, {"communityTopicComposition", true}}),
         {{"composition", 1}}, mixes},
        {"community-welcomes", "PATCH viewer r1", welcome_caps, kNoBody, "ok"},
        {"community-welcomes", "DELETE owner r1", welcome_caps, kNoBody, welcomes},
        {"community-welcomes", "POST owner -", welcome_caps, {{"replies", {{"publicStyle", nullptr}}}}, style},
        {"community-welcomes", "POST owner -", welcome_caps, {{"replies", "publicStyle"}}, "ok"},
        {"community-welcomes", "POST owner -", {{"communityWelcomes", true}, {"communityPublicHostStyle", 1}},
         {{"replies", {{"publicStyle", "warm"}}}}, "ok"},
        {"campaign-drafts", "POST viewer -", records, kNoBody, "ok"},
        {"campaign-drafts", "POST viewer -", records, {{"scope", nullptr}}, standalone},
        {"campaign-drafts", "POST viewer -", cw({{"records", true}, {"communityTopics", true}}),
         {{"scope", "community"}}, "ok"},
        {"campaign-drafts", "DELETE owner r1", records, kNoBody, campaigns},
        {"campaign-drafts", "DELETE owner r1", kNoCaps, {{"scope", 1}}, standalone},
        {"campaign-performance-evidence", "POST owner -", kNoCaps, kNoBody, "Campaign evidence is read-only"},
        {"campaign-performance-evidence", "DELETE owner r1", records, kNoBody, "Campaign evidence is read-only"},
        {"campaign-performance-evidence", "GET viewer r1", records, kNoBody, "ok"},
        {"campaign-performance-evidence", "GET viewer r1", kNoCaps, kNoBody, campaigns},
        {"conversations", "DELETE owner r1", {{"areas", Json::array({"conversations"})}}, kNoBody,
         "Unsupported conversation operation"},
        {"conversations", "DELETE owner r1", kNoCaps, kNoBody,
         "This business server does not support the requested records; no local fallback was used"},
        {"conversations", "PATCH viewer r1", {{"areas", Json::array({"conversations"})}}, kNoBody, "ok"},
    });
}

// The steps of one resource, in the order they are asked: automatic drafts, languages, cadence,
// hours, and last the general campaign rule on "records" and the method. The first that fails
// gives the answer, so each case fulfils the steps before the one it is about.
TEST(SpecialRules, DraftSchedulesTheirFiveSteps) {
    const std::string automatic = "Automatic draft preparation is unavailable on this business server";
    // Asked when the body has a "community" member, even null, and the server lacks
    // "communityDrafts". With that capability the same null body goes through all the later steps,
    // since there are no languages in it to look at.
    const std::string languages = "Update this business server before changing community draft languages";
    // A body with "communityCadenceVersion" needs "communityDraftCadence", which `base` lacks. The
    // cases try the value 2 and expect this sentence.
    const std::string cadence_version =
        "Update this business server before changing community preparation cadence";
    // Asked for two kinds of plan when the cadence capability is missing: one whose end hour lies
    // below its start hour, so that it runs over midnight, and one that has no calendar and so
    // goes by an interval.
    const std::string interval =
        "Update this business server before using interval or overnight community preparation";
    // Comes last. With "automaticDrafts" alone even a GET stops here for want of "records", and
    // the owner's DELETE stops here although `full` has everything.
    const std::string campaigns = "Campaign workflows are unavailable on this business server";
    const Json base = cw({{"automaticDrafts", true}, {"communityDrafts", true}, {"records", true}});
    const Json full = cw({{"automaticDrafts", true}, {"communityDrafts", true}, {"records", true},
                          {"communityDraftCadence", true}});
    // Builds the body for the hour cases: the given list becomes "languages" inside "community".
    // Without the flag the body has no "calendar" member. One step writes its body out by hand
    // because it needs a null calendar, which has to count as none.
    const auto community = [](const Json& hours, bool calendar) {
        Json b = {{"community", {{"languages", hours}}}};
        if (calendar) b["calendar"] = Json::object();
        return b;
    };
    // 22 to 6 crosses midnight: with `base` it is refused although a calendar is given, and with
    // `full` it passes.
    const Json night = Json::array({Json{{"startHour", 22}, {"endHour", 6}}});
    // 22 to 23 stays within the day, so with a calendar it needs no extra capability. The same
    // hours without a calendar are refused as an interval, which shows that the two reasons are
    // independent.
    const Json day = Json::array({Json{{"startHour", 22}, {"endHour", 23}}});
    // None of the three entries has a usable pair of hours: 6.0 is not an integer, the second has
    // no end, and 5 is not an object. Taken as a number, 6.0 would lie below 22 and the plan would
    // be refused; the expected "ok" shows that such entries are passed over and do not cause an
    // error.
    const Json skipped = Json::array({Json{{"startHour", 22}, {"endHour", 6.0}}, Json{{"startHour", 22}}, 5});
    // Negative numbers still take part in the comparison: -2 lies below -1, so the plan counts as
    // running over midnight. There is no check here that an hour lies within a day.
    const Json signed_values = Json::array({Json{{"startHour", -1}, {"endHour", -2}}});
    // The start is the largest unsigned 64-bit number. Compared as such, it would lie above the
    // end 0 and the plan would be refused, yet "ok" is expected. A change to how the hours are
    // read has to keep this outcome.
    const Json beyond = Json::array({Json{{"startHour", 18446744073709551615ull}, {"endHour", 0}}});
    run_steps({
        {"campaign-draft-schedules", "GET viewer -", kNoCaps, kNoBody, automatic},
        {"campaign-draft-schedules", "GET viewer -", cw({{"automaticDrafts", true}}), kNoBody, campaigns},
        {"campaign-draft-schedules", "GET viewer -", base, kNoBody, "ok"},
        {"campaign-draft-schedules", "POST owner -", cw({{"automaticDrafts", true}, {"records", true}}),
         {{"community", nullptr}}, languages},
        {"campaign-draft-schedules", "POST owner -", base, {{"community", nullptr}}, "ok"},
        {"campaign-draft-schedules", "POST owner -", base, {{"communityCadenceVersion", 2}}, cadence_version},
        {"campaign-draft-schedules", "POST owner -", base, community(night, true), interval},
        {"campaign-draft-schedules", "POST owner -", full, community(night, true), "ok"},
        {"campaign-draft-schedules", "POST owner -", base, community(day, true), "ok"},
        {"campaign-draft-schedules", "POST owner -", base, community(day, false), interval},
        {"campaign-draft-schedules", "POST owner -", base, community(skipped, true), "ok"},
        {"campaign-draft-schedules", "POST owner -", base, community(signed_values, true), interval},
        {"campaign-draft-schedules", "POST owner -", base, community(beyond, true), "ok"},
        {"campaign-draft-schedules", "POST owner -", base,
         {{"community", {{"languages", day}}}, {"calendar", nullptr}}, interval},
        {"campaign-draft-schedules", "DELETE owner r1", full, kNoBody, campaigns},
    });
}

// Accounting is judged in three stages: the gate on the "accounting" object and the owner, then
// the features that a request needs, then whether the resource has this method with or without an
// id. The two bank resources have a gate and an operation sentence of their own.
TEST(SpecialRules, TheBookkeepingGateThenFeaturesThenShapes) {
    // Given whenever the gate fails, whether through the role, the version, the currency or the
    // missing part, so the steps change one thing at a time in a document that otherwise passes.
    const std::string gate =
        "Accounting requires an updated business server and business owner access; no local "
        "fallback was used";
    // The second stage, reached with the gate passed. Rules need "categoryRules" and statements
    // need "reconciliation" even to be read. Reports can be read without "reportFilters", but a
    // POST, which the title of the sentence calls date-filtered, needs it.
    const std::string newer =
        "Update this business server for accounting rules, reconciliation or date-filtered reports";
    // Asked of a transaction whose "data" is an object with "ruleId" or "ruleVersion", even if
    // null. When "data" is the string "ruleId" there is nothing to find, and the PATCH passes
    // without the capability.
    const std::string category = "Update this business server before applying accounting category rules";
    // The last stage, where each resource has its own methods: an account can be deleted with an
    // id and not without one, an invoice can't be deleted at all but can be patched with an id,
    // and reports can't be patched.
    const std::string unsupported = "Unsupported accounting operation";
    // The bank resources give this one sentence for their whole gate, also when "version" or
    // "currency" is at fault, where the other accounting resources would give the general one.
    const std::string bank = "Sandbox bank imports require an updated business server and owner access";
    // Everything is granted here, so a step takes away or alters just the member it is about. The
    // values mix booleans and the number 1, and the type counts: "reconciliation" and
    // "plaidSandbox" set to true are both refused further down.
    Json accounting = {{"version", 1},     {"ownerOnly", true},      {"currency", "USD"},
                       {"rules", true},    {"statements", true},     {"accounts", true},
                       {"transactions", true}, {"invoices", true},   {"journals", true},
                       {"reports", true},  {"workflow", true},       {"categoryRules", 1},
                       {"reconciliation", 1}, {"reportFilters", 1},  {"bankConnections", true},
                       {"plaidSandbox", 1}, {"bankInbox", 1}};
    // Copies the full document, changes one member and wraps the copy as "accounting"; the
    // original stays whole for the next call. Without a second argument the member is removed,
    // otherwise it gets the given value: without("version", 2) leaves every other member in place.
    // The default is the discarded type because null would be a value that a caller might want to
    // set.
    const auto without = [&](const char* key, const Json& value = Json(Json::value_t::discarded)) {
        Json a = accounting;
        if (value.is_discarded())
            a.erase(key);
        else
            a[key] = value;
        return Json{{"accounting", a}};
    };
    const Json all = {{"accounting", accounting}};
    std::vector<Step> steps = {
        {"accounting-accounts", "DELETE owner r1", all, kNoBody, "ok"},
        {"accounting-accounts", "DELETE owner -", all, kNoBody, unsupported},
        {"accounting-invoices", "DELETE owner r1", all, kNoBody, unsupported},
        {"accounting-invoices", "PATCH owner r1", all, kNoBody, "ok"},
        {"accounting-invoices", "PATCH owner -", all, kNoBody, unsupported},
        {"accounting-rules", "DELETE owner r1", all, kNoBody, "ok"},
        {"accounting-reports", "GET owner -", all, kNoBody, "ok"},
        {"accounting-reports", "PATCH owner r1", all, kNoBody, unsupported},
        {"accounting-reports", "GET owner -", without("reportFilters"), kNoBody, "ok"},
        {"accounting-reports", "POST owner -", without("reportFilters"), kNoBody, newer},
        {"accounting-rules", "GET owner -", without("categoryRules"), kNoBody, newer},
        {"accounting-statements", "GET owner -", without("reconciliation", true), kNoBody, newer},
        {"accounting-transactions", "PATCH owner r1", without("categoryRules"),
         {{"data", {{"ruleVersion", nullptr}}}}, category},
        {"accounting-transactions", "PATCH owner r1", without("categoryRules"), {{"data", {{"ruleId", "r"}}}}, category},
        {"accounting-transactions", "PATCH owner r1", without("categoryRules"), {{"data", "ruleId"}}, "ok"},
        {"accounting-transactions", "PATCH owner r1", all, {{"data", {{"ruleId", "r"}}}}, "ok"},
        {"accounting-transactions", "DELETE owner r1", all, kNoBody, unsupported},
        {"accounting-bank-connections", "GET owner -", all, kNoBody, "ok"},
        {"accounting-bank-connections", "POST owner -", all, kNoBody, "ok"},
        {"accounting-bank-connections", "PATCH owner r1", all, kNoBody, "ok"},
        {"accounting-bank-connections", "PATCH owner -", all, kNoBody, "Unsupported bank import operation"},
        {"accounting-bank-connections", "GET owner r1", all, kNoBody, "Unsupported bank import operation"},
        {"accounting-bank-inbox", "GET owner -", all, kNoBody, "ok"},
        {"accounting-bank-inbox", "POST owner -", all, kNoBody, "Unsupported bank import operation"},
        {"accounting-bank-inbox", "GET member -", all, kNoBody, bank},
    };
    // The eight names serve twice: with the prefix they are the resource, and alone they are the
    // member of "accounting" that opens it. Each gets the same ten steps, one that passes and nine
    // that fail at the gate, so that no resource is left with a looser gate than the others.
    for (const char* name : {"rules", "statements", "accounts", "transactions", "invoices",
                             "journals", "reports", "workflow"}) {
        const std::string resource = std::string("accounting-") + name;
        steps.push_back({resource, "GET owner -", all, kNoBody, "ok"});
        steps.push_back({resource, "GET member -", all, kNoBody, gate});
        steps.push_back({resource, "GET none -", all, kNoBody, gate});
        steps.push_back({resource, "GET owner -", without(name), kNoBody, gate});
        // The number 1 in place of true: the parts are booleans, and a number does not open them.
        steps.push_back({resource, "GET owner -", without(name, 1), kNoBody, gate});
        steps.push_back({resource, "GET owner -", without("version", 2), kNoBody, gate});
        // The JSON library finds 1.0 equal to 1, so a plain comparison of values would let this
        // through. The expected refusal requires the gate to look at the type too.
        steps.push_back({resource, "GET owner -", without("version", 1.0), kNoBody, gate});
        steps.push_back({resource, "GET owner -", without("ownerOnly", 1), kNoBody, gate});
        steps.push_back({resource, "GET owner -", without("currency", "usd"), kNoBody, gate});
        // "accounting" is true and not an object, so there are no members to read. The gate has to
        // refuse this rather than fail on it.
        steps.push_back({resource, "GET owner -", {{"accounting", true}}, kNoBody, gate});
    }
    // Two resources with six members each give twelve steps. Every one of these members is needed
    // by both resources, so the connections also depend on "bankInbox" and the inbox on
    // "bankConnections".
    for (const char* resource : {"accounting-bank-connections", "accounting-bank-inbox"})
        for (const char* key : {"version", "ownerOnly", "currency", "bankConnections", "plaidSandbox", "bankInbox"})
            steps.push_back({resource, "GET owner -", without(key), kNoBody, bank});
    steps.push_back({"accounting-bank-inbox", "GET owner -", without("plaidSandbox", true), kNoBody, bank});
    run_steps(steps);
}

// With no capabilities at all, and with a viewer, a member, no role and a role of the wrong type,
// these five are let through for every method tried. The rules here make no decision for them and
// leave the refusal to the host.
TEST(ResourceRules, TheHostAloneDecidesFive) {
    for (const char* name : {"tasks", "invitations", "members", "devices", "ownership"})
        for (const char* req : {"GET viewer -", "POST none r1", "PATCH 5 -", "DELETE member r1"})
            EXPECT_EQ(decide(name, req, kNoCaps), "ok") << name << " " << req;
}

// The list is written out by hand as one text and compared with the table in the code by position,
// so a name that was added, dropped, renamed or moved shows up here.
TEST(ResourceRules, TheNamesInOrder) {
    const std::string listed =
        "server-monitor, server-updates, agent-runs, product-direct-images, influencer-profiles, "
        "product-feature-ideas, product-feature-coverage, design-projects, design-files, "
        "pitch-decks, pitch-deck-files, product-discovery, facebook-comment-pilot, "
        "shared-auto-ops, accounting-actions, project-files, document-actions, team-deployment, "
        "team-plugins, business-profile, monetization-goals, monetization-audits, task-workflows, "
        "contact-import, contact-export, objective-plans, calendar-entries, sales-prospects, "
        "campaign-artifacts, crm-actions, payment-alerts, payment-sources, sales-evidence, "
        "project-documents, social-reach, publication-metrics, accounting-bank-connections, "
        "accounting-bank-inbox, accounting-rules, accounting-statements, accounting-accounts, "
        "accounting-transactions, accounting-invoices, accounting-journals, accounting-reports, "
        "accounting-workflow, community-topic-schedules, community-topics, community-reviews, "
        "community-welcomes, editorial-connections, editorial-deliveries, editorial-reminders, "
        "website-deployments, website-projects, support-mailbox-draft-policy, support-draft-jobs, "
        "support-mailboxes, support-cases, outreach-drafts, youtube-authorization, auto-ops, "
        "auto-ops-objectives, media-source-productions, media-productions, media-posts, "
        "media-reviews, media-motion-projects, media-presenters, media-motion, media-providers, "
        "media-image-edits, media-storyboards, media-projects, primary-voice, "
        "conversation-speech, news-briefs, news-schedule, news-scans, news-articles, team-search, "
        "team-activity, team-reads, team-chats, team-messages, team-people, voice-settings, "
        "media-renders, media-assets, media-chunks, campaign-draft-schedules, "
        "campaign-performance-evidence, campaign-recommendations, campaign-performance, "
        "campaigns, campaign-products, campaign-sources, campaign-reviews, campaign-posts, "
        "campaign-drafts, publishing-connections, tasks, contacts, deals, activities, "
        "conversations, task-actions, ai-settings, invitation-emails, invitations, members, "
        "devices, ownership";
    std::vector<std::string> names;
    std::istringstream in(listed);
    // Splitting at the commas leaves a space in front of every name but the first, which `trimmed`
    // takes away.
    for (std::string name; std::getline(in, name, ',');) names.push_back(trimmed(name));
    // The number adds up from the tests above: 78 resources in the main table, 30 with their own
    // rules and the 5 left to the host. Both sizes are checked with ASSERT because the loop uses
    // one index for both lists and would otherwise run past the end of the shorter one.
    ASSERT_EQ(names.size(), 113u);
    ASSERT_EQ(kPilotResources.size(), 113u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(kPilotResources[i], names[i]) << i;
        EXPECT_TRUE(is_pilot_resource(names[i])) << names[i];
    }
    // The match is exact: capital letters, a missing "s", a space at the end and the empty string
    // all fail. "capabilities" is a path that the host answers, but it is not a resource that a
    // request can name.
    for (const char* other : {"Tasks", "TASKS", "Media-Posts", "capabilities", "business-lifecycle",
                              "task", "tasks ", ""})
        EXPECT_FALSE(is_pilot_resource(other)) << other;
}

}  // namespace
}  // namespace qv::workspace_pilot
