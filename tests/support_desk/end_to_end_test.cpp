// Each backend command of the support desk once through the real router with
// the real bundle, the question answered by the fake model server.
#include <gtest/gtest.h>

#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// A missing ok is recorded with at most 400 characters of the answer, and the test carries on with
// null. Subscripting the returned temporary yields null again, so a caller's comparison fails
// instead of throwing.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

TEST(SupportDeskEndToEnd, AskFeedbackHistoryAndInsightsKeepTheirRecordsInTheBundle) {
    testing::FakeModelServer server({"--reply", "Backups are in Settings under Backup."});
    ASSERT_TRUE(server.error().empty()) << server.error();
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::ScopedEnv env{{"QV_OLLAMA_BASE_URL", server.base_url()}};
    testing::write_file(home.data_dir() / "config.json", R"({"llmProvider":"ollama","llmModel":"fake-model"})");

    // The question has a run of its own because the feedback needs the id from its answer.
    auto first = testing::invoke_all({
        {"support_desk_ask", {{"questionJson", R"({"question":"Where are backups?","section":"Settings"})"}}},
    });
    const Json asked = ok_of(first[0]);
    // This must stop the test on failure: the lines below read data.id as a string, and converting
    // a null to a string throws.
    ASSERT_EQ(asked.value("success", false), true) << asked;
    EXPECT_EQ(asked["data"]["answer"], "Backups are in Settings under Backup.");
    const std::string id = asked["data"]["id"];

    // Both feedback calls come before history and insights, so the lists read afterwards show what
    // was stored and what was refused.
    auto second = testing::invoke_all({
        {"support_desk_feedback", {{"feedbackJson", Json({{"id", id}, {"helpful", true}}).dump()}}},
        {"support_desk_feedback", {{"feedbackJson", R"({"id":"unknown","helpful":false})"}}},
        {"support_desk_history", Json::object()},
        {"support_desk_insights", Json::object()},
    });
    EXPECT_EQ(ok_of(second[0])["data"]["helpful"], true);
    // A failed envelope is a result, not an error.
    EXPECT_EQ(ok_of(second[1]), Json({{"success", false}, {"error", "No support answer has the id unknown"}}));
    const Json history = ok_of(second[2])["data"];
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["question"], "Where are backups?");
    EXPECT_EQ(history[0]["version"], "0.5.3");
    EXPECT_EQ(history[0]["feedback"]["helpful"], true);
    const Json insights = ok_of(second[3])["data"];
    EXPECT_EQ(insights["questions"], 1);
    EXPECT_EQ(insights["answered"], 1);
    EXPECT_EQ(insights["helpful"], 1);
    // The feedback for the unknown id said false, so a zero here shows that the refused call was
    // not counted.
    EXPECT_EQ(insights["unhelpful"], 0);
    EXPECT_EQ(insights["perVersion"][0]["version"], "0.5.3");
    // Only one question was asked, so its askedAt is also the time of the last question.
    EXPECT_EQ(insights["lastQuestionAt"], history[0]["askedAt"]);
}

}  // namespace
}  // namespace qv
