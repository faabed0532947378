// The chat session store on disk: listing newest first, reading one session
// and clearing one topic, with ids from the page kept to their own folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "roster/roster_support.hpp"
#include "tools/support/test_env.hpp"

namespace qv::roster {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::call;
using test::Reply;

// Each test gets its own data folder. Files are written straight to disk, so the commands are
// checked against a store they did not make themselves.
class SessionStore : public ::testing::Test {
  protected:
    fs::path projects() const { return home_.data_dir() / "projects"; }
    fs::path sessions(const std::string& p, const std::string& t) const {
        return projects() / p / "topics" / t / "sessions";
    }
    // A session file last written `secs` seconds after 1970.
    void session(const std::string& p, const std::string& t, const std::string& file,
                 const std::string& body, long secs) {
        const fs::path f = sessions(p, t) / file;
        testing::write_file(f, body);
        // The extra 700 ms shows that modifiedTs drops the fraction: a file stamped at 3000.7 s
        // must be listed as 3000, where rounding would give 3001. from_sys is needed because the
        // file clock may count from another epoch than the system clock.
        fs::last_write_time(f, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(secs)) +
                                   std::chrono::milliseconds(700)));
    }
    testing::TempHome home_;
};

TEST_F(SessionStore, ListsSessionsWithMessagesNewestFirst) {
    Reply none = call("list_sessions");
    EXPECT_FALSE(none.ok) << "a store never created is an error, not an empty list";
    EXPECT_EQ(none.value, "No such file or directory");
    fs::create_directories(projects());
    EXPECT_EQ(call("list_sessions").value, Json::array());

    const std::string three = R"({"messages":[{},{},{}],"agentMessages":[]})";
    testing::write_file(projects() / "p1" / "project.json", R"({"name":"Alpha"})");
    // A topic name that is stored but empty is kept as it is; t9, with no topic.json, falls back
    // to its id.
    testing::write_file(projects() / "p1" / "topics" / "t1" / "topic.json", R"({"name":""})");
    session("p1", "t1", "old.json", three, 1000);
    // Only the last extension comes off, so this id is a.b.
    session("p1", "t1", "a.b.json", R"({"messages":[1]})", 3000);
    // From here to .json each file is stamped 4000 and would come before a.b if it were listed.
    // Messages that are empty, not an array, absent or unparsable drop a file, and so does a name
    // that does not end in lower-case .json or has nothing before it.
    session("p1", "t1", "empty.json", R"({"messages":[]})", 4000);
    session("p1", "t1", "object.json", R"({"messages":{}})", 4000);
    session("p1", "t1", "none.json", R"({"agentMessages":[1]})", 4000);
    session("p1", "t1", "broken.json", R"({"messages":[1])", 4000);
    session("p1", "t1", "notes.txt", three, 4000);
    session("p1", "t1", "upper.JSON", three, 4000);
    session("p1", "t1", ".json", three, 4000);
    // A name that is not a string counts as no name, so p2 is shown under its id.
    testing::write_file(projects() / "p2" / "project.json", R"({"name":5})");
    session("p2", "t9", "s.json", three, 2000);
    // Stamped 5000, so either of these would head the list if it were not left out. The match is
    // exact: Cron-Pulse below, with capitals, is listed.
    for (const char* hidden : {"cron-pulse", "news-scanner"})
        session(hidden, "t", "s.json", three, 5000);
    session("Cron-Pulse", "t", "s.json", three, 500);
    // A file directly under projects is not a project, and the link to p2 must not list its
    // session a second time.
    testing::write_file(projects() / "stray.json", three);
    fs::create_directory_symlink(projects() / "p2", projects() / "linked");

    Reply r = call("list_sessions");
    ASSERT_TRUE(r.ok) << r.value;
    const Json expected = Json::parse(R"([
      {"messageCount":1,"modifiedTs":3000,"projectId":"p1","projectName":"Alpha","sessionId":"a.b","topicId":"t1","topicName":""},
      {"messageCount":3,"modifiedTs":2000,"projectId":"p2","projectName":"p2","sessionId":"s","topicId":"t9","topicName":"t9"},
      {"messageCount":3,"modifiedTs":1000,"projectId":"p1","projectName":"Alpha","sessionId":"old","topicId":"t1","topicName":""},
      {"messageCount":3,"modifiedTs":500,"projectId":"Cron-Pulse","projectName":"Cron-Pulse","sessionId":"s","topicId":"t","topicName":"t"}
    ])");
    EXPECT_EQ(r.value, expected);
}

TEST_F(SessionStore, ReadsOneSessionAsStored) {
    // A bare array without messages still comes back, so reading does not ask for the shape that
    // the listing counts.
    testing::write_file(sessions("p", "t") / "s.json", "[1, 2]");
    testing::write_file(sessions("p", "t") / "bad.json", "{");
    testing::write_file(home_.data_dir() / "secret.json", R"({"messages":["outside"]})");
    EXPECT_EQ(
        call("read_session", {{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "s"}}).value,
        Json::parse("[1,2]"));

    // error is only the start of the expected text, since some messages go on with the parser's
    // words or the quoted id. The row with dots in all three ids gets the project error, so the
    // project id is checked first.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {{{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "gone"}},
         "Failed to read session: No such file or directory"},
        {{{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "bad"}}, "Failed to parse session: "},
        {{{"projectId", ".."}, {"topicId", ".."}, {"sessionId", "../../../secret"}},
         "Invalid project id: \"..\""},
        {{{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "../../../../secret"}},
         "Invalid session id: "},
        {{{"projectId", "/etc"}, {"topicId", "t"}, {"sessionId", "s"}},
         "Invalid project id: \"/etc\""},
        {{{"projectId", "p"}, {"topicId", "a\\b"}, {"sessionId", "s"}}, "Invalid topic id: "},
        {{{"projectId", "p"}, {"topicId", ""}, {"sessionId", "s"}}, "Invalid topic id: \"\""},
        {{{"projectId", "p"}, {"topicId", "t"}},
         "invalid args `sessionId` for command `read_session`: "},
    };
    for (const auto& c : cases) {
        Reply r = call("read_session", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        ASSERT_TRUE(r.value.is_string());
        // rfind from position 0 can match only at the start, so a result of 0 means the message
        // begins with error.
        EXPECT_EQ(r.value.get<std::string>().rfind(c.error, 0), 0u) << r.value << " for " << c.args;
    }
}

TEST_F(SessionStore, ClearRemovesOnlyTheFilesOfThatTopic) {
    const fs::path dir = sessions("p", "t");
    testing::write_file(dir / "a.json", "{}");
    testing::write_file(dir / "notes.txt", "x");
    testing::write_file(dir / "keep" / "inner.json", "{}");
    fs::permissions(dir / "notes.txt", fs::perms::owner_read);
    testing::write_file(sessions("p", "other") / "b.json", "{}");
    const fs::path outside = home_.path() / "elsewhere";
    testing::write_file(outside / "precious.json", "{}");

    EXPECT_EQ(call("clear_chat_history", {{"projectId", "p"}, {"topicId", "t"}}).value,
              "Chat history cleared");
    EXPECT_FALSE(fs::exists(dir / "a.json"));
    EXPECT_FALSE(fs::exists(dir / "notes.txt")) << "a read-only file goes too";
    EXPECT_TRUE(fs::exists(dir / "keep" / "inner.json")) << "a sub-folder stays";
    EXPECT_TRUE(fs::exists(sessions("p", "other") / "b.json"));

    // An unknown project is answered as cleared too, as there is nothing to remove.
    EXPECT_EQ(call("clear_chat_history", {{"projectId", "nope"}, {"topicId", "t"}}).value,
              "Chat history cleared");
    EXPECT_FALSE(fs::exists(projects() / "nope")) << "nothing is created";

    // Ids that climb out, and a link in place of a folder, never reach other files.
    fs::create_directories(projects() / "q" / "topics");
    // The link stands where a topic folder would be, and the sessions folder made next gives it
    // the expected layout. Following the link would therefore delete x.json, which the last check
    // looks for.
    fs::create_directory_symlink(outside, projects() / "q" / "topics" / "linked");
    fs::create_directories(outside / "sessions");
    testing::write_file(outside / "sessions" / "x.json", "{}");
    for (const Json& args : {Json{{"projectId", ".."}, {"topicId", "t"}},
                             Json{{"projectId", "p"}, {"topicId", "../../../elsewhere"}},
                             Json{{"projectId", "q"}, {"topicId", "linked"}}}) {
        Reply r = call("clear_chat_history", args);
        EXPECT_FALSE(r.ok) << args;
    }
    EXPECT_TRUE(fs::exists(outside / "precious.json"));
    EXPECT_TRUE(fs::exists(outside / "sessions" / "x.json"));
}

}  // namespace
}  // namespace qv::roster
