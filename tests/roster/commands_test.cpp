// The roster, dispatch and reference-file commands against a stand-in
// backend: what each hands to the backend, in which order, what it stages,
// and how it reads the reply.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend_fixtures.hpp"
#include "roster/roster_support.hpp"

namespace qv::roster {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::call;
using test::Reply;

class RosterCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("FAKE_PID_DIR", pids_.string());
        env_.set("FAKE_ARGS_FILE", (pids_ / "args.json").string());
    }
    void TearDown() override { fs::remove_all(pids_); }

    // The arguments of the last one-shot run, and what the backend read for each.
    Json sent() { return Json::parse(testing::read_file(pids_ / "args.json"))["args"]; }
    // A staged argument shows up here as an object whose "text" is the content behind the
    // reference, while sent() shows the reference itself.
    Json resolved() { return Json::parse(testing::read_file(pids_ / "args.json"))["resolved"]; }
    // Counts one-shot runs since the test began, so a test that has already made calls compares
    // against an earlier count.
    size_t runs() { return testing::started_processes(pids_).count("oneshot"); }

    // The canned reply holds for this one call; the variables are put back when the function
    // returns.
    Reply reply_to(const std::string& command, const Json& args, const std::string& reply) {
        testing::ScopedEnv env({{"FAKE_ONESHOT", "reply"}, {"FAKE_REPLY", reply}});
        return call(command, args);
    }

    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    testing::ScopedEnv env_;
};

// The backend takes its arguments by position, so an absent field has to be sent as an empty
// string to keep the later ones in place.
TEST_F(RosterCommands, AgentRequestsBecomePositionalTexts) {
    const Json minimal = {{"name", "N"}, {"model", "m"}, {"persona", "P"}};
    call("agent_create", {{"request", minimal}});
    EXPECT_EQ(sent(), Json({"agent-create", "N", "m", "P", "", "", "", "", "", "", "", ""}));

    // Sets the optional fields as well. An empty tool list is sent as "[]", which the backend can
    // tell from the empty string of an absent list.
    Json full = minimal;
    full.update({{"title", "T"},
                 {"role", "R"},
                 {"provider", "prov"},
                 {"allowedTools", Json::array()},
                 {"avatarUrl", "u"},
                 {"gender", "g"},
                 {"voice", "v"},
                 {"preset", true}});
    call("agent_create", {{"request", full}});
    EXPECT_EQ(sent(),
              Json({"agent-create", "N", "m", "P", "[]", "R", "prov", "u", "g", "v", "T", "true"}));
    full["preset"] = false;
    full["allowedTools"] = {"a", "b"};
    call("agent_create", {{"request", full}});
    // A list travels as JSON text within a single argument.
    EXPECT_EQ(sent()[4], "[\"a\",\"b\"]");
    EXPECT_EQ(sent()[11], "") << "false is sent as nothing";

    call("agent_update", {{"request", {{"id", "a1"}}}});
    EXPECT_EQ(sent(), Json({"agent-update", "a1", "", "", "", "", "", "", "", "", "", "", ""}));
    // A request may also be an array in the struct's field order, which differs from the order
    // sent. The name, second here, goes out at index 10, and the model moves from index 3 to index
    // 2.
    const Json array_form = Json::parse(
        R"(["a1","Name","Title","m","P","prov",["t"],"u","g","v",["r.md"],{"look":"b"}])");
    call("agent_update", {{"request", array_form}});
    EXPECT_EQ(sent(), Json({"agent-update", "a1", "m", "prov", "P", "[\"t\"]", "u", "g", "v",
                            "Title", "Name", "[\"r.md\"]", "{\"look\":\"b\"}"}));

    Reply bad = call("agent_create", {{"request", "x"}});
    EXPECT_EQ(bad.value,
              "invalid args `request` for command `agent_create`: invalid type: string \"x\", "
              "expected struct CreateAgentRequest");
    // The array form needs all twelve elements; a short one is refused and not padded with blanks.
    Reply short_array = call("agent_update", {{"request", Json::array({"a1"})}});
    EXPECT_EQ(short_array.value,
              "invalid args `request` for command `agent_update`: invalid length 1, expected "
              "struct UpdateAgentRequest with 12 elements");
    // Three creates and two updates were accepted; the two refused requests add nothing to the
    // count.
    EXPECT_EQ(runs(), 5u) << "refused requests never reach the backend";
}

// Covers the commands that carry free text, with the limit from both sides, and checks that the
// staging file is gone once the call returns.
TEST_F(RosterCommands, LongTextsTravelInStagingFilesThatGoAfterwards) {
    struct Case {
        std::string command;
        std::function<Json(const std::string&)> args;
        size_t position;
    };
    // The position is the index in the sent arguments, with the operation name at 0: the avatar is
    // at 7 for a create but at 6 for an update.
    const std::vector<Case> cases = {
        {"agent_create",
         [](const std::string& s) {
             return Json{
                 {"request", {{"name", "N"}, {"model", "m"}, {"persona", "P"}, {"avatarUrl", s}}}};
         },
         7},
        {"agent_update",
         [](const std::string& s) {
             return Json{{"request", {{"id", "a"}, {"avatarUrl", s}}}};
         },
         6},
        {"agent_dispatch",
         [](const std::string& s) {
             return Json{{"agentId", "a"}, {"task", s}};
         },
         2},
        {"agent_dispatch_structured",
         [](const std::string& s) {
             return Json{{"agentId", "a"}, {"task", s}};
         },
         2},
        {"reference_files_write",
         [](const std::string& s) {
             return Json{{"filename", "f.md"}, {"content", s}};
         },
         2},
    };
    for (const auto& c : cases) {
        // 8000 bytes is the longest text passed directly; one byte more goes into a file.
        const std::string at_limit(8000, 'a');
        call(c.command, c.args(at_limit));
        EXPECT_EQ(sent()[c.position], at_limit) << c.command << ": 8000 bytes travel as they are";

        // The second text is short but begins with the reference prefix. It is staged as well,
        // because sent directly it would make the backend read the named file.
        for (const std::string& text :
             {std::string(8001, 'b'), std::string("@qvmsg:/etc/passwd")}) {
            // One run that answers and one that exits with status 3 and says nothing; the file has
            // to go in both cases.
            for (const char* behaviour : {"echo", "silent-exit-3"}) {
                testing::ScopedEnv env({{"FAKE_ONESHOT", behaviour}});
                call(c.command, c.args(text));
                const std::string arg = sent()[c.position];
                ASSERT_EQ(arg.rfind("@qvmsg:", 0), 0u) << c.command;
                EXPECT_EQ(resolved()[c.position]["text"], text) << c.command;
                // The seven characters dropped are "@qvmsg:", which leaves the path of the staging
                // file.
                EXPECT_FALSE(fs::exists(arg.substr(7))) << c.command << " left its staging file";
            }
        }
    }
}

// Success is the boolean true and nothing else: the text "true" counts as failure. A failure
// without an error text becomes "Unknown error", while an empty error text is passed on as it is.
TEST_F(RosterCommands, RepliesAreReadLoosely) {
    // Only the beginning is compared for replies that are not JSON, so the parser's own wording
    // after it may change.
    const std::string p = "Failed to parse response: ";
    const Json agent = {{"name", "N"}, {"model", "m"}, {"persona", "P"}};
    struct Case {
        std::string command;
        Json args;
        std::string reply;
        bool ok;
        Json value;  // a string ending in "..." matches as a prefix
    };
    const Json del = {{"id", "a"}};
    const Json hist = {{"agentId", "a"}};
    const Json file = {{"filename", "f.md"}};
    const Json dispatch = {{"agentId", "a"}, {"task", "t"}};
    // How strictly "data" is read depends on the command. Records need their required fields, but
    // null options and unknown keys are dropped, and a history item may be an array in field
    // order. Elsewhere a wrong type falls back: a file's text or a message becomes "", a deletion
    // false, and a count that is negative or fractional 0, so -1 and 2.5 both give 0. A file size
    // gets no such fallback: 1.5 is an error.
    const std::vector<Case> cases = {
        {"agent_delete", del, R"({"success":true})", true, nullptr},
        {"agent_delete", del, R"({"success":false})", false, "Unknown error"},
        {"agent_delete", del, R"({"success":"true"})", false, "Unknown error"},
        {"agent_delete", del, R"({"success":false,"error":""})", false, ""},
        {"agent_delete", del, "a log line", false, p + "..."},
        {"agent_delete", del, "", false, p + "..."},
        {"agent_clear_history", hist, R"({"success":false,"error":"Unknown agent: a"})", false,
         "Unknown agent: a"},
        {"agent_create",
         {{"request", agent}},
         R"({"success":true})",
         false,
         "Failed to deserialize agent: invalid type: null, expected struct AgentRecord"},
        {"agent_create",
         {{"request", agent}},
         R"({"success":true,"data":{"id":"i","name":"N","model":"m","persona":"P"}})",
         false,
         "Failed to deserialize agent: missing field `createdAt`"},
        {"agent_create",
         {{"request", agent}},
         R"({"success":true,"data":{"id":"i","name":"N","model":"m","persona":"P","createdAt":"t","title":null,"x":1}})",
         true,
         {{"id", "i"}, {"name", "N"}, {"model", "m"}, {"persona", "P"}, {"createdAt", "t"}}},
        {"agent_history", hist, R"({"success":true})", false,
         "Failed to deserialize history: invalid type: null, expected a sequence"},
        {"agent_history", hist, R"({"success":true,"data":[]})", true, Json::array()},
        {"agent_history", hist, R"({"success":true,"data":[{"id":"d","task":"t","result":"r"}]})",
         false, "Failed to deserialize history: missing field `timestamp`"},
        {"agent_history", hist,
         R"({"success":true,"data":[["d","t","r","ts"],{"id":"e","task":"t","result":"r","timestamp":"u","x":0}]})",
         true,
         Json::parse(
             R"([{"id":"d","task":"t","result":"r","timestamp":"ts"},{"id":"e","task":"t","result":"r","timestamp":"u"}])")},
        {"agent_set_heygen",
         {{"id", "a"}, {"avatarId", "x"}, {"voiceId", "y"}},
         R"({"success":true,"data":"s"})",
         true,
         "s"},
        {"agent_set_heygen",
         {{"id", "a"}, {"avatarId", "x"}, {"voiceId", "y"}},
         R"({"success":true})",
         true,
         nullptr},
        {"reference_files_delete", file, R"({"success":true,"data":true})", true, true},
        {"reference_files_delete", file, R"({"success":true,"data":1})", true, false},
        {"reference_files_delete", file, R"({"success":true})", true, false},
        {"reference_files_read", file, R"({"success":true,"data":5})", true, ""},
        {"reference_files_read", file, R"({"success":true,"data":"body"})", true, "body"},
        {"reference_files_folder", Json::object(), R"({"success":true,"data":null})", true, ""},
        {"reference_files_list", Json::object(), R"({"success":true})", false,
         "Failed to deserialize reference files: invalid type: null, expected a sequence"},
        {"reference_files_list", Json::object(),
         R"({"success":true,"data":[{"filename":"a","size":1.5,"modified":"t"}]})", false,
         "Failed to deserialize reference files: invalid type: floating point `1.5`, expected u64"},
        {"reference_files_write",
         {{"filename", "f.md"}, {"content", "c"}},
         R"({"success":true,"data":{"filename":"f.md"}})",
         false,
         "Failed to deserialize reference file info: missing field `size`"},
        {"agent_dispatch", dispatch, R"({"success":true,"data":{"message":"done"}})", true, "done"},
        {"agent_dispatch", dispatch, R"({"success":true,"data":{"message":5}})", true, ""},
        {"agent_dispatch_structured", dispatch, R"({"success":true})", true, ""},
        {"agent_dispatch", dispatch, R"({"success":"true"})", false, "Unknown error"},
        {"agent_dispatch", dispatch, "{\"success\":true} x", false, p + "..."},
        {"agents_write_local",
         {{"businessId", "b"}, {"agents", Json::array()}},
         R"({"success":true,"data":{"count":3}})",
         true,
         3},
        {"agents_write_local",
         {{"businessId", "b"}, {"agents", Json::array()}},
         R"({"success":true,"data":{"count":-1}})",
         true,
         0},
        {"agents_write_local",
         {{"businessId", "b"}, {"agents", Json::array()}},
         R"({"success":true,"data":{"count":2.5}})",
         true,
         0},
        {"agents_write_local",
         {{"businessId", "b"}, {"agents", Json::array()}},
         R"({"success":true,"data":{}})",
         true,
         0},
    };
    for (const auto& c : cases) {
        Reply r = reply_to(c.command, c.args, c.reply);
        EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.reply << " -> " << r.value;
        // The length test keeps a value of just "..." from becoming an empty prefix, which would
        // match any text.
        const bool prefix = c.value.is_string() && c.value.get<std::string>().size() > 3 &&
                            c.value.get<std::string>().ends_with("...");
        if (prefix) {
            // Cuts off the three dots, so "Failed to parse response: ..." is looked for as "Failed
            // to parse response: ".
            const std::string want =
                c.value.get<std::string>().substr(0, c.value.get<std::string>().size() - 3);
            ASSERT_TRUE(r.value.is_string()) << r.value;
            EXPECT_EQ(r.value.get<std::string>().rfind(want, 0), 0u) << r.value;
        } else {
            EXPECT_EQ(r.value, c.value) << c.command << " " << c.reply;
        }
    }
}

// The agent list goes through a file even when it is short, unlike the texts above, which are
// staged by length or prefix.
TEST_F(RosterCommands, TheMirroredListTravelsInAStashThatGoes) {
    // The non-ASCII name and the element that is no agent object show that the list is passed on
    // without being checked or reshaped.
    const Json agents = Json::parse(R"([{"id":"a","name":"Ünal"},["b"]])");
    for (const char* behaviour : {"echo", "silent-exit-3"}) {
        testing::ScopedEnv env({{"FAKE_ONESHOT", behaviour}});
        call("agents_write_local", {{"businessId", "biz_1"}, {"agents", agents}});
        const Json args = sent();
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[1], "biz_1");
        const std::string ref = args[2];
        ASSERT_EQ(ref.rfind("@qvmsg:", 0), 0u);
        // Compared after parsing, so the spacing and escapes used in the file do not matter.
        EXPECT_EQ(Json::parse(resolved()[2]["text"].get<std::string>()), agents);
        EXPECT_NE(ref.find("qv_agents_mirror_"), std::string::npos);
        EXPECT_FALSE(fs::exists(ref.substr(7)));
    }
}

// Names are checked before a backend is started, and what counts is the name itself, not whether
// such a file exists.
TEST_F(RosterCommands, ReferenceNamesThatLeaveTheFolderAreRefusedHere) {
    // The last name holds a NUL byte, so its length is given; built from the literal alone it
    // would stop at "x" and be a valid name. The backslash is refused even though Linux allows it
    // in file names.
    const std::vector<std::string> names = {"../x", "/etc/passwd", "a/b", "a\\b",
                                            "..",   ".",           "",    std::string("x\0y", 3)};
    for (const auto& name : names) {
        for (const char* command : {"reference_files_read", "reference_files_delete"}) {
            Reply r = call(command, {{"filename", name}});
            EXPECT_FALSE(r.ok) << command << " " << name;
            EXPECT_EQ(r.value.get<std::string>().rfind("Invalid reference file name: ", 0), 0u)
                << r.value;
        }
        EXPECT_FALSE(call("reference_files_write", {{"filename", name}, {"content", "x"}}).ok);
    }
    // No one-shot run took place for any name, including those given to the write command.
    EXPECT_EQ(runs(), 0u);
}

TEST_F(RosterCommands, OpeningTheFolderHandsItsPathToTheOpener) {
    const fs::path bin = home_.path() / "bin";
    const fs::path opened = home_.path() / "opened.txt";
    testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " +
                                              opened.string() + ".tmp && mv " + opened.string() +
                                              ".tmp " + opened.string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testing::ScopedEnv path(
        {{"PATH", bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")}});

    Reply r = reply_to("reference_files_open_folder", Json::object(),
                       R"({"success":true,"data":"/refs dir"})");
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    // The command can return before the opener has finished, so the file is awaited for up to 3000
    // times 10 ms, or 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A count of 1 shows that the blank in the path did not split it into two arguments.
    EXPECT_EQ(testing::read_file(opened), "1|/refs dir|");

    // The first result must go, or the last check would find it and fail.
    fs::remove(opened);
    Reply failed = reply_to("reference_files_open_folder", Json::object(),
                            R"({"success":false,"error":"No folder"})");
    EXPECT_EQ(failed.value, "No folder");
    // Leaves a wrongly started opener some time to write its file; checking at once could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(opened)) << "a failed lookup starts nothing";
}

TEST_F(RosterCommands, AgentListReadsTheReadLaneReply) {
    // The stand-in lane answers with an object, which is no list of agents.
    Reply r = call("agent_list");
    // Covers a reply of the wrong shape, not a good list: an object is reported as "map" where a
    // sequence is wanted.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to deserialize agents: invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace qv::roster

namespace qv::roster {
namespace {

TEST_F(RosterCommands, ReferenceImagesAreAppendedToTheStructuredTask) {
    const fs::path dir = home_.path() / "pics";
    // These three bytes encode to "/9j/" and "RIFF" to "UklGRg==". Neither file is a complete
    // picture, so the type must come from the extension, which is matched without regard to case.
    testing::write_file(dir / "PHOTO.JPG", std::string("\xff\xd8\xff", 3));
    testing::write_file(dir / "x.WebP", "RIFF");
    const Json args = {{"agentId", "a1"},
                       {"task", "Compare"},
                       {"imagePaths", {(dir / "PHOTO.JPG").string(), (dir / "x.WebP").string()}}};
    Reply r = call("agent_dispatch_structured_with_images", args);
    ASSERT_TRUE(r.ok) << r.value;
    const Json s = sent();
    EXPECT_EQ(s[0], "agent-dispatch-structured");
    EXPECT_EQ(s[1], "a1");
    // The argument may be recorded as an object or as plain text, so both forms are accepted. The
    // images follow the task on a new line, after a marker, as a JSON array in the order of the
    // paths.
    EXPECT_EQ(resolved()[2].is_object() ? resolved()[2]["text"] : resolved()[2],
              "Compare\n__QV_IMAGES__:[{\"data\":\"/9j/\",\"mimeType\":\"image/jpeg\"},"
              "{\"data\":\"UklGRg==\",\"mimeType\":\"image/webp\"}]");

    call("agent_dispatch_structured_with_images",
         {{"agentId", "a1"}, {"task", "Plain"}, {"imagePaths", Json::array()}});
    EXPECT_EQ(sent(), Json({"agent-dispatch-structured", "a1", "Plain"})) << "no images: no marker";

    // Two calls have already run, so the refusals are measured against this count and not against
    // zero.
    const size_t before = runs();
    // None of the seven files exists, so the answer about the maximum shows that the number is
    // checked before a file is read.
    std::vector<std::string> seven(7, (dir / "missing.png").string());
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    } refusals[] = {
        {seven, "A maximum of 6 reference images can be inspected at once."},
        {{(dir / "missing.gif").string()},
         "Unsupported reference image: " + (dir / "missing.gif").string()},
        {{(dir / "missing.png").string()},
         "Failed to read reference image " + (dir / "missing.png").string() +
             ": No such file or directory"},
    };
    for (const auto& c : refusals) {
        Reply refused = call("agent_dispatch_structured_with_images",
                             {{"agentId", "a1"}, {"task", "t"}, {"imagePaths", c.paths}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, c.error);
    }
    EXPECT_EQ(runs(), before) << "a refused image list never reaches the backend";
}

}  // namespace
}  // namespace qv::roster
