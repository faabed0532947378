// Every news command once through the real router with the real bundle in a
// fresh home, the scan against the fake model server, the article commands
// against the fake web server.
#include <gtest/gtest.h>

#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_web_server.hpp"
#include "tools/support/test_tls.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// A failed answer is reported with at most 400 characters of its text and becomes a null value.
// The expectation does not end the test, so the caller's own checks still run on that null.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// One call's answer line as qv-invoke printed it, members in the order sent.
std::string raw_line(const std::string& name, const Json& args) {
    // The text is returned unparsed because nlohmann::json sorts object members by key, so a
    // parsed answer could no longer show the order they were sent in.
    auto r = testing::run_program({QV_INVOKE, name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(NewsEndToEnd, ItemsTopicsAndAScanGoThroughTheBundle) {
    // The one home outlives all the calls below, so each batch sees what the earlier ones stored.
    // The work is split into batches because later arguments need ids that earlier answers return.
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::FakeModelServer server;
    ASSERT_EQ(server.error(), "");
    testing::ScopedEnv env;
    env.set("QV_OLLAMA_BASE_URL", server.base_url());

    auto first = testing::invoke_all({
        {"create_project", {{"name", "News"}}},
        {"news_upsert",
         {{"data", {{"title", "Chips"}, {"url", "https://n.example/1"}, {"category", "tech"},
                    {"publishedAt", "2024-01-01T00:00:00Z"}}}}},
        {"news_upsert",
         {{"data", {{"title", "Rain"}, {"url", "https://n.example/2"}, {"category", "world"},
                    {"publishedAt", "2024-01-02T00:00:00Z"}}}}},
        {"news_upsert",
         {{"data", {{"title", "Chips, again"}, {"url", "https://n.example/1"}, {"category", "tech"}}}}},
        {"news_upsert", {{"data", {{"title", "Scoped"}, {"url", "u"}, {"category", "tech"}, {"scopeKey", "b1"}}}}},
        {"news_upsert", {{"data", {{"url", "u"}, {"category", "tech"}}}}},
    });
    const std::string project = ok_of(first[0])["id"];
    const std::string chips = ok_of(first[1])["id"];
    // The third upsert repeats the first one's url, so it updates that item and returns the same
    // id instead of adding a second.
    EXPECT_EQ(ok_of(first[3])["id"], chips);
    EXPECT_EQ(first[5], Json({{"err", "A news item needs a title"}}));

    auto second = testing::invoke_all({
        {"news_list", {{"category", "tech"}}},
        {"news_list_all", {{"limit", 1}}},
        {"news_list_all", {{"scopeKey", "b1"}}},
        {"news_counts", Json::object()},
        {"news_prune", Json::object()},
        {"ensure_default_topics", {{"projectId", "ghost"}, {"defaultsJson", "[\"Tech\"]"}}},
        {"ensure_default_topics", {{"projectId", project}, {"defaultsJson", "not json"}}},
    });
    // One item is left of the three tech upserts that succeeded: two shared a url and became one
    // with the later title, and the one with scopeKey b1 stays out of a list asked for without a
    // scope.
    const Json tech = ok_of(second[0]);
    ASSERT_EQ(tech.size(), 1u);
    EXPECT_EQ(tech[0]["title"], "Chips, again");
    // Rain is dated 2024-01-02 and Chips 2024-01-01. The second upsert of Chips gave no date, and
    // that must not move it ahead of Rain.
    EXPECT_EQ(ok_of(second[1])[0]["title"], "Rain") << "newest first";
    EXPECT_EQ(ok_of(second[2])[0]["title"], "Scoped");
    // The scoped item is left out here as well, otherwise tech would be 2.
    EXPECT_EQ(ok_of(second[3]), Json({{"tech", 1}, {"world", 1}}));
    EXPECT_EQ(ok_of(second[4])["removed"], 0) << "nothing is old yet";
    EXPECT_EQ(second[5], Json({{"err", "Unknown project: ghost"}}));
    const std::string bad = second[6].value("err", "");
    // Only the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_EQ(bad.rfind("The default topic list is not valid JSON: ", 0), 0u) << second[6];

    // Topics go to the page with exactly their id and name, in that order.
    const std::string topics = raw_line("ensure_default_topics", {{"projectId", project}, {"defaultsJson", "[\"Tech\",\"World\"]"}});
    const Json listed = Json::parse(topics)["ok"];
    ASSERT_EQ(listed.size(), 2u) << topics;
    const std::string tech_topic = listed[0]["id"];
    // The ids are generated, so they are read from the parsed answer and put back into the
    // expected text. Comparing the whole line then also catches an extra member.
    EXPECT_EQ(topics, "{\"ok\":[{\"id\":\"" + tech_topic + "\",\"name\":\"Tech\"},{\"id\":\"" +
                          listed[1]["id"].get<std::string>() + "\",\"name\":\"World\"}]}\n");

    const std::string scan = raw_line("news_scan_agent_message", {{"projectId", project},
                                                                   {"topicId", tech_topic},
                                                                   {"message", "scan the tech news"},
                                                                   {"modelOverride", "fake-model"},
                                                                   {"providerOverride", "ollama"}});
    const Json reply = Json::parse(scan)["ok"];
    EXPECT_EQ(reply["response"], "Echo: scan the tech news") << scan;
    EXPECT_EQ(reply["finished"], true);
    EXPECT_EQ(scan.rfind("{\"ok\":{\"response\":", 0), 0u) << scan;
    // Gives the offset of a quoted key in the raw line, so the comparisons below check the order
    // of the members: response, steps, finished, needsConfirmation, usage.
    const auto at = [&](const char* key) { return scan.find(std::string("\"") + key + "\":"); };
    EXPECT_LT(at("response"), at("steps"));
    EXPECT_LT(at("steps"), at("finished"));
    EXPECT_LT(at("finished"), at("needsConfirmation"));
    EXPECT_LT(at("needsConfirmation"), at("usage"));

    auto history = testing::invoke_all({{"get_history", {{"projectId", project}, {"topicId", tech_topic}}}});
    // One turn is stored as two entries. Finding them under the same project and topic shows that
    // the scan writes to the ordinary history.
    EXPECT_EQ(ok_of(history[0]).size(), 2u) << "the scan's turn is in the topic";
}

TEST(NewsEndToEnd, ArticleCommandsFetchThroughTheBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::FakeWebServer server;
    ASSERT_EQ(server.error(), "");
    testing::ScopedEnv env;
    // The fake server's certificate comes from a test authority, which Node accepts only when it
    // is named here. The next variable lets the fetcher reach this server although it is on the
    // local machine.
    env.set("NODE_EXTRA_CA_CERTS", testing::test_tls().ca_cert.string());
    env.set("DRAVIK_FETCH_ALLOW_LOCAL", server.allow_local());
    const std::string web = server.https_origin();
    const std::string plain = server.http_origin();

    auto got = testing::invoke_all({
        {"news_fetch_rss", {{"url", web + "/atom.xml"}}},
        {"news_fetch_article_text", {{"url", web + "/article"}}},
        {"news_validate_article", {{"url", plain + "/hop/2"}, {"headline", "Chip makers report record quarter"}}},
        {"news_resolve_article", {{"url", web + "/article"}, {"headline", ""}}},
        {"news_resolve_articles",
         {{"data", Json::array({{{"url", plain + "/to-https"}, {"headline", "Chips"}},
                                {{"url", plain + "/to-local"}, {"headline", "x"}}})}}},
        {"news_fetch_article_text", {{"url", "ftp://n.example/a"}}},
        {"news_fetch_rss", {{"url", "http://127.0.0.1:1/feed"}}},
    });
    const Json feed = ok_of(got[0]);
    EXPECT_EQ(feed["title"], "Fake Tech Daily");
    ASSERT_EQ(feed["items"].size(), 2u);
    EXPECT_EQ(feed["items"][0]["link"], web + "/article");
    EXPECT_EQ(feed["items"][0]["published"], "2024-01-01T10:00:00.000Z");

    const Json text = ok_of(got[1]);
    EXPECT_EQ(text["title"], "Chip makers report record quarter - Fake Tech Daily");
    EXPECT_EQ(text["canonicalUrl"], "https://fake.example/articles/chips");
    EXPECT_EQ(text["text"].get<std::string>().find("tracking"), std::string::npos) << text;

    const Json verdict = ok_of(got[2]);
    EXPECT_EQ(verdict["valid"], true) << verdict;
    EXPECT_EQ(verdict["headlineMatches"], true);
    // The request began at /hop/2 and the address reported is the one after the redirects. The
    // headline matches although the page title also carries the name of the site.
    EXPECT_EQ(verdict["finalUrl"], plain + "/article");

    const Json resolved = ok_of(got[3]);
    // The address that the page names as canonical wins over the one fetched, and an empty
    // headline is no obstacle.
    EXPECT_EQ(resolved["resolvedUrl"], "https://fake.example/articles/chips");
    EXPECT_EQ(resolved["source"], "canonical");

    // A refused address becomes an error inside its own entry, so the call as a whole succeeds and
    // the other entry keeps its result. The first entry ends at the address after the redirect,
    // not at the canonical one that the single command gives.
    const Json batch = ok_of(got[4]);
    ASSERT_EQ(batch.size(), 2u) << batch;
    EXPECT_EQ(batch[0]["resolvedUrl"], web + "/article");
    EXPECT_EQ(batch[1], Json({{"url", plain + "/to-local"},
                              {"error", "This address points to this computer or a private network and is not fetched"}}));

    EXPECT_EQ(got[5], Json({{"err", "Only http and https addresses can be fetched"}}));
    // The allowance for the fake server does not open the rest of this computer: another port on
    // the loopback address is still refused.
    EXPECT_EQ(got[6], Json({{"err", "This address points to this computer or a private network and is not fetched"}}));
}

}  // namespace
}  // namespace qv
