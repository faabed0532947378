// The news commands against the recording fake: the vector each call sends,
// the refusals that send nothing, the reading of the item replies, the typed
// topic reply and the scan's agent reply.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::news {
// Declared here so that the fixture can fill its table with the news commands alone.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

class NewsTest : public testing::FakeReplyTest {
  protected:
    // Registering nothing else is what lets a test below compare the size of the whole table with
    // the number of news commands.
    NewsTest() : FakeReplyTest(news::register_commands) {}

};

using testing::missing;
using testing::refusal;

// An agent reply is read into a fixed shape, so this has response, steps and finished. The scan
// test shows that data with response alone is refused.
const char* const kAgentReply = R"({"success":true,"data":{"response":"done","steps":[],"finished":true}})";

TEST_F(NewsTest, EveryCommandSendsItsVectorOnItsLane) {
    const Json obj = Json::parse(R"({"url":"u","b":[1,{"d":0,"c":"ü"}],"a":null})");
    // An object argument is sent as compact JSON text with its keys sorted at each level: url, b,
    // a becomes a, b, url, and the inner d, c becomes c, d. The ü stays as it is and is not
    // escaped.
    const std::string obj_text = "{\"a\":null,\"b\":[1,{\"c\":\"ü\",\"d\":0}],\"url\":\"u\"}";
    const Json scan = {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}};
    // The base is taken by value, so the shared scan arguments stay unchanged from one case to the
    // next.
    auto with = [&](Json base, const Json& more) {
        base.update(more);
        return base;
    };
    // command, arguments, vector sent, lane or one-shot
    const std::vector<SendCase> cases = {
        {"news_list", {{"category", "tech"}}, {"news-list", "tech", "50", ""}, "oneshot"},
        {"news_list", {{"category", ""}, {"limit", nullptr}, {"scopeKey", nullptr}}, {"news-list", "", "50", ""}, "oneshot"},
        {"news_list", {{"category", " c "}, {"limit", 0}, {"scopeKey", ""}}, {"news-list", " c ", "0", ""}, "oneshot"},
        {"news_list", {{"category", "c"}, {"limit", 4294967295u}, {"scopeKey", "s"}},
         {"news-list", "c", "4294967295", "s"}, "oneshot"},
        {"news_list_all", Json::object(), {"news-list-all", "100", ""}, "oneshot"},
        {"news_list_all", {{"limit", 7}, {"scopeKey", "s"}}, {"news-list-all", "7", "s"}, "oneshot"},
        {"news_counts", Json::object(), {"news-counts", ""}, "oneshot"},
        {"news_counts", {{"scopeKey", "biz"}}, {"news-counts", "biz"}, "oneshot"},
        {"news_upsert", {{"data", obj}}, {"news-upsert", obj_text}, "oneshot"},
        {"news_upsert", {{"data", nullptr}}, {"news-upsert", "null"}, "oneshot"},
        {"news_prune", {{"scopeKey", "ignored"}, {"limit", -1}}, {"news-prune"}, "oneshot"},
    };
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    // These commands hand the data back as it came, so one arbitrary object serves them all. The
    // result collects the names of the commands tried, here five different ones.
    auto seen = expect_each_sends(cases, Json({{"k", {1}}}));

    // The topic command reads its data as a list of topics and would refuse the object used above,
    // so it gets an empty list and a loop of its own.
    reply_with(R"({"success":true,"data":[]})");
    // The defaults are passed on as plain text, even when they are empty or not JSON. Judging them
    // is left to the backend.
    for (const auto& defaults : {"[\"Tech\"]", "not json at all", ""}) {
        // The log is emptied before each call, so the single request expected afterwards can only
        // come from this one.
        clear_log();
        Answer a = call("ensure_default_topics", {{"projectId", " p "}, {"defaultsJson", defaults}});
        EXPECT_TRUE(a.ok) << a.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, Json({"ensure-default-topics", " p ", defaults}));
        // Of the seven commands in this test, this is the one that runs on the lane. The others
        // start as one-shots.
        EXPECT_EQ(got[0].mode, "lane");
    }
    seen.insert("ensure_default_topics");

    reply_with(kAgentReply);
    // The last three places are the working directory, the model and the provider. They are sent
    // as empty text when not given, so the vector has seven members in every case.
    const Json plain = {"send-agent-message", "p", "t", "m", "", "", ""};
    // Absent, null and empty overrides all lead to the same vector, so the backend cannot tell
    // them apart.
    const std::vector<std::pair<Json, Json>> scans = {
        {scan, plain},
        {with(scan, {{"workingDirectory", nullptr}, {"modelOverride", nullptr}, {"providerOverride", nullptr}}), plain},
        {with(scan, {{"modelOverride", ""}}), plain},
        {with(scan, {{"workingDirectory", "/w"}, {"modelOverride", "m1"}, {"providerOverride", "ollama"}}),
         {"send-agent-message", "p", "t", "m", "/w", "m1", "ollama"}},
    };
    for (const auto& [args, sent] : scans) {
        clear_log();
        Answer a = call("news_scan_agent_message", args);
        EXPECT_TRUE(a.ok) << a.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, sent) << args;
        EXPECT_EQ(got[0].mode, "oneshot");
    }
    seen.insert("news_scan_agent_message");
    EXPECT_EQ(seen.size(), 7u);
    // The five article commands have their own test below.
    EXPECT_EQ(table_.size(), 12u);
}

TEST_F(NewsTest, ArticleCommandsForwardTheirArgumentsUnchecked) {
    // More than 20000 characters still travel inside the vector. Only the scan's message is moved
    // to a file when it is long.
    const std::string long_url = "https://n.example/" + std::string(20000, 'a');
    const Json batch = Json::parse(R"({"b":[{"url":"u2","headline":"h"}],"a":{"d":1,"c":null}})");
    // command, arguments, vector sent
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {"news_fetch_rss", {{"url", "https://n.example/feed.xml"}}, {"news-fetch-rss", "https://n.example/feed.xml"}},
        {"news_fetch_rss", {{"url", ""}, {"headline", 1}}, {"news-fetch-rss", ""}},
        {"news_fetch_rss", {{"url", " not a url "}}, {"news-fetch-rss", " not a url "}},
        {"news_fetch_rss", {{"url", "file:///etc/passwd"}}, {"news-fetch-rss", "file:///etc/passwd"}},
        {"news_fetch_article_text", {{"url", "http://127.0.0.1/"}}, {"web-fetch-text", "http://127.0.0.1/"}},
        {"news_fetch_article_text", {{"url", long_url}}, {"web-fetch-text", long_url}},
        {"news_validate_article", {{"url", "u"}}, {"news-validate-article", "u", ""}},
        {"news_validate_article", {{"url", "u"}, {"headline", nullptr}}, {"news-validate-article", "u", ""}},
        {"news_validate_article", {{"url", "u"}, {"headline", ""}}, {"news-validate-article", "u", ""}},
        {"news_validate_article", {{"url", "u"}, {"headline", " Big news "}}, {"news-validate-article", "u", " Big news "}},
        {"news_resolve_article", {{"url", "u"}, {"headline", ""}}, {"news-resolve-article", "u", ""}},
        {"news_resolve_article", {{"headline", "H"}, {"url", " u "}}, {"news-resolve-article", " u ", "H"}},
        {"news_resolve_articles", {{"data", batch}},
         {"news-resolve-articles", R"({"a":{"c":null,"d":1},"b":[{"headline":"h","url":"u2"}]})"}},
        {"news_resolve_articles", {{"data", nullptr}}, {"news-resolve-articles", "null"}},
        {"news_resolve_articles", {{"data", "text"}}, {"news-resolve-articles", "\"text\""}},
    };
    reply_with(R"({"success":true,"data":{"title":"T"}})");
    for (const auto& [command, args, sent] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << " " << a.value;
        EXPECT_EQ(a.value, Json({{"title", "T"}})) << command;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << command;
        EXPECT_EQ(got[0].args, sent) << command << " " << args.dump().substr(0, 200);
    }

    // Resolving needs a headline of type string, so null is refused here although validation
    // accepts it. When both arguments are wrong, the url is the one named.
    const std::vector<std::tuple<std::string, Json, std::string>> refused = {
        {"news_fetch_rss", Json::object(), missing("news_fetch_rss", "url")},
        {"news_fetch_rss", {{"url", nullptr}}, refusal("news_fetch_rss", "url", "invalid type: null, expected a string")},
        {"news_fetch_article_text", {{"url", 1}},
         refusal("news_fetch_article_text", "url", "invalid type: integer `1`, expected a string")},
        {"news_validate_article", {{"url", 1}, {"headline", 2}},
         refusal("news_validate_article", "url", "invalid type: integer `1`, expected a string")},
        {"news_validate_article", {{"url", "u"}, {"headline", false}},
         refusal("news_validate_article", "headline", "invalid type: boolean `false`, expected a string")},
        {"news_resolve_article", {{"url", "u"}}, missing("news_resolve_article", "headline")},
        {"news_resolve_article", {{"headline", "h"}}, missing("news_resolve_article", "url")},
        {"news_resolve_article", {{"url", "u"}, {"headline", nullptr}},
         refusal("news_resolve_article", "headline", "invalid type: null, expected a string")},
        {"news_resolve_articles", {{"batch", Json::array()}}, missing("news_resolve_articles", "data")},
    };
    for (const auto& [command, args, error] : refused) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        // The arguments are read before anything is started, so a refusal leaves no request
        // behind.
        EXPECT_TRUE(requests().empty()) << command;
    }

    // The backend's sentence and an empty success reach the page unchanged.
    const std::vector<std::pair<std::string, Answer>> replies = {
        {R"({"success":false,"error":"Only http and https addresses can be fetched"})",
         {false, "Only http and https addresses can be fetched"}},
        {R"({"success":false})", {false, "Unknown error"}},
        {R"({"success":true})", {true, nullptr}},
    };
    // A failure without a sentence gets the general text, and a success without data is answered
    // with null.
    for (const auto& [reply, expected] : replies) {
        reply_with(reply);
        Answer a = call("news_fetch_rss", {{"url", "u"}});
        EXPECT_EQ(a.ok, expected.ok) << reply;
        EXPECT_EQ(a.value, expected.value) << reply;
    }
}

TEST_F(NewsTest, ARefusedArgumentSendsNothing) {
    // The common end of the limit errors. The beginning differs: a whole number out of range is an
    // invalid value, while a fraction or a string is an invalid type.
    const std::string u32 = ", expected u32";
    // The limit must fit an unsigned 32-bit number: 4294967295 was accepted above, and 4294967296
    // is one too many. The string 5 is not converted to a number. Arguments are read in the
    // command's own order, so for news_list_all a bad limit is named before a bad scopeKey.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"news_list", Json::object(), missing("news_list", "category")},
        {"news_list", {{"category", 1}}, refusal("news_list", "category", "invalid type: integer `1`, expected a string")},
        {"news_list", {{"category", "c"}, {"limit", -1}}, refusal("news_list", "limit", "invalid value: integer `-1`" + u32)},
        {"news_list", {{"category", "c"}, {"limit", 2.5}},
         refusal("news_list", "limit", "invalid type: floating point `2.5`" + u32)},
        {"news_list", {{"category", "c"}, {"limit", 4294967296u}},
         refusal("news_list", "limit", "invalid value: integer `4294967296`" + u32)},
        {"news_list", {{"category", "c"}, {"limit", "5"}}, refusal("news_list", "limit", "invalid type: string \"5\"" + u32)},
        // The first bad argument is the one named.
        {"news_list", {{"limit", -1}}, missing("news_list", "category")},
        {"news_list_all", {{"limit", -1}, {"scopeKey", 1}}, refusal("news_list_all", "limit", "invalid value: integer `-1`" + u32)},
        {"news_counts", {{"scopeKey", false}},
         refusal("news_counts", "scopeKey", "invalid type: boolean `false`, expected a string")},
        {"news_upsert", Json::object(), missing("news_upsert", "data")},
        {"ensure_default_topics", {{"defaultsJson", "[]"}}, missing("ensure_default_topics", "projectId")},
        {"ensure_default_topics", {{"projectId", "p"}}, missing("ensure_default_topics", "defaultsJson")},
        {"ensure_default_topics", {{"projectId", "p"}, {"defaultsJson", Json::array()}},
         refusal("ensure_default_topics", "defaultsJson", "invalid type: sequence, expected a string")},
        {"news_scan_agent_message", {{"projectId", "p"}, {"message", "m"}}, missing("news_scan_agent_message", "topicId")},
        {"news_scan_agent_message", {{"projectId", "p"}, {"topicId", "t"}}, missing("news_scan_agent_message", "message")},
        {"news_scan_agent_message", {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}, {"modelOverride", 1}},
         refusal("news_scan_agent_message", "modelOverride", "invalid type: integer `1`, expected a string")},
    };
    for (const auto& [command, args, error] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        EXPECT_TRUE(requests().empty()) << command;
    }
}

TEST_F(NewsTest, ItemRepliesAreReadAsData) {
    // reply, ok, answer ("<prefix>" answers are checked by prefix)
    const std::vector<std::tuple<std::string, bool, Json>> cases = {
        {R"({"success":true})", true, nullptr},
        {R"({"success":false,"error":"A news item needs a title"})", false, "A news item needs a title"},
        {R"({"success":"true","data":[1]})", false, "Unknown error"},
        {"@exit:1 {\"success\":false,\"error\":\"busy\"}", false, "busy"},
        {"@exit:0 ", false, "<Parse error: "},
        {"@exit:2 plain", false, "Node process failed with code 2:\nSTDOUT: plain\nSTDERR: "},
    };
    for (const auto& [reply, ok, answer] : cases) {
        reply_with(reply);
        // These two can be called without arguments and hand their data back unread, so they share
        // one table of answers.
        for (const char* command : {"news_prune", "news_counts"}) {
            Answer a = call(command);
            EXPECT_EQ(a.ok, ok) << command << " " << reply << " -> " << a.value;
            // The leading < is a mark of this table and not part of the answer. It is cut off with
            // substr(1) before comparing, and the text after the prefix is left open because it
            // comes from the parser.
            if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
                const std::string got = a.value.is_string() ? a.value.get<std::string>() : "";
                EXPECT_EQ(got.rfind(answer.get<std::string>().substr(1), 0), 0u) << got;
            } else {
                EXPECT_EQ(a.value, answer) << command << " " << reply;
            }
        }
    }
}

TEST_F(NewsTest, TopicRepliesAreDecidedByTheirData) {
    const Json args = {{"projectId", "p"}, {"defaultsJson", "[]"}};
    const std::string parse = "<Failed to parse response: ";
    // reply, ok, answer
    const std::vector<std::tuple<std::string, bool, Json>> cases = {
        {R"({"success":true,"data":[{"name":"Tech","id":"t1","projectId":"p"},{"id":"t2","name":"World"}]})", true,
         Json::parse(R"([{"id":"t1","name":"Tech"},{"id":"t2","name":"World"}])")},
        // Present data decides, even beside a failure.
        {R"({"success":false,"error":"partly","data":[{"id":"t1","name":"Tech","extra":1}]})", true,
         Json::parse(R"([{"id":"t1","name":"Tech"}])")},
        {R"({"success":true})", false, "Unknown error"},
        {R"({"success":true,"data":null,"error":"Unknown project: p"})", false, "Unknown project: p"},
        {R"({"success":false,"error":null})", false, "Unknown error"},
        {R"({"data":[{"id":"t1","name":"Tech"}]})", false, parse},
        {R"({"success":"true","data":[]})", false, parse},
        {R"({"success":true,"data":[{"id":"t1"}]})", false, parse},
        {R"({"success":true,"data":{"id":"t1","name":"x"}})", false, parse},
        {R"({"success":true,"data":[]} x)", false, parse},
        {"", false, parse},
    };
    for (const auto& [reply, ok, answer] : cases) {
        reply_with(reply);
        Answer a = call("ensure_default_topics", args);
        EXPECT_EQ(a.ok, ok) << reply << " -> " << a.value;
        if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
            const std::string prefix = answer.get<std::string>().substr(1);
            // An answer that is not text becomes empty here, so the prefix check reports it
            // instead of the conversion throwing.
            const std::string got = a.value.is_string() ? a.value.get<std::string>() : "";
            EXPECT_EQ(got.rfind(prefix, 0), 0u) << reply << " -> " << got;
            // The answer has to be longer than the prefix, so that the reason for the parse
            // failure is not lost.
            EXPECT_GT(got.size(), prefix.size()) << reply;
        } else {
            EXPECT_EQ(a.value, answer) << reply;
        }
    }
}

TEST_F(NewsTest, AScanAnswersTheAgentReplyAndStagesALongMessage) {
    const Json base = {{"projectId", "p"}, {"topicId", "t"}};
    auto with_message = [&](const std::string& message) {
        Json j = base;
        j["message"] = message;
        return j;
    };
    // Present data decides here too.
    reply_with(R"({"success":false,"data":{"response":"r","steps":[],"finished":false,"usage":{"n":1}}})");
    Answer a = call("news_scan_agent_message", with_message("short"));
    EXPECT_TRUE(a.ok) << a.value;
    // An optional member that the backend left out still reaches the page, as null:
    // needsConfirmation was not in the reply. The contents of usage pass through unchanged.
    EXPECT_EQ(a.value, Json::parse(R"({"response":"r","steps":[],"finished":false,"needsConfirmation":null,"usage":{"n":1}})"));

    reply_with(kAgentReply);
    // A message of 2000 characters is still sent in the vector, and one of 2001 is written to a
    // file whose path is sent instead. The two sizes fix the limit from both sides.
    for (const auto& [size, staged] : {std::pair{2000, false}, std::pair{2001, true}}) {
        clear_log();
        Json args = with_message(std::string(size, 'm'));
        Answer r = call("news_scan_agent_message", args);
        EXPECT_TRUE(r.ok) << r.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        // Place 3 holds the message, after the command, the project and the topic.
        const std::string sent = got[0].args[3];
        EXPECT_EQ(sent.rfind("@qvmsg:", 0) == 0, staged) << size;
        if (staged) {
            // The file is gone by the time the call returns, so its contents are compared through
            // the copy that the fake resolved while handling the request.
            EXPECT_EQ(got[0].resolved[3]["text"], args["message"]);
            // The mark @qvmsg: has 7 characters, so the path starts at position 7. The file must
            // be removed once the call is over, or each long message would leave one behind.
            EXPECT_FALSE(std::filesystem::exists(sent.substr(7)));
        }
    }

    // Unlike the commands that return their data unread, a scan treats success without data as a
    // failure, with the reply's error if there is one. Data without steps and finished does not
    // fit the agent reply and is a parse failure.
    for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"success":true})", "Unknown error"},
             {R"({"success":true,"error":"No model"})", "No model"},
             {R"({"success":true,"data":{"response":"r"}})", "<Failed to parse response: "},
             {"@exit:3 x", "Node process failed with code 3:\nSTDOUT: x\nSTDERR: "},
         }) {
        reply_with(reply);
        Answer r = call("news_scan_agent_message", with_message("m"));
        EXPECT_FALSE(r.ok) << reply;
        const std::string got = r.value.is_string() ? r.value.get<std::string>() : "";
        // The same < mark as in the tables above: with it only the beginning is compared, without
        // it the whole text.
        if (error.rfind("<", 0) == 0)
            EXPECT_EQ(got.rfind(error.substr(1), 0), 0u) << got;
        else
            EXPECT_EQ(got, error) << reply;
    }
}

}  // namespace
}  // namespace qv
