// The roster through qv-invoke, the real router, the real bundle and its
// agent runtime against the fake model server; and the avatar picker through
// the dialog seam.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"

namespace qv::roster {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// The replies in call order; with `events`, the page events go there.
std::vector<Json> invoke(const std::vector<std::pair<std::string, Json>>& calls,
                         const Env& env = {}, std::vector<Json>* events = nullptr) {
    // One process serves the whole list, so calls that must see each other's effects within a run
    // rely on their order here. A single agent_list call with no arguments gives the argument list
    // QV_INVOKE, "agent_list", "{}".
    std::vector<std::string> argv{QV_INVOKE};
    if (events) argv.push_back("--events");
    for (const auto& [name, args] : calls) {
        argv.push_back(name);
        argv.push_back(args.dump());
    }
    auto r = testing::run_program(argv, env);
    // EXPECT, because the ASSERT macros only compile in functions returning void. A refused call
    // does not count as a failed run: its reply carries "err" and the exit code must still be 0.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Json> out;
    std::istringstream lines(r.out);
    // Standard output must hold exactly one JSON document per line. Anything else there makes the
    // parse throw and fails the test.
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    // Events come on standard error, among the log lines.
    std::istringstream err(r.err);
    // Testing `events` first leaves standard error unread when the caller did not ask for events.
    for (std::string line; events && std::getline(err, line);) {
        // With exceptions turned off, a plain log line parses to a discarded value, for which
        // is_object() is false, so it is skipped instead of ending the test.
        Json v = Json::parse(line, nullptr, false);
        if (v.is_object() && v.contains("event")) events->push_back(std::move(v));
    }
    EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
    // Pads a short answer with null values, so that callers can index replies by call position
    // even after the count check above has failed.
    out.resize(calls.size());
    return out;
}

// Presence is checked apart from the value because {"ok": null} is a proper success, as
// agent_delete shows; the returned null alone could not be told from a missing key.
Json ok(const Json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply.value("ok", Json());
}

// Three runs of the program share one home: the first creates the agent, the second changes and
// dispatches it, the third reads back and deletes. Nothing but the home directory carries state
// from one run to the next.
TEST(RosterEndToEnd, AgentsAreManagedAndDispatchedThroughTheRealBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::FakeModelServer server;
    ASSERT_EQ(server.error(), "");
    testing::write_file(home.data_dir() / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");
    // Passed to every run in this test, so that the ollama provider named in both the config and
    // the agent talks to the fake server.
    const Env env = {{"QV_OLLAMA_BASE_URL", server.base_url()}};

    const Json request = {{"name", "Scout"},
                          {"model", "fake-model"},
                          {"persona", "You are Scout, who looks closely."},
                          {"provider", "ollama"},
                          {"allowedTools", {"search"}}};
    auto first =
        invoke({{"agent_create", {{"request", request}}}, {"agent_list", Json::object()}}, env);
    const Json created = ok(first[0]);
    // Must stop the test here: operator[] on a const Json with a missing key is undefined, and the
    // id is needed by all later calls.
    ASSERT_TRUE(created.contains("id")) << created;
    EXPECT_EQ(created["name"], "Scout");
    EXPECT_EQ(created["allowedTools"], Json({"search"}));
    EXPECT_EQ(ok(first[1]), Json::array({created}));
    const std::string id = created["id"];

    const fs::path pics = home.path() / "pics";
    // Eight bytes, which base64 turns into twelve characters ending in one "="; the request check
    // below looks for exactly that text.
    testing::write_file(pics / "a.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The upper-case extension must still be taken as JPEG. Four bytes encode to "/9j/4A==".
    testing::write_file(pics / "b.JPG", std::string("\xff\xd8\xff\xe0", 4));
    // The update is sent in its array form, where position decides the field: twelve values, the
    // id first, the title third and the reference files eleventh. A null leaves its field as it
    // was. The update, the dispatch and the history query run in this order in one process, so the
    // history must already hold the dispatch.
    auto second = invoke(
        {
            {"agent_update",
             {{"request", Json::array({id,
                                       nullptr,
                                       "Lead scout",
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       {"brief.md"},
                                       nullptr})}}},
            {"agent_dispatch_structured_with_images",
             {{"agentId", id},
              {"task", "What do these show?"},
              {"imagePaths", {(pics / "a.png").string(), (pics / "b.JPG").string()}}}},
            {"agent_history", {{"agentId", id}}},
        },
        env);
    const Json updated = ok(second[0]);
    EXPECT_EQ(updated["title"], "Lead scout");
    EXPECT_EQ(updated["referenceFiles"], Json({"brief.md"}));
    // The persona was null in the update, so the value given at creation has to survive.
    EXPECT_EQ(updated["persona"], request["persona"]);
    // The fake server answers with "Echo: " and the task. Neither this text nor the history entry
    // shows a trace of the attached pictures, so they are looked for in the recorded request
    // instead.
    EXPECT_EQ(ok(second[1]), "Echo: What do these show?");
    const Json history = ok(second[2]);
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["task"], "What do these show?");
    EXPECT_EQ(history[0]["result"], "Echo: What do these show?");

    // The model saw the agent's persona and model, and both pictures.
    auto seen = testing::fetch_text(server.origin() + "/admin/requests");
    ASSERT_EQ(seen.exit_code, 0) << seen.err;
    const Json requests = Json::parse(seen.out);
    // Exactly one request means that creating, updating and listing never called the model.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["model"], "fake-model");
    // Searching the dumped text keeps the checks independent of how the messages split persona,
    // task and pictures. dump() does not escape "/", so the base64 text can be matched as it
    // stands.
    const std::string sent = requests[0]["messages"].dump();
    EXPECT_NE(sent.find("You are Scout, who looks closely."), std::string::npos) << sent;
    EXPECT_NE(sent.find("data:image/png;base64,iVBORw0KGgo="), std::string::npos) << sent;
    EXPECT_NE(sent.find("data:image/jpeg;base64,/9j/4A=="), std::string::npos) << sent;

    // A new run of the program finds the roster and the history on disk.
    auto after = invoke({{"agent_list", Json::object()},
                         {"agent_history", {{"agentId", id}}},
                         {"agent_delete", {{"id", id}}},
                         {"agent_list", Json::object()},
                         {"agent_history", {{"agentId", id}}}},
                        env);
    EXPECT_EQ(ok(after[0]), Json::array({updated}));
    EXPECT_EQ(ok(after[1]), history);
    EXPECT_EQ(ok(after[2]), nullptr);
    EXPECT_EQ(ok(after[3]), Json::array());
    // A deleted agent's history is an error, not an empty list.
    EXPECT_EQ(after[4], Json({{"err", "Unknown agent: " + id}}));
}

TEST(RosterEndToEnd, ReferenceFilesStayInsideTheirFolder) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // This is the very file that "../x" would reach from the reference folder. Since it exists, a
    // refusal below cannot be confused with a file that was not found.
    testing::write_file(home.data_dir() / "x", "beside the folder");
    // All seven calls run in one process and in this order, so the list and the first read see the
    // file just written, and the delete comes last.
    auto r = invoke({
        {"reference_files_write", {{"filename", "brief.md"}, {"content", std::string(9000, 'b')}}},
        {"reference_files_list", Json::object()},
        {"reference_files_read", {{"filename", "brief.md"}}},
        {"reference_files_read", {{"filename", "../x"}}},
        {"reference_files_read", {{"filename", "/etc/passwd"}}},
        {"reference_files_folder", Json::object()},
        {"reference_files_delete", {{"filename", "brief.md"}}},
    });
    const Json info = ok(r[0]);
    EXPECT_EQ(info["filename"], "brief.md");
    EXPECT_EQ(info["size"], 9000);
    // The list must repeat the record that the write returned, its other fields included, not just
    // the name and size.
    EXPECT_EQ(ok(r[1]), Json::array({info}));
    EXPECT_EQ(ok(r[2]), std::string(9000, 'b'));
    // The refusal quotes the name as it was given, not a resolved path; the absolute path below
    // gets the same wording.
    EXPECT_EQ(r[3], Json({{"err", "Invalid reference file name: \"../x\""}}));
    EXPECT_EQ(r[4], Json({{"err", "Invalid reference file name: \"/etc/passwd\""}}));
    EXPECT_EQ(ok(r[5]), (home.data_dir() / "reference-files").string());
    EXPECT_EQ(ok(r[6]), true);
}

TEST(RosterEndToEnd, PickedAvatarsComeBackAsDataUrls) {
    testing::TempHome home;
    // The content is no real PNG: the type in the data URL follows from the extension, in either
    // case. Three bytes encode to four characters without padding, "YWJj".
    testing::write_file(home.path() / "Me.PNG", "abc");
    const auto log = home.path() / "dialogs.log";
    // The answer is either the word "cancel", which yields a null "ok", or the path the dialog
    // would have returned. Nothing creates gone.jpg, so that case reaches the read error.
    struct Case {
        std::string answer;
        Json expected;
    } cases[] = {
        {"cancel", Json({{"ok", nullptr}})},
        {(home.path() / "Me.PNG").string(), Json({{"ok", "data:image/png;base64,YWJj"}})},
        {(home.path() / "gone.jpg").string(),
         Json({{"err", "Failed to read image: No such file or directory"}})},
    };
    // The answer travels in the environment, so each case needs its own run of the program.
    for (const auto& c : cases) {
        auto r =
            invoke({{"pick_avatar_image", Json::object()}},
                   {{"QV_TEST_DIALOG_ANSWER", c.answer}, {"QV_TEST_DIALOG_LOG", log.string()}});
        EXPECT_EQ(r[0], c.expected) << c.answer;
    }
    std::istringstream lines(testing::read_file(log));
    std::string line;
    // Only the first logged dialog is examined. Without a line there would be nothing to parse, so
    // the test stops here.
    ASSERT_TRUE(std::getline(lines, line));
    // Compared as JSON values: the order of keys is free, but the order of the extensions in the
    // filter counts.
    EXPECT_EQ(Json::parse(line),
              Json::parse(R"({"kind":"open","title":"Choose avatar image","startFolder":null,)"
                          R"("fileName":null,"filters":[{"name":"Images","extensions":)"
                          R"(["jpg","jpeg","png","webp","gif","bmp"]}]})"));
}

}  // namespace
}  // namespace qv::roster
