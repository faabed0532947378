// What the forwarding rows offer that the CRM's own rows do not use yet:
// staged arguments, flags and numbers with defaults, the direct and reader
// routes' own words, and the true-only answer. Probe rows stand in for the
// families that will use them.
#include <gtest/gtest.h>

#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "backend/forward.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using backend::ForwardRow;
using backend::Route;
using backend::Shape;
using Json = nlohmann::json;

// A function-local static is built on first use and lives until the program ends, so the returned
// reference stays valid for the registered commands. Members a row leaves out keep their defaults,
// and the tests rely on this: `probe_save` sets no `parse_prefix` and so shows the default
// wording, while `probe_bare` sets an empty one.
const std::vector<ForwardRow>& probe_rows() {
    static const std::vector<ForwardRow> rows = {
        {.command = "probe_save",
         .operation = "probe-save",
         .args = {backend::staged(backend::text("goalJson")), backend::staged(backend::value("data"))},
         .route = Route::Direct},
        {.command = "probe_flags",
         .operation = "probe-flags",
         .args = {backend::opt_bool("force", "false"), backend::opt_text("mode", "auto"),
                  backend::opt_number("limit", "10")},
         .route = Route::Reader,
         .shape = Shape::TrueOnly},
        {.command = "probe_bare", .operation = "probe-bare", .args = {}, .route = Route::Direct, .parse_prefix = ""},
        {.command = "probe_worded",
         .operation = "probe-worded",
         .args = {},
         .route = Route::Ack,
         .unknown = "Unknown probe error"},
    };
    return rows;
}

// Wraps the probe table in the function shape the fixture expects, which takes only the command
// table.
void register_probes(router::CommandTable& t) { backend::register_rows(t, probe_rows()); }

class ForwardTest : public testing::FakeReplyTest {
  protected:
    ForwardTest() : FakeReplyTest(register_probes) {}
};

// Gives 2n bytes for n characters, to tell a limit in bytes from one in characters.
std::string two_byte(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
}

TEST_F(ForwardTest, MarkedArgumentsOver2000BytesTravelInAFileThatIsGoneAfterTheCall) {
    // goalJson, data, whether each is staged
    const std::vector<std::tuple<std::string, Json, bool, bool>> cases = {
        {std::string(2000, 'g'), std::string(1998, 'd'), false, false},
        {std::string(2001, 'g'), std::string(1999, 'd'), true, true},
        {two_byte(1000), Json::array({two_byte(998)}), false, false},  // 2000 bytes each
        {two_byte(1000) + "x", Json::array({two_byte(998) + "x"}), true, true},
        {"@qvmsg:/etc/passwd", nullptr, true, false},
    };
    // The replies cover a success, a reported failure, unreadable output and a process that fails,
    // since the files have to be removed after each.
    for (const char* reply : {R"({"success":true,"data":1})", R"({"success":false,"error":"no"})", "junk",
                              "@exit:1 boom"}) {
        reply_with(reply);
        for (const auto& [goal, data, goal_staged, data_staged] : cases) {
            clear_log();
            call("probe_save", {{"goalJson", goal}, {"data", data}});
            auto got = requests();
            ASSERT_EQ(got.size(), 1u);
            // The texts are listed in the order of the row's arguments. Element 0 of the sent
            // vector is the operation name, which is why the loop below reads `i + 1`.
            const std::vector<std::pair<std::string, bool>> expected = {{goal, goal_staged},
                                                                        {data.dump(), data_staged}};
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string sent = got[0].args[i + 1];
                const auto& [text, is_staged] = expected[i];
                if (!is_staged) {
                    EXPECT_EQ(sent, text) << reply;
                    continue;
                }
                ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << reply << " " << text.size();
                // Needed for the input that already starts with the prefix, which would pass the
                // check above even if it had been sent unchanged.
                EXPECT_NE(sent, text);
                EXPECT_EQ(got[0].resolved[i + 1]["text"], text);
                EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << reply;
            }
        }
    }
}

TEST_F(ForwardTest, StagingThatCannotWriteSendsTheTextInline) {
    // /dev/null is a device and not a directory, so no file can be created below this path,
    // whatever rights the test runs with.
    testing::ScopedEnv env{{"XDG_RUNTIME_DIR", "/dev/null/none"}};
    reply_with(R"({"success":true})");
    // 5000 bytes is over the 2000 at which a marked argument is staged, yet far below what one
    // command line argument can hold. Falling back to inline text is therefore possible, and the
    // call has to succeed.
    const std::string goal(5000, 'g');
    Answer a = call("probe_save", {{"goalJson", goal}, {"data", 1}});
    EXPECT_TRUE(a.ok) << a.value;
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args[1], goal);
}

TEST_F(ForwardTest, FlagsNumbersAndTextsTakeTheirDefaults) {
    // A default applies only when a value is absent or null. An empty `mode` stays empty and a
    // `limit` of 0 stays "0", so a caller can still choose them. Flags and numbers are sent as
    // text because they become command line arguments.
    const std::vector<std::tuple<Json, Json>> cases = {
        {Json::object(), {"probe-flags", "false", "auto", "10"}},
        {{{"force", nullptr}, {"mode", nullptr}, {"limit", nullptr}}, {"probe-flags", "false", "auto", "10"}},
        {{{"force", true}, {"mode", ""}, {"limit", 0}}, {"probe-flags", "true", "", "0"}},
        {{{"force", false}, {"limit", 4294967295u}}, {"probe-flags", "false", "auto", "4294967295"}},
    };
    reply_with(R"({"success":true,"data":true})");
    for (const auto& [args, sent] : cases) {
        clear_log();
        EXPECT_EQ(call("probe_flags", args).value, true);
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, sent) << args;
    }
    clear_log();
    // A string is not converted to a flag, and the refusal comes before anything is sent.
    EXPECT_EQ(call("probe_flags", {{"force", "yes"}}).value,
              "invalid args `force` for command `probe_flags`: invalid type: string \"yes\", expected a boolean");
    EXPECT_TRUE(requests().empty());
}

TEST_F(ForwardTest, EachRouteHasItsOwnWords) {
    const std::string reply_prefix = "Failed to parse response: ";
    // command, reply, ok, answer; a "<" answer is checked by its start
    const std::vector<std::tuple<std::string, std::string, bool, Json>> cases = {
        {"probe_flags", R"({"success":true,"data":true})", true, true},
        {"probe_flags", R"({"success":true,"data":1})", true, false},
        {"probe_flags", R"({"success":true,"data":"true"})", true, false},
        {"probe_flags", R"({"success":true})", true, false},
        {"probe_flags", R"({"success":false,"data":true})", false, "Unknown error"},
        {"probe_flags", "oops", false, "<" + reply_prefix},
        {"probe_save", "oops", false, "<" + reply_prefix},
        {"probe_save", R"({"success":true})", true, nullptr},
        {"probe_worded", R"({"success":false})", false, "Unknown probe error"},
        {"probe_worded", R"({"success":false,"error":"said"})", false, "said"},
        {"probe_worded", "oops", false, "<Parse error: "},
    };
    for (const auto& [command, reply, ok, answer] : cases) {
        reply_with(reply);
        // `probe_save` has two required arguments and would be refused before the reply is ever
        // read. The other probes in this table need none.
        Json args = command == "probe_save" ? Json{{"goalJson", "g"}, {"data", 1}} : Json::object();
        Answer a = call(command, args);
        EXPECT_EQ(a.ok, ok) << command << " " << reply << " -> " << a.value;
        if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
            const std::string prefix = answer.get<std::string>().substr(1);
            const std::string got = a.value.get<std::string>();
            EXPECT_EQ(got.rfind(prefix, 0), 0u) << command << " -> " << got;
            EXPECT_GT(got.size(), prefix.size());
        } else {
            EXPECT_EQ(a.value, answer) << command << " " << reply;
        }
    }
    // Without a prefix the reader's description stands alone.
    reply_with("oops");
    Answer bare = call("probe_bare");
    reply_with("oops");
    Answer prefixed = call("probe_save", {{"goalJson", "g"}, {"data", 1}});
    ASSERT_FALSE(bare.ok);
    // Both commands read the same broken text, so the reader describes it identically and the two
    // messages may differ only by the prefix. This avoids writing the library's wording into the
    // test.
    EXPECT_EQ(reply_prefix + bare.value.get<std::string>(), prefixed.value.get<std::string>());
}

}  // namespace
}  // namespace qv
