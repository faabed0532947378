// The skill-credential commands through the real router, against the
// session's own gnome-keyring: saving, the masked read, deleting, the index,
// business scoping, the older unscoped entry, and config.json files that the
// index update must leave alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "settings/settings_support.hpp"
#include "settings/skill_credentials.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Wraps a text in single quotes for the shell. An inner quote closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. JSON arguments with spaces and double
// quotes pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the steps, each an argv, one after another in one private session
// with its own unlocked keyring; every output line parsed when it is JSON,
// else kept as a text.
std::vector<json> in_session(const testing::TempHome& home, const std::vector<std::vector<std::string>>& steps) {
    // All steps go into one script because the keyring lives as long as the session; a later step
    // can then read what an earlier one stored. The semicolons let later steps run even if one
    // fails.
    std::string script;
    for (const auto& step : steps) {
        for (const auto& a : step) script += quoted(a) + " ";
        script += "; ";
    }
    auto r = testing::run_in_session(home, {"bash", "-c", script});
    // The shell ends with the status of its last step, so failures of earlier steps must show in
    // their output lines.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto parsed = json::parse(line, nullptr, false);
        out.push_back(parsed.is_discarded() ? json(line) : parsed);
    }
    return out;
}

// Builds one argv for a single run of the program: its path, then a name and a JSON text for each
// call. Two calls give five entries, and the replies come back in the order of the calls.
std::vector<std::string> invoke(const std::vector<std::pair<std::string, json>>& calls) {
    std::vector<std::string> argv{QV_INVOKE};
    for (const auto& [name, args] : calls) {
        argv.push_back(name);
        argv.push_back(args.dump());
    }
    return argv;
}

// These build the expected reply lines: ok with null for a command that returns nothing, ok with a
// value, or err with a text.
const json kNull = {{"ok", nullptr}};
json ok(json v) { return {{"ok", std::move(v)}}; }
json fail(const std::string& text) { return {{"err", text}}; }
const std::string kSelect = "Select a business before saving its social connection.";

TEST(SkillCredCommands, SaveMaskListAndDeleteSharedKeys) {
    testing::TempHome home;
    write_file(testing::config_file(home), R"({"activeBusinessId":"biz-a"})");
    // A name like WEATHER_API_KEY is shared between businesses, so the businessId sent with some
    // of these calls changes nothing. The two writer steps at the end read the keyring entries
    // directly, past the masking.
    auto out = in_session(home, {invoke({
                                     {"save_skill_cred", {{"key", "WEATHER_API_KEY"}, {"value", "abcdefghijklmnop1234"}}},
                                     {"get_skill_cred", {{"key", "WEATHER_API_KEY"}, {"businessId", "other"}}},
                                     {"save_skill_cred", {{"key", "SHORT"}, {"value", "fifteen-chars15"}}},
                                     {"get_skill_cred", {{"key", "SHORT"}}},
                                     {"save_skill_cred", {{"key", "BLANK"}, {"value", " \t "}}},
                                     {"get_skill_cred", {{"key", "BLANK"}}},
                                     {"get_skill_cred", {{"key", "NEVER"}}},
                                     {"save_skill_cred", {{"key", "WEATHER_API_KEY"}, {"value", "replaced-value-\u00e9\u00e9\u00e9\u00e9"}}},
                                     {"get_skill_cred", {{"key", "WEATHER_API_KEY"}}},
                                     {"list_skill_cred_keys", json::object()},
                                     {"delete_skill_cred", {{"key", "SHORT"}, {"businessId", "ignored"}}},
                                     {"get_skill_cred", {{"key", "SHORT"}}},
                                     {"delete_skill_cred", {{"key", "NEVER"}}},
                                     {"list_skill_cred_keys", json::object()},
                                     {"save_skill_cred", {{"key", "X"}}},
                                 }),
                                 {QV_SETTINGS_WRITER, "get", "skill_cred_WEATHER_API_KEY"},
                                 {QV_SETTINGS_WRITER, "get", "skill_cred_SHORT"}});
    // The mask shows the last four characters of a long value, but the 15-character one gives just
    // stars. It counts characters and not bytes, as the four two-byte letters show. A blank value
    // reads like a missing one yet stays in the index. Saving a key again neither repeats nor
    // moves it there, and deleting an unknown key succeeds.
    const std::vector<json> expected = {
        kNull,
        ok("********1234"),
        kNull,
        ok("********"),
        kNull,
        ok(""),
        ok(""),
        kNull,
        ok("********\u00e9\u00e9\u00e9\u00e9"),
        ok(json::array({"WEATHER_API_KEY", "SHORT", "BLANK"})),
        kNull,
        ok(""),
        kNull,
        ok(json::array({"WEATHER_API_KEY", "BLANK"})),
        fail("invalid args `value` for command `save_skill_cred`: command save_skill_cred missing required key value"),
        "value replaced-value-\u00e9\u00e9\u00e9\u00e9",
        "<none>",
    };
    // A size mismatch must stop the test here, because the loop below indexes both lists together.
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "step " << i;
    // The index update keeps the unrelated activeBusinessId, and the failed save of X left no
    // trace in the index.
    auto config = json::parse(read_file(testing::config_file(home)));
    EXPECT_EQ(config, json::parse(R"({"activeBusinessId":"biz-a","skillCredKeys":["WEATHER_API_KEY","BLANK"]})"));
}

TEST(SkillCredCommands, SocialKeysBelongToABusinessAndTheOlderEntryGoesWithTheDelete) {
    testing::TempHome home;
    // The 7 in the index is not a text; the listing later returns the token's name alone.
    write_file(testing::config_file(home),
               R"({"activeBusinessId":"biz-new","legacySocialCredentialBusinessId":"biz-old","skillCredKeys":[7,"TWITTER_TOKEN"]})");
    // The first step stores a token under the older unscoped name. The calls then move between the
    // active business biz-new and biz-old, which the config names as the older entry's owner. The
    // last three steps look at the unscoped entry and both scoped ones.
    auto out = in_session(
        home, {{QV_SETTINGS_WRITER, "put", "skill_cred_TWITTER_TOKEN", "legacy-token-value-7890"},
               invoke({
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", "biz-old"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", ""}}},
                   {"save_skill_cred", {{"key", "TWITTER_TOKEN"}, {"value", "new-business-token-abcd"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", "biz-old"}}},
                   {"save_skill_cred", {{"key", "GA4_"}, {"value", "v"}, {"businessId", ""}}},
                   {"delete_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", "biz-old"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", "biz-old"}}},
                   {"get_skill_cred", {{"key", "TWITTER_TOKEN"}, {"businessId", "biz-new"}}},
                   {"list_skill_cred_keys", json::object()},
               }),
               {QV_SETTINGS_WRITER, "get", "skill_cred_TWITTER_TOKEN"},
               {QV_SETTINGS_WRITER, "get", "skill_cred_business_biz-old_TWITTER_TOKEN"},
               {QV_SETTINGS_WRITER, "get", "skill_cred_business_biz-new_TWITTER_TOKEN"}});
    // An explicit empty businessId does not fall back to the active business: the read gives an
    // empty text and the save is refused. Deleting for biz-old removes the unscoped entry and
    // leaves an empty scoped one, while the token of biz-new survives and the name stays in the
    // index.
    const std::vector<json> expected = {
        "put ok",
        ok("********7890"),  // the older entry, for the business named as its owner
        ok(""),             // the active business is another one
        ok(""),
        kNull,
        ok("********abcd"),
        ok("********7890"),
        fail(kSelect),
        kNull,
        ok(""),
        ok("********abcd"),
        ok(json::array({"TWITTER_TOKEN"})),
        "<none>",  // the older entry no longer keeps the secret
        "value ",
        "value new-business-token-abcd",
    };
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "step " << i;
}

TEST(SkillCredCommands, RefusalsStoreNothing) {
    testing::TempHome home;
    // Names the credential server would never hand to the backend.
    const std::vector<std::string> unservable = {
        "payments_api_key", "", "A-B", "SMTP PASSWORD", std::string(129, 'K'), "KÉY"};
    // No config file exists, so there is no active business. The social key is refused for save
    // and delete, while its read just gives an empty text. The last two calls carry an oversized
    // business id and an oversized value.
    std::vector<std::pair<std::string, json>> calls = {
        {"save_skill_cred", {{"key", "DISCORD_TOKEN"}, {"value", "v"}}},
        {"delete_skill_cred", {{"key", "DISCORD_TOKEN"}}},
        {"get_skill_cred", {{"key", "DISCORD_TOKEN"}}},
        {"save_skill_cred",
         {{"key", "TWITTER_A"}, {"value", "v"}, {"businessId", std::string(600, 'b')}}},
        {"save_skill_cred", {{"key", "BIG"}, {"value", std::string(1300, 'v')}}},
    };
    // A business is named here, so the refusal can come from the key alone.
    for (const auto& key : unservable)
        calls.push_back({"save_skill_cred", {{"key", key}, {"value", "v"}, {"businessId", "b"}}});
    calls.push_back({"list_skill_cred_keys", json::object()});
    auto out = in_session(
        home, {invoke(calls), {QV_SETTINGS_WRITER, "get", "skill_cred_payments_api_key"}});
    // The extra line is the answer of the writer step that follows the calls.
    ASSERT_EQ(out.size(), calls.size() + 1);
    EXPECT_EQ(out[0], fail(kSelect));
    EXPECT_EQ(out[1], fail(kSelect));
    EXPECT_EQ(out[2], ok(""));
    // The long id and the long value fail with different prefixes, so the two errors stay
    // distinguishable. Just the start is compared, as what follows is detail.
    EXPECT_EQ(out[3].value("err", "").rfind("Keychain error: ", 0), 0u) << out[3].dump();
    EXPECT_EQ(out[4].value("err", "").rfind("Failed to save credential: ", 0), 0u) << out[4].dump();
    for (size_t i = 0; i < unservable.size(); ++i)
        EXPECT_EQ(out[5 + i], fail(std::string(kCredentialNameText))) << unservable[i];
    EXPECT_EQ(out[calls.size() - 1], ok(json::array()));
    EXPECT_EQ(out[calls.size()], "<none>");
    // Neither the refused calls nor the listing may create config.json; an index entry here would
    // name a credential that was not stored.
    EXPECT_FALSE(fs::exists(testing::config_file(home)));
}

TEST(SkillCredCommands, TheSafeWritersRefusalIsTheCommandsError) {
    testing::TempHome home;
    // Valid JSON of 260 bytes whose rewrite would be under 100.
    write_file(testing::config_file(home), "{\"a\": 1}" + std::string(252, ' '));
    // Both commands rewrite the index, so the delete meets the same refusal even though its key
    // was never listed.
    auto out = in_session(home, {invoke({
                                     {"save_skill_cred", {{"key", "WEATHER_API_KEY"}, {"value", "v"}}},
                                     {"delete_skill_cred", {{"key", "WEATHER_API_KEY"}}},
                                 })});
    // The text stops before the new size, which leaves the test independent of how the rewritten
    // JSON is laid out.
    const std::string refusal = "Config safety: refusing to overwrite 260 bytes with ";
    ASSERT_EQ(out.size(), 2u);
    for (const auto& o : out) EXPECT_EQ(o.value("err", "").rfind(refusal, 0), 0u) << o.dump();
    // The old file must keep its full length after both refusals.
    EXPECT_EQ(read_file(testing::config_file(home)).size(), 260u);
}

TEST(SkillCredCommands, AConfigThatCannotBeKeptIsNeverReplaced) {
    // No JSON value starts with a percent sign, so parsing fails at the first column.
    const std::string not_json(300, '%');
    // what stands in the file's place, the sentence every write answers
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"folder", "Failed to read config: Is a directory"},
        {"text",
         "Config safety: refusing to replace <file>, which does not parse as JSON "
         "(expected value at line 1 column 1)"},
    };
    // The pair is copied because the sentence is changed below, and the table is const.
    for (auto [kind, sentence] : cases) {
        SCOPED_TRACE(kind);
        testing::TempHome home;
        const fs::path config = testing::config_file(home);
        if (auto at = sentence.find("<file>"); at != std::string::npos)
            sentence.replace(at, 6, config.string());
        if (kind == "folder") {
            fs::create_directories(config);
        } else {
            write_file(config, not_json);
        }
        // The first five calls all write to config.json: the index for a shared key, the index for
        // a business key, and the server list. The sixth just reads, so its reply is checked on
        // its own.
        auto out = in_session(home, {invoke({
                                         {"save_skill_cred", {{"key", "WEATHER_API_KEY"}, {"value", "v"}}},
                                         {"delete_skill_cred", {{"key", "WEATHER_API_KEY"}}},
                                         {"save_skill_cred", {{"key", "TWITTER_A"}, {"value", "v"}, {"businessId", "b"}}},
                                         {"delete_skill_cred", {{"key", "TWITTER_A"}, {"businessId", "b"}}},
                                         {"save_mcp_servers", {{"servers", json::array({{{"id", "x"}}})}}},
                                         {"list_skill_cred_keys", json::object()},
                                     })});
        ASSERT_EQ(out.size(), 6u);
        for (size_t i = 0; i < 5; ++i) {
            ASSERT_TRUE(out[i].contains("err")) << out[i].dump();
            // The start is enough, and it must be the same for all five writers, whichever command
            // asked for the change.
            EXPECT_EQ(out[i]["err"].get<std::string>().rfind(sentence, 0), 0u) << out[i].dump();
        }
        // Reading the index from an unusable config gives an empty list and no error.
        EXPECT_EQ(out[5], ok(json::array()));
        if (kind == "folder") {
            EXPECT_TRUE(fs::is_directory(config));
            // The folder must also be empty, which shows that no write landed inside it.
            EXPECT_TRUE(fs::is_empty(config));
        } else {
            EXPECT_EQ(read_file(config), not_json);
        }
        // A refused write must not leave its temporary file beside the config.
        EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.tmp"));
    }
}

}  // namespace
}  // namespace qv::settings
