// The business area's views in the real window against the real core and
// bundle, outside services faked on loopback: a business made active and
// followed by the other views, a task created, completed and moved, a site
// built from a template, a news scan and an article from a loopback feed,
// the support desk, the home lists and a place without tools.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "platform/process.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_web_server.hpp"
#include "tools/support/node_fake.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::gui_test {
namespace {

using Json = nlohmann::json;

// Clicks the button labelled `label` inside the element matched by `scope`.
constexpr const char* kClickHelper = R"JS(
const press = (scope, label) => {
  const root = typeof scope === 'string' ? $(scope) : scope;
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error('no button ' + label + ' in ' + scope);
  b.click();
};
)JS";

// Names the provider and model but no address; the test that uses it supplies that through
// QV_OLLAMA_BASE_URL.
const char* kModelConfig = R"({"llmProvider":"ollama","llmModel":"fake-model"})";

// Takes one window through four views in turn. The business made active in the first must show up
// in the tasks, the website form and the news without the script naming it there again. Results
// that the page might merely display, such as the moved task and the built file, are read back
// through the core.
TEST(PageBusiness, ABusinessMadeActiveIsFollowedByTasksWebsiteAndNews) {
    QV_NEED_DISPLAY();
    // Some waits also end on a view's failure mark, such as the class "bad" on an outcome. A
    // refused step then ends the wait at once and its text is printed with the results, instead of
    // the wait running out without a reason.
    auto run = run_page(std::string(kClickHelper) + R"JS(
await open('build-a-business');
await waitFor(() => $$('#bb-businesses .biz').length > 0, 'the business list');
setValue('#bb-new-name', 'Corner Bakery');
$('#bb-new-submit').click();
await waitFor(() => text('#bb-businesses .biz.active .business-name') === 'Corner Bakery', 'the new business, active');
await probe.shot('build-a-business-created');
const businesses = $$('#bb-businesses .business-name').map((n) => n.textContent);

await open('todo');
await waitFor(() => text('#todo-business-business') === 'Tasks of Corner Bakery', 'the tasks of the active business');
setValue('#todo-business-new-title', 'Bake the bread');
setValue('#todo-business-new-dueDate', '2026-12-24');
$('#todo-business-new-submit').click();
await waitFor(() => $$('#todo-business-list .task').length === 1, 'the new task');
press('#todo-business-list .task', 'Complete');
await waitFor(() => text('#todo-business-list .task .chip') === 'Done', 'the task done');
await probe.shot('todo-completed');
const task = $('#todo-business-list .task').dataset.task;
$('#todo-business-list .task [data-transfer]').value = 'default';
press('#todo-business-list .task', 'Move to business');
await waitFor(() => $$('#todo-business-list .task').length === 0, 'the task moved away');
const moved = await probe.invoke('tasks_list', { businessId: 'default' });

await open('website-studio');
await waitFor(() => $('[data-template="studio"]') || $('#ws-status.bad'), 'the templates');
$('[data-template="studio"]').click();
await waitFor(() => $('#ws-build-BUSINESS_NAME'), 'the build form');
const prefilled = $('#ws-build-BUSINESS_NAME').value;
const home = await probe.invoke('get_home_dir', {});
setValue('#ws-build-TAGLINE', 'Fresh every morning');
setValue('#ws-build-outputDir', home + '/site');
$('#ws-build-submit').click();
await waitFor(() => text('#ws-build-outcome') === 'Built.' || $('#ws-build-outcome').classList.contains('bad'), 'the build');
await probe.shot('website-studio-built');
const files = $$('#ws-files li').map((n) => n.textContent);
const buildOutcome = text('#ws-build-outcome');
const index = await probe.invoke('fs_read_text_file', { path: home + '/site/index.html' });

await open('business-pulse');
await waitFor(() => text('#news-business') === 'News for Corner Bakery', 'news of the active business');
probe.print({ businesses, task, moved, prefilled, files, buildOutcome,
  site: index.includes('Corner Bakery') && index.includes('Fresh every morning'), news: text('#news-business') });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto seen = run.last_with("businesses");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    // "My Business" is there without the script making it, and the new business is listed after
    // it.
    EXPECT_EQ(seen["businesses"], Json::array({"My Business", "Corner Bakery"}));
    // The default business must hold nothing but the moved task. Its id is compared with the one
    // read from the page before the move, which shows that the task was moved and not made anew.
    ASSERT_EQ(seen["moved"].size(), 1u) << seen["moved"];
    EXPECT_EQ(seen["moved"][0]["id"], seen["task"]);
    EXPECT_EQ(seen["moved"][0]["title"], "Bake the bread");
    EXPECT_EQ(seen["moved"][0]["status"], "done");
    EXPECT_EQ(seen["moved"][0]["history"].size(), 2u) << "completed, then transferred";
    // Read before the script types anything into the form, so the name can only have come from the
    // active business.
    EXPECT_EQ(seen["prefilled"], "Corner Bakery");
    EXPECT_EQ(seen["buildOutcome"], "Built.");
    EXPECT_NE(std::find(seen["files"].begin(), seen["files"].end(), "index.html"),
              seen["files"].end())
        << seen["files"];
    // True only if the built page holds both the prefilled business name and the tagline typed by
    // the script.
    EXPECT_EQ(seen["site"], true);
    EXPECT_EQ(seen["news"], "News for Corner Bakery");
}

// Follows a topic scan, an article from a feed and two entries for the support desk, one rated
// helpful and one not. Both servers are declared before the page run and live until the test
// returns, so they answer throughout it.
TEST(PageBusiness, ANewsScanAnArticleFromAFeedAndTheSupportDesk) {
    QV_NEED_DISPLAY();
    testing::FakeModelServer model;
    ASSERT_EQ(model.error(), "");
    testing::FakeWebServer web;
    ASSERT_EQ(web.error(), "");
    PageOptions options;
    options.config_json = kModelConfig;
    // Points the model provider at one fake server and prepares fetching from the other. That one
    // is reached over https with a test certificate, so the certificate authority's file is passed
    // along as well.
    options.env = {{"QV_OLLAMA_BASE_URL", model.base_url()},
                   {"QV_LLM_IDLE_TIMEOUT_MS", "20000"},
                   {"NODE_EXTRA_CA_CERTS", testing::test_tls().ca_cert.string()},
                   {"DRAVIK_FETCH_ALLOW_LOCAL", web.allow_local()}};
    // The address is known only once the server runs, so it is added to the script as a JSON
    // string, which JavaScript reads as a literal.
    const std::string feed = Json(web.https_origin() + "/atom.xml").dump();
    // press() looks for a button by its exact text inside the given scope and throws if there is
    // none, so a changed label ends the script with that label in the message. The scan uses topic
    // index 2, the third of the four defaults, which is Technology.
    auto run = run_page(std::string(kClickHelper) + "const FEED = " + feed + ";\n" + R"JS(
await open('business-pulse');
await waitFor(() => $('#news-defaults'), 'the topics');
$('#news-defaults').click();
await waitFor(() => $$('[data-topic]').length === 4, 'the default topics');
const topics = $$('[data-topic] > span:first-child').map((n) => n.textContent);
press($$('[data-topic]')[2], 'Scan');
await waitFor(() => $('#news-scan-text') || $('[data-topic] .action-error:not(:empty)'), 'the scan');
const scan = text('#news-scan-text');
setValue('#news-feed-form-url', FEED);
$('#news-feed-form-submit').click();
await waitFor(() => $$('#news-feed-items li').length > 0 || $('#news-feed-form-outcome').classList.contains('bad'), 'the feed');
const feedItems = $$('#news-feed-items .feed-title').map((n) => n.textContent);
press($$('#news-feed-items li')[0], 'Read');
await waitFor(() => $('#news-article-title') || $('#news-article .bad'), 'the article');
const article = { title: text('#news-article-title'), text: text('#news-article-text') };
press($$('#news-feed-items li')[0], 'Save');
await waitFor(() => $$('#news-items a').length === 1, 'the saved item');
await probe.shot('business-pulse-scan-and-article');
const saved = $$('#news-items a').map((n) => n.textContent);

await open('intelligence-hub');
setValue('#help-ask-question', 'How do I switch the active business?');
$('#help-ask-submit').click();
await waitFor(() => $('#help-answer .answer-card') || $('#help-ask-outcome').classList.contains('bad'), 'the answer');
const answer = text('#help-answer .answer-text');
press('#help-answer', 'Helpful');
await waitFor(() => /Thanks/.test(text('#help-answer .answer-card .row span.hint:last-child') || ''), 'the feedback');
await probe.shot('intelligence-hub-answered');

await open('bug-tracking');
setValue('#bug-new-what', 'The news feed did not load');
$('#bug-new-submit').click();
await waitFor(() => $$('#bug-reports .answer-card').length === 1 || $('#bug-new-outcome').classList.contains('bad'), 'the report');
press('#bug-answer', 'Not helpful');
await waitFor(() => /Thanks/.test(text('#bug-answer .answer-card') || ''), 'the report feedback');
await probe.shot('bug-tracking-sent');
const insights = await probe.invoke('support_desk_insights', {});
const history = await probe.invoke('support_desk_history', {});
probe.print({ topics, scan, feedItems, article, saved, answer, askError: text('#help-ask-outcome'),
  history: history.data.map((h) => ({ q: h.question, helpful: h.feedback && h.feedback.helpful })), insights: insights.data });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto seen = run.last_with("topics");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    EXPECT_EQ(seen["topics"],
              Json::array({"Industry news", "Competitors", "Technology", "Local news"}));
    // rfind with start 0 can match only at the beginning, so a result of 0 means that the text
    // starts with this prefix. The fake model answers "Echo:" and the prompt, which makes the
    // words sent by the page visible here.
    EXPECT_EQ(
        seen["scan"].get<std::string>().rfind("Echo: Scan the latest news about \"Technology\"", 0),
        0u)
        << seen["scan"];
    EXPECT_EQ(seen["feedItems"].size(), 2u) << seen["feedItems"];
    EXPECT_EQ(seen["article"]["title"], "Chip makers report record quarter - Fake Tech Daily");
    EXPECT_NE(seen["article"]["text"].get<std::string>(), "");
    EXPECT_EQ(seen["saved"].size(), 1u);
    // Again 0 means that the answer starts with the echo. The outcome text is printed on failure
    // because it may say why no answer came.
    EXPECT_EQ(seen["answer"].get<std::string>().find("Echo:"), 0u)
        << seen["answer"] << seen["askError"];
    // The bug report and the help question share one history, newest first: the report was sent
    // last and stands at index 0.
    ASSERT_EQ(seen["history"].size(), 2u) << seen["history"];
    EXPECT_EQ(seen["history"][0], Json({{"q", "The news feed did not load"}, {"helpful", false}}));
    EXPECT_EQ(seen["history"][1],
              Json({{"q", "How do I switch the active business?"}, {"helpful", true}}));
    // One rating of each kind was given, so a mix-up of the two feedback buttons would show as 2
    // and 0 or 0 and 2 only if one button did both jobs; the history above ties each rating to its
    // question.
    EXPECT_EQ(seen["insights"]["helpful"], 1);
    EXPECT_EQ(seen["insights"]["unhelpful"], 1);
}

// Fills in the home lists through their forms, then visits two views that have nothing to work
// with: podcasts without a directory, and a place without tools. Both must say so in plain words,
// and the second must still lead to a chat.
TEST(PageBusiness, HomeListsPodcastsAndAPlaceWithoutTools) {
    QV_NEED_DISPLAY();
    PageOptions options;
    // An entry without a value, so that the run is not meant to have an endpoint and the sentence
    // for that case can be checked.
    options.env = {{"DRAVIK_PODCAST_MCP_ENDPOINT", std::nullopt}};
    // The rice has quantity 1 and a minimum of 3, which is what puts it on the restock list. For
    // the reminder the script clicks the day box at index 1 alone. The podcast wait passes over
    // the interim "Asking" text, which would otherwise be taken for the directory's answer.
    auto run = run_page(std::string(kClickHelper) + R"JS(
await open('grocery-list');
setValue('#grocery-new-name', 'Flour');
setValue('#grocery-new-quantity', '2');
setValue('#grocery-new-unit', 'kg');
$('#grocery-new-submit').click();
await waitFor(() => $$('#grocery-items .grocery').length === 1, 'the grocery item');
const box = $('#grocery-items input[type="checkbox"]');
box.click();
await waitFor(() => $('#grocery-items .grocery.checked'), 'the item ticked off');
await probe.shot('grocery-list-checked');
const groceries = await probe.invoke('home_grocery_list', {});

await open('household');
setValue('#household-new-name', 'Rice');
setValue('#household-new-quantity', '1');
$('#household-new-essential').click();
setValue('#household-new-minQuantity', '3');
$('#household-new-submit').click();
await waitFor(() => $$('#household-essentials .restock').length === 1, 'the essential to restock');
await probe.shot('household-restock');
const restock = text('#household-essentials .restock');

await open('my-health');
setValue('#health-new-sleepHours', '7.5');
setValue('#health-new-exerciseMinutes', '30');
$('#health-new-submit').click();
await waitFor(() => $$('#health-entries [data-date]').length === 1, 'the health entry');
$('#health-reminder-on').click();
setValue('#health-reminder-time', '07:30');
$$('#health-reminder .day input')[1].click();
$('#health-reminder-save').click();
await waitFor(() => /On at 07:30/.test(text('#health-reminder p') || ''), 'the reminder');
await probe.shot('my-health-entry');
const entry = text('#health-entries [data-date] span');
const reminder = await probe.invoke('home_health_exercise_reminder_get', {});

await open('podcasts');
await waitFor(() => text('#podcast-status') && text('#podcast-status') !== 'Asking the podcast directory…', 'the directory answer');
await probe.shot('podcasts-unset');
const podcasts = text('#podcast-status');

await open('brainstorm');
const sentence = text('.no-tools');
$('#no-tools-chat').click();
await waitFor(() => /The chat is in the project/.test(text('#no-tools-outcome') || ''), 'the chat');
await waitFor(() => $('#no-tools-chat-panel #chat-project') && $('#chat-project').selectedOptions[0] && $('#chat-project').selectedOptions[0].textContent === 'Brainstorm', 'the project chosen');
await probe.shot('no-tools-chat');
probe.print({ groceries: groceries.map((g) => [g.name, g.quantity, g.unit, g.checked]), restock, entry, reminder, podcasts, sentence,
  projects: (await probe.invoke('list_projects', {})).map((p) => p.name) });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto seen = run.last_with("groceries");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    // The form was given text, but the list must hold the quantity as the number 2 and the tick as
    // true; comparing with parsed JSON checks the types too.
    EXPECT_EQ(seen["groceries"], Json::parse(R"([["Flour", 2, "kg", true]])"));
    EXPECT_EQ(seen["restock"], "Rice: 1  (restock below 3)");
    EXPECT_EQ(seen["entry"], "slept 7.5 h · 30 min exercise");
    EXPECT_EQ(seen["reminder"]["enabled"], true);
    EXPECT_EQ(seen["reminder"]["time"], "07:30");
    // Holds just 1, the index of the day box that was clicked.
    EXPECT_EQ(seen["reminder"]["weekdays"], Json::array({1}));
    EXPECT_EQ(seen["podcasts"],
              "No podcast directory is set up: its address is given when the program is installed on this computer");
    EXPECT_EQ(seen["sentence"],
              "This version has no tools for Brainstorm yet; the assistant can still help with it "
              "in a chat.");
    // The chat button made this project, named after the view; the list must hold no other.
    EXPECT_EQ(seen["projects"], Json::array({"Brainstorm"}));
}

// The sign-in service's access token for `sub`: the fake reads only its
// payload, so the signature is a stand-in.
std::string access_token(const std::string& sub) {
    // Base64 with - and _ in place of + and /, and without = at the end, as the parts of a JSON
    // Web Token are written.
    const auto b64url = [](const std::string& in) {
        static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        // `bits` is the number of bits waiting minus 6, so 0 or more means that a full group of
        // six can be taken, and it is also the shift that brings that group down.
        int val = 0, bits = -6;
        for (unsigned char c : in) {
            val = (val << 8) + c;
            bits += 8;
            // For the text {" the first byte, 123, sets bits to 2, and 123 >> 2 = 30 gives e. The
            // second, 34, sets it to 4, and the next six bits are 50, which gives y. A third group
            // forms every three bytes, so the inner loop may run twice for one byte.
            while (bits >= 0) {
                out.push_back(k[(val >> bits) & 0x3F]);
                bits -= 6;
            }
        }
        // Two or four bits can be left at the end; they go to the top of a last group filled up
        // with zeros. The single byte 123 leaves bits at -4, and ((123 << 8) >> 4) & 63 = 48 gives
        // w. After a multiple of three bytes bits is -6 and nothing is added.
        if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
        return out;
    };
    // One hour ahead in seconds since the epoch, well past the 180 seconds allowed for the page
    // run.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
    return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
           b64url(Json{{"sub", sub}, {"exp", exp}, {"role", "authenticated"}}.dump()) +
           ".c2lnbmF0dXJl";
}

// The Team hosts started for businesses under `home` keep serving after the
// program ends; they are ours to stop.
void stop_hosts_under(const std::filesystem::path& home) {
    // The snapshot is not limited to this test, so a process must meet two conditions: one
    // argument is exactly the host's command word, and one begins with this run's home folder.
    // Hosts with another home are left running.
    for (const auto& p : platform::process_snapshot()) {
        const auto& argv = p.command_line;
        const bool host = std::find(argv.begin(), argv.end(), "workspace-pilot-host") != argv.end();
        const bool ours = std::any_of(argv.begin(), argv.end(), [&](const std::string& a) {
            return a.rfind(home.string(), 0) == 0;
        });
        // Takes the host's children with it. The result is dropped, since a host that has ended in
        // the meantime needs no stopping.
        if (host && ours) (void)platform::kill_process_tree(p.pid);
    }
}

// One call line of qv-invoke as JSON.
Json invoke_line(const std::string& line) {
    // Parsed without exceptions. A line that is not JSON comes back as a JSON string, so the text
    // is kept and can be printed by a failing check.
    auto v = Json::parse(line, nullptr, false);
    return v.is_discarded() ? Json(line) : v;
}

// Two profiles use one fake sign-in server: the window hosts a business as its owner, and
// qv-invoke joins it as a member from a separate home. They meet through two files in the window's
// home. The page writes invitation.json after adding its own task; the test thread joins, adds a
// second task and writes joined.json; the page then refreshes. Each side must end up seeing both
// tasks.
TEST(PageBusiness, ATeamHostAndASecondProfileSeeEachOthersTasks) {
    QV_NEED_DISPLAY();
    const std::string key = "pk_test_0123456789abcdefghijklmnopqrstuvwxyzAB";
    const auto dir = testing::make_temp_dir("qv-signin-");
    // The server's key here and the one put into the program's environment below come from the
    // same variable, so they agree.
    testing::write_file(dir / "config.json",
                        Json{{"apikey", key}, {"subs", Json::object()}}.dump());
    const auto& tls = testing::test_tls();
    testing::NodeFake signin({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_signin_server.js"),
                              "--cert", tls.server_cert.string(), "--key", tls.server_key.string(),
                              "--config", (dir / "config.json").string()},
                             "fake sign-in server");
    ASSERT_EQ(signin.error(), "");
    // The server's first line gives its port. Passing it through stoi drops whatever follows the
    // number, and throws if the line does not start with one.
    const std::string port = std::to_string(std::stoi(signin.first_line()));
    // Shared by the window and the second profile, so both turn to the same sign-in server.
    const std::map<std::string, std::optional<std::string>> signin_env = {
        {"DRAVIK_SIGNIN_ORIGIN", "https://localhost:" + port},
        {"DRAVIK_SIGNIN_PUBLISHABLE_KEY", key},
        {"DRAVIK_SIGNIN_CA_FILE", tls.ca_cert.string()}};
    // Two different account ids: the invitation has to bring in somebody other than the owner.
    const std::string owner = "0b7e4a1c-1111-4aaa-8bbb-0123456789ab";
    const std::string member = "0b7e4a1c-2222-4aaa-8bbb-0123456789ab";

    std::filesystem::path home;
    PageOptions options;
    options.env = signin_env;
    options.timeout_seconds = 180;
    options.prepare = [&](const std::filesystem::path& h) { home = h; };
    // The order matters: the host has to be connected before a task or an invitation can be made,
    // and the invitation is saved once its text is on the page. While joined.json is absent
    // reading it fails, so the wait catches the error and tries again. The refresh comes after
    // that, when the member's task has been posted.
    const std::string script = std::string(kClickHelper) +
                               "const TOKEN = " + Json(access_token(owner)).dump() + ";\n" + R"JS(
const home = await probe.invoke('get_home_dir', {});
// Signed in to the Team account, as the account settings do.
await probe.invoke('workspace_customer_account_sync', { accessToken: TOKEN });
await open('build-a-business');
await waitFor(() => $$('#bb-businesses .biz').length > 0, 'the business list');
setValue('#bb-new-name', 'Corner Bakery');
$('#bb-new-submit').click();
await waitFor(() => text('#bb-businesses .biz.active .business-name') === 'Corner Bakery', 'the new business, active');
$('#bb-tabs-tab-team').click();
await waitFor(() => /Not shared/.test(text('#team-status') || ''), 'the Team tab on the active business');
const before = text('#team-status');
$('#team-start').click();
await waitFor(() => /Connected to workspace/.test(text('#team-status') || '') || text('#team-start + .action-error'), 'the host', 90000);
const hosted = text('#team-status');
setValue('#team-task-new-title', 'Bake for the market');
$('#team-task-new-submit').click();
await waitFor(() => $$('#team-tasks .task-title').length === 1, 'the host task');
setValue('#team-invite-name', 'Bo');
$('#team-invite-submit').click();
await waitFor(() => $('#team-invitation').value !== '' || $('#team-invite-outcome').classList.contains('bad'), 'the invitation');
await probe.invoke('fs_write_text_file', { path: home + '/invitation.json', content: $('#team-invitation').value });
await probe.shot('build-a-business-team-host');
await waitFor(async () => { try { await probe.invoke('fs_read_text_file', { path: home + '/joined.json' }); return true; } catch (e) { return false; } }, 'the second profile', 120000);
$('#team-tasks-refresh').click();
await waitFor(() => $$('#team-tasks .task-title').length === 2, 'the member task');
$('#team-members-show').click();
await waitFor(() => text('#team-members') !== '' || text('#team-members-show + .action-error'), 'the members');
await probe.shot('build-a-business-team-shared');
probe.print({ before, hosted, inviteOutcome: text('#team-invite-outcome'), tasks: $$('#team-tasks .task-title').map((n) => n.textContent),
  members: text('#team-members'), membersError: text('#team-members-show + .action-error') });
)JS";
    // The page's script stays inside run_page until joined.json exists, and that file is written
    // by the loop below, so the two must run side by side. The async policy is named because a
    // deferred call would not start before get(), and the window would not open during the loop.
    auto page = std::async(std::launch::async, [&] { return run_page(script, options); });

    // The second profile, in a home of its own, joins with the invitation the
    // window wrote once the host was up.
    Json joined;
    const auto member_home = testing::make_temp_dir("qv-member-home-");
    auto member_env = signin_env;
    // Both variables are moved to the new folder, so the member's profile does not mix with that
    // of whoever runs the test.
    member_env["HOME"] = member_home.string();
    member_env["XDG_CONFIG_HOME"] = (member_home / ".config").string();
    const auto member_token = Json{{"accessToken", access_token(member)}}.dump();
    // wait_for serves as the pause: 2400 times 50 ms is 120 seconds, the same as the page's own
    // wait for joined.json. The loop also ends when the page run is over, so an early failure
    // there is not waited out.
    for (int i = 0;
         i < 2400 && page.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++i) {
        if (home.empty() || !std::filesystem::exists(home / "invitation.json")) continue;
        const std::string invitation = testing::read_file(home / "invitation.json");
        const Json import_args = {{"invitation", Json::parse(invitation, nullptr, false)},
                                  {"deviceName", "Laptop"},
                                  {"localName", "Corner Bakery (shared)"}};
        // The arguments are pairs of a command and its JSON, and each call prints one line. The
        // sign-in comes first, so the import's answer is at index 1.
        auto first =
            testing::run_program({QV_INVOKE, "workspace_customer_account_sync", member_token,
                                  "workspace_pilot_import", import_args.dump()},
                                 member_env);
        std::istringstream lines(first.out);
        std::vector<Json> got;
        for (std::string line; std::getline(lines, line);) got.push_back(invoke_line(line));
        // With fewer than two lines the import gave no answer, and the raw output is kept in its
        // place for the failure message.
        joined["import"] = got.size() > 1 ? got[1] : Json(first.out + first.err);
        // An answer that is no record (the run's own output) shows in the checks below.
        const Json made = joined["import"].is_object()
                              ? joined["import"].value("ok", Json::object())
                              : Json::object();
        // Missing fields become empty strings instead of exceptions, so the code still gets as far
        // as writing joined.json and the page is not left waiting.
        const std::string business = made.value("businessId", "");
        const std::string workspace =
            made.contains("state") ? made["state"]["connection"].value("workspaceId", "") : "";
        // Builds the arguments that both task calls share; update() then adds what belongs to one
        // of them, such as the POST's body and request id.
        const auto request = [&](const std::string& method, const Json& extra) {
            Json args = {{"businessId", business},
                         {"workspaceId", workspace},
                         {"resource", "tasks"},
                         {"method", method}};
            args.update(extra);
            return args.dump();
        };
        // The POST comes before the GET in the same run, so the list that is read back should
        // already hold the member's own task.
        auto second = testing::run_program(
            {QV_INVOKE, "workspace_customer_account_sync", member_token, "workspace_pilot_request",
             request("POST",
                     {{"body", {{"title", "Deliver to the market"}}}, {"requestId", "member-1"}}),
             "workspace_pilot_request", request("GET", Json::object())},
            member_env);
        std::istringstream more(second.out);
        // Emptied before it is used again; otherwise index 2 below would count from the lines of
        // the first run.
        got.clear();
        for (std::string line; std::getline(more, line);) got.push_back(invoke_line(line));
        // Index 2 is the answer to the GET, after those of the sign-in and the POST.
        joined["tasks"] = got.size() > 2 ? got[2] : Json(second.out + second.err);
        // Written last, because the page goes on as soon as it can read the file. By then the POST
        // has been made, so one refresh is enough to show its task.
        testing::write_file(home / "joined.json", joined.dump());
        break;
    }
    // Waits for the window to close. The clean-up stays below this line, since the page still
    // needs the host until then.
    auto run = page.get();
    // Done before the first ASSERT, which returns from the test when it fails and would leave the
    // hosts running and the folders behind.
    stop_hosts_under(home);
    std::error_code ec;
    std::filesystem::remove_all(member_home, ec);
    std::filesystem::remove_all(dir, ec);

    ASSERT_EQ(run.code, 0) << run.out << run.err << joined.dump();
    auto seen = run.last_with("tasks");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    EXPECT_EQ(seen["before"], "Corner Bakery: Not shared: this business has no Team connection yet.")
        << "the CRM follows the business list, so the new business can be shared at once";
    EXPECT_EQ(seen["hosted"].get<std::string>().find("Corner Bakery: Connected to workspace "), 0u)
        << seen["hosted"];
    // An ASSERT, because the next check reads inside "ok".
    ASSERT_TRUE(joined["import"].contains("ok")) << joined;
    EXPECT_EQ(joined["import"]["ok"]["state"]["status"], "connected") << joined;
    // The member sees the host's task beside its own, and the host sees the member's.
    std::vector<std::string> member_sees;
    // An answer that is no object, or has no "ok", becomes an empty list. The comparison below
    // then fails and prints `joined`, where reading the titles directly could throw.
    const Json tasks =
        joined["tasks"].is_object() ? joined["tasks"].value("ok", Json::array()) : Json::array();
    for (const auto& t : tasks) member_sees.push_back(t.value("title", ""));
    // Sorted, so the order in which the member receives the tasks does not matter; the window's
    // list below is compared in the order shown.
    std::sort(member_sees.begin(), member_sees.end());
    EXPECT_EQ(member_sees,
              (std::vector<std::string>{"Bake for the market", "Deliver to the market"}))
        << joined;
    EXPECT_EQ(seen["tasks"], Json::array({"Bake for the market", "Deliver to the market"}));
    // "Bo" is the name typed into the invitation form, so the member list must show the person who
    // was invited.
    EXPECT_NE(seen["members"].get<std::string>().find("Bo"), std::string::npos) << seen;
}

}  // namespace
}  // namespace qv::gui_test
