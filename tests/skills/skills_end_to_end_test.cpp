// Every skill, MCP and memory-health command once through the real router
// with the real bundle, the fake model server giving word-hashed vectors.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/env.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::skills {
// Declared by hand so that a test can fill a command table of its own; the signature must match
// the definition, or linking fails.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An answer holds either "ok" or "err". A missing "ok" fails the test without stopping it and
// yields null, so the checks that follow fail too.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 600);
    return answer.value("ok", Json());
}

TEST(SkillsEndToEnd, EveryCommandOnceWithTheRealBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // The tags body makes the server list a model "words:latest", which the setting further down
    // names simply as "words".
    testing::FakeModelServer server(
        {}, {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"),
             {{"FAKE_OLLAMA_TAGS_BODY", R"({"models":[{"name":"words:latest","size":1}]})"}}});
    // Checked before the port is used, since a server that did not start has none to offer.
    ASSERT_EQ(server.error(), "");
    const auto saved_port = platform::get_env("QV_TEST_OLLAMA_PORT");
    platform::set_env("QV_TEST_OLLAMA_PORT", std::to_string(server.port()));

    const std::string everything =
        (std::string(QV_SOURCE_DIR) +
         "/bundle/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    const Json servers = {
        {{"id", "everything"}, {"command", "node"}, {"args", {everything, "stdio"}}}};
    // Order matters, as later commands use what earlier ones stored: the skills and the embedding
    // model come before the index is built, the query comes before "invoices" is deleted, and the
    // MCP servers are saved before the reload. The answers are checked below by their position in
    // this list.
    auto out = testing::invoke_all({
        {"save_skill",
         {{"name", "travel"},
          {"content", "---\ndescription: Plan trips\n---\nBook flights and hotels.\n"}}},
        {"save_skill",
         {{"name", "invoices"},
          {"content", "---\ndescription: Invoices\n---\nRead invoice totals.\n"}}},
        {"list_skills", Json::object()},
        {"get_skill", {{"name", "travel"}}},
        {"settings_kv_set", {{"key", "skillEmbeddingModel"}, {"value", "words"}}},
        {"skill_rag_init", Json::object()},
        {"skill_rag_query", {{"userMessage", "book me flights " + std::string(3000, ' ')}}},
        {"delete_skill", {{"name", "invoices"}}},
        {"save_mcp_servers", {{"servers", servers}}},
        {"get_mcp_servers", Json::object()},
        {"reload_mcp", Json::object()},
        {"get_mcp_status", Json::object()},
        {"refresh_memory_health", Json::object()},
        {"get_memory_health", Json::object()},
        {"save_skill_cred", {{"key", "TRAVEL_API_KEY"}, {"value", "x"}, {"businessId", 1}}},
    });
    // Put back before the first check of the answers, because a failing ASSERT leaves the function
    // at once and would skip it.
    if (saved_port)
        platform::set_env("QV_TEST_OLLAMA_PORT", *saved_port);
    else
        platform::unset_env("QV_TEST_OLLAMA_PORT");
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(out[0], Json({{"ok", nullptr}}));
    const Json list = ok_of(out[2]);
    ASSERT_EQ(list.size(), 2u);
    // "invoices" was saved second but is listed first, so the list goes by name, not by time of
    // saving.
    EXPECT_EQ(list[0]["name"], "invoices");
    EXPECT_EQ(list[1]["description"], "Plan trips");
    EXPECT_EQ(list[1]["path"], (home.data_dir() / "skills" / "travel").string());
    // The body is what follows the front matter; the description is reported separately in the
    // list.
    EXPECT_EQ(ok_of(out[3])["body"], "Book flights and hotels.\n");
    EXPECT_EQ(ok_of(out[5])["embedded"], 2);
    const Json picked = ok_of(out[6]);
    ASSERT_FALSE(picked["skills"].empty()) << picked.dump();
    // "book" and "flights" occur in the travel skill and not in the other, and word-hashed vectors
    // rank by shared words. The 3000 trailing spaces of the message must not disturb that.
    EXPECT_EQ(picked["skills"][0]["name"], "travel");
    EXPECT_NE(picked["xml"].get<std::string>().find("<skill name=\"travel\""), std::string::npos);
    EXPECT_EQ(out[7], Json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(home.data_dir() / "skills" / "invoices"));
    EXPECT_EQ(ok_of(out[8]), "MCP servers saved");
    EXPECT_EQ(ok_of(out[9]), servers);
    const Json reloaded = ok_of(out[10]);
    // These commands wrap their result once more, in "success" and "data", inside the outer "ok".
    EXPECT_EQ(reloaded["success"], true);
    EXPECT_EQ(reloaded["data"]["servers"][0]["state"], "connected")
        << reloaded.dump().substr(0, 600);
    // The status must report the same tools that the reload found.
    EXPECT_EQ(ok_of(out[11])["data"]["servers"][0]["tools"],
              reloaded["data"]["servers"][0]["tools"]);
    const Json health = ok_of(out[12]);
    EXPECT_EQ(health["data"]["healthy"], true) << health.dump();
    // Reading the health afterwards returns exactly what the refresh answered.
    EXPECT_EQ(ok_of(out[13]), health);
    // businessId was given as a number on purpose: the call must end with this message about the
    // argument's type.
    EXPECT_EQ(out[14],
              Json({{"err",
                     "invalid args `businessId` for command `save_skill_cred`: invalid type: "
                     "integer `1`, expected a string"}}));
}

// A home of its own with the real bundle and the fake model server giving
// word-hashed vectors, the server's port set for the runs and put back after.
struct WordsRetrieval {
    testing::TempHome home;
    testing::BackendTree tree{testing::real_bundle_dir()};
    testing::FakeModelServer server{
        {}, {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"), {}}};
    // Initialised before the constructor body runs, so it still sees the old value. It is empty if
    // the variable was not set, and the destructor then removes the variable instead of setting it
    // to an empty text.
    std::optional<std::string> saved_port = platform::get_env("QV_TEST_OLLAMA_PORT");

    // A constructor cannot use ASSERT, so tests check server.error() themselves before they rely
    // on the port.
    WordsRetrieval() { platform::set_env("QV_TEST_OLLAMA_PORT", std::to_string(server.port())); }
    ~WordsRetrieval() {
        if (saved_port)
            platform::set_env("QV_TEST_OLLAMA_PORT", *saved_port);
        else
            platform::unset_env("QV_TEST_OLLAMA_PORT");
    }
};

// The names a query picks for `message`.
std::vector<std::string> picked(const std::string& message) {
    auto out = testing::invoke_all({{"skill_rag_query", {{"userMessage", message}}}});
    std::vector<std::string> names;
    // An empty list is an expected result in these tests, so a missing answer must look different
    // from it, or a failure would pass as "nothing picked".
    if (out.size() != 1u) return {"(no answer)"};
    for (const auto& s : ok_of(out[0]).value("skills", Json::array()))
        names.push_back(s.value("name", ""));
    return names;
}

// Past the time within which the index reads a just-changed folder again, so
// the next query relies on the folder's stamp alone.
void settle() {
    // The sleep must come before the query: the query then meets a folder that is no longer
    // freshly changed. Its own result does not matter.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    (void)picked("settle");
}

TEST(SkillsEndToEnd, ASettledIndexSeesSavedEditsAndSkillFoldersAddedOrRemoved) {
    WordsRetrieval setup;
    ASSERT_EQ(setup.server.error(), "");
    const fs::path skills = setup.home.data_dir() / "skills";

    auto out = testing::invoke_all({
        {"save_skill",
         {{"name", "travel"},
          {"content", "---\ndescription: Plan trips\n---\nBook flights and hotels.\n"}}},
        {"save_skill",
         {{"name", "poems"}, {"content", "---\ndescription: Poems\n---\nRhymes and verses.\n"}}},
        {"settings_kv_set", {{"key", "skillEmbeddingModel"}, {"value", "words"}}},
    });
    ASSERT_EQ(out.size(), 3u);
    for (const auto& o : out) EXPECT_TRUE(o.contains("ok")) << o.dump();
    settle();
    // None of the words of this message occurs in either skill, so nothing is picked.
    EXPECT_EQ(picked("a haiku about the sea"), std::vector<std::string>{});

    // An edit of a document that is there already.
    out = testing::invoke_all(
        {{"save_skill",
          {{"name", "poems"},
           {"content", "---\ndescription: Poems\n---\nHaiku about the sea.\n"}}}});
    EXPECT_EQ(out, std::vector<Json>{Json({{"ok", nullptr}})});
    // The skill was already there, so no folder was added or removed. The new text shares "haiku",
    // "about", "the" and "sea" with the message and is picked at once.
    EXPECT_EQ(picked("a haiku about the sea"), std::vector<std::string>{"poems"});
    settle();

    // A skill folder made by hand, then one removed by hand.
    fs::create_directories(skills / "harbour");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next query.
    std::ofstream(skills / "harbour" / "SKILL.md") << "Boats at sea, a haiku.\n";
    // The new document shares three words with the message, "sea", "a" and "haiku", against four
    // for "poems", hence the second place. It has no front matter and is still found.
    EXPECT_EQ(picked("a haiku about the sea"), (std::vector<std::string>{"poems", "harbour"}));
    settle();
    // Removed behind the program's back, without delete_skill, so the index has to notice the
    // missing folder by itself.
    fs::remove_all(skills / "poems");
    EXPECT_EQ(picked("a haiku about the sea"), std::vector<std::string>{"harbour"});
    settle();

    out = testing::invoke_all({{"delete_skill", {{"name", "harbour"}}}});
    EXPECT_EQ(out, std::vector<Json>{Json({{"ok", nullptr}})});
    EXPECT_EQ(picked("a haiku about the sea"), std::vector<std::string>{});
    // The skill that was not touched must still be found after all the additions and removals.
    EXPECT_EQ(picked("book flights"), std::vector<std::string>{"travel"});
}

// Within one run of the program the folder watch vouches for the stored
// index between queries, so they read no document; one written in place
// between two queries moves the watch, and the next query reads it.
TEST(SkillsEndToEnd, AnEditInPlaceBetweenQueriesOfOneProgramRunIsSeen) {
    WordsRetrieval setup;
    ASSERT_EQ(setup.server.error(), "");
    // One table serves all queries below within this process, so whatever is kept between queries
    // stays in play.
    router::CommandTable table;
    skills::register_commands(table);
    // Does the work of picked(), but on the table above and not through invoke_all.
    auto query = [&](const std::string& message) {
        auto a = testing::call_command(table, "skill_rag_query", {{"userMessage", message}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        std::vector<std::string> names;
        for (const auto& s : a.value.value("skills", Json::array()))
            names.push_back(s.value("name", ""));
        return names;
    };
    ASSERT_TRUE(
        testing::call_command(table, "save_skill",
                              {{"name", "travel"}, {"content", "Book flights and hotels.\n"}})
            .ok);
    ASSERT_TRUE(testing::call_command(table, "save_skill",
                                      {{"name", "poems"}, {"content", "Rhymes and verses.\n"}})
                    .ok);
    // Goes through invoke_all because the table holds just what the skills' own registration put
    // there.
    auto out = testing::invoke_all(
        {{"settings_kv_set", {{"key", "skillEmbeddingModel"}, {"value", "words"}}}});
    ASSERT_EQ(out, std::vector<Json>{Json({{"ok", nullptr}})});
    // Without this pause the folders would count as just changed and be read again anyway, and the
    // edit below would be seen even if the watch did not work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(query("a haiku about the sea"), std::vector<std::string>{});
    // The first query may still have to read the documents; the repeat is the one that can rely on
    // the stored index.
    EXPECT_EQ(query("a haiku about the sea"), std::vector<std::string>{});
    // Truncating and rewriting keeps the same file, so the entries of its folder, and on common
    // file systems the folder's modification time, do not change. The stream closes at the end of
    // the statement, before the next query.
    std::ofstream(setup.home.data_dir() / "skills" / "poems" / "SKILL.md", std::ios::trunc)
        << "Haiku of the sea.\n";
    EXPECT_EQ(query("a haiku about the sea"), std::vector<std::string>{"poems"});
    // The edit of one skill must leave the other in the index.
    EXPECT_EQ(query("book flights"), std::vector<std::string>{"travel"});
}

}  // namespace
}  // namespace qv
