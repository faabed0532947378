/*
 * Exercises saving, reading and merging of config.json together with the credential store. A
 * typical test sets up a temporary home and an in-memory store, writes a starting file, calls a
 * settings command, then compares the file on disk, the store entries and the returned value or
 * error text. The commands take neither a path nor a store as an argument, so both fixtures have
 * to be in place before the first call. Secrets are followed in both directions: out of the file
 * into the store on a save or a read, and back into the answer on a read.
 */
#include "settings/config_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/provider_keys.hpp"
#include "settings/provider_lists.hpp"
#include "settings/settings_support.hpp"
#include "settings/store.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::config_file;
using testing::MemoryCredentials;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// A rejected record is reported as a test failure but still yields a default Config, so the caller
// can carry on. The error text is only evaluated when the expectation fails, which is why
// r.error() may stand there unguarded.
config::Config record_of(const json& v) {
    auto r = config::config_from_json_value(v);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : config::Config{};
}

// Throws if the file is not valid JSON, so tests that leave a broken file behind compare the raw
// text with read_file instead.
json file_value(const TempHome& home) {
    return json::parse(read_file(config_file(home)));
}

// A store that refuses every write (a locked or missing keyring).
class RefusingStore final : public platform::CredentialStore {
  public:
    // Answers "no such entry" as a success, not as an error, so that the refused write is the only
    // failure a caller meets.
    Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
        return std::optional<std::string>{};
    }
    Result<void> write(std::string_view, std::string_view, std::string_view) override {
        return err("Couldn't access platform secure storage: locked");
    }
    Result<bool> remove(std::string_view, std::string_view) override { return false; }
    Result<std::vector<std::string>> list(std::string_view) override {
        return std::vector<std::string>{};
    }
};

TEST(SaveConfig, FreshHomeGetsTheRecordWithoutSecrets) {
    TempHome home;
    MemoryCredentials creds;
    // 1.1 has no exact float form; the 1.100000023841858 expected below is the nearest 32-bit
    // value widened to double.
    auto r =
        save_config(record_of({{"aiName", "Ava"}, {"apiKey", "sk-test"}, {"voiceSpeed", 1.1}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Config saved successfully");
    // The whole text is compared, which pins the sorted keys, the two-space indent, the missing
    // final newline and the defaults that are written even though the page never sent them. The
    // apiKey must not appear.
    EXPECT_EQ(read_file(config_file(home)),
              "{\n"
              "  \"aiName\": \"Ava\",\n"
              "  \"audioInputVolume\": 100,\n"
              "  \"audioOutputVolume\": 100,\n"
              "  \"idleTimeoutMinutes\": 0,\n"
              "  \"language\": \"\",\n"
              "  \"realtimeVoiceInactivityMinutes\": 0,\n"
              "  \"setupCompleted\": false,\n"
              "  \"voiceEnabled\": false,\n"
              "  \"voiceId\": \"en-US-ChristopherNeural\",\n"
              "  \"voiceSpeed\": 1.100000023841858\n"
              "}");
    EXPECT_EQ(creds.entry("api_key"), "sk-test");
    // There was no earlier document to copy, so no backup may appear.
    EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.bak"));
    auto got = get_config();
    ASSERT_TRUE(got) << got.error();
    // The file holds no apiKey at this point, so this value can only have been joined in from the
    // store.
    EXPECT_EQ((*got)["apiKey"], "sk-test");
    EXPECT_EQ((*got)["aiName"], "Ava");
}

// Each row saves one page record over one stored file and checks which side wins, member by
// member.
TEST(SaveConfig, MergeRules) {
    struct Case {
        const char* name;
        // Kept as raw text, not as json, so that a row can start with a byte order mark.
        std::string stored;  // file text
        json page;
        json expect;  // members the saved file must hold (null: must be absent)
    };
    // Two kinds of empty text meet here: an empty aiName leaves "Old" in place, while an absent
    // language replaces "de" with "". In the same way a stored voiceSpeed of 2 falls back to the
    // record's default 1.0. setupCompleted only moves from false to true, never back. In the array
    // form the members go by position: "Arr" becomes aiName and the third item, "prov", becomes
    // llmProvider.
    const Case cases[] = {
        {"setup stays done",
         R"({"setupCompleted":true})",
         {{"setupCompleted", false}},
         {{"setupCompleted", true}}},
        {"setup gets done",
         R"({"setupCompleted":false})",
         {{"setupCompleted", true}},
         {{"setupCompleted", true}}},
        {"keys the record does not own survive",
         R"({"pinHash":"h","providerKeys":["openai"],"mcpServers":[{"id":1}],"activeBusinessId":"b"})",
         {{"pinHash", "page"}, {"providerKeys", json::array()}},
         {{"pinHash", "h"},
          {"providerKeys", {"openai"}},
          {"mcpServers", {{{"id", 1}}}},
          {"activeBusinessId", "b"}}},
        {"empty text keeps the stored one",
         R"({"aiName":"Old","llmModel":"m"})",
         {{"aiName", ""}},
         {{"aiName", "Old"}, {"llmModel", "m"}}},
        {"always-written members overwrite",
         R"({"language":"de","voiceId":"x","voiceSpeed":2})",
         json::object(),
         {{"language", ""}, {"voiceId", "en-US-ChristopherNeural"}, {"voiceSpeed", 1.0}}},
        {"json values left out survive",
         R"({"toolPermissions":{"a":1}})",
         {{"toolPermissions", nullptr}},
         {{"toolPermissions", {{"a", 1}}}}},
        {"an array file is replaced", "[1,2]", {{"aiName", "N"}}, {{"aiName", "N"}}},
        {"marks before the stored object",
         "\xEF\xBB\xBF{\"llmModel\":\"m\"}",
         json::object(),
         {{"llmModel", "m"}}},
        {"speed", "{}", {{"voiceSpeed", 1.5}}, {{"voiceSpeed", 1.5}}},
        {"array form",
         "{}",
         json::array({"Arr", "", "prov"}),
         {{"aiName", "Arr"}, {"llmProvider", "prov"}}},
    };
    // A new home and store for each row keep one row's file and secrets from leaking into the
    // next.
    for (const auto& c : cases) {
        TempHome home;
        MemoryCredentials creds;
        write_file(config_file(home), c.stored);
        auto r = save_config(record_of(c.page));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto text = read_file(config_file(home));
        // Checked on the raw text because the JSON parser skips a leading byte order mark and
        // would hide it.
        EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << c.name;
        auto saved = json::parse(text);
        // Only the listed members are compared, so a row need not repeat the defaults that each
        // save adds. Indexing a missing key in the non-const `saved` gives null, which then fails
        // the comparison instead of throwing.
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
            if (it.value().is_null())
                EXPECT_FALSE(saved.contains(it.key())) << c.name << ": " << it.key();
            else
                EXPECT_EQ(saved[it.key()], it.value()) << c.name << ": " << it.key();
        }
    }
}

TEST(SaveConfig, SecretsGoToTheStoreAndStayThere) {
    TempHome home;
    MemoryCredentials creds;
    ASSERT_TRUE(save_config(record_of({{"apiKey", "sk-1"},
                                       {"cdpApiKeyName", "n"},
                                       {"cdpApiKeyPrivateKey", "p"},
                                       {"imagegenOpenaiKey", "io"},
                                       {"imagegenHfKey", "hf"}})));
    // Taken from disk and not through get_config, which would join the secrets back in.
    auto saved = file_value(home);
    for (const char* k :
         {"apiKey", "cdpApiKeyName", "cdpApiKeyPrivateKey", "imagegenOpenaiKey", "imagegenHfKey"})
        EXPECT_FALSE(saved.contains(k)) << k;
    EXPECT_EQ(creds.entry("cdp_api_key_private_key"), "p");
    EXPECT_EQ(creds.entry("imagegen_openai_key"), "io");

    // Sent empty: the stored secret stays, except the Hf key, which the page
    // clears that way.
    ASSERT_TRUE(save_config(record_of({{"aiName", "x"}})));
    EXPECT_EQ(creds.entry("api_key"), "sk-1");
    EXPECT_EQ(creds.entry("imagegen_openai_key"), "io");
    EXPECT_EQ(creds.entry("imagegen_hf_key"), "<none>");
    auto got = *get_config();
    EXPECT_EQ(got["apiKey"], "sk-1");
    EXPECT_EQ(got["cdpApiKeyName"], "n");
    EXPECT_EQ(got["imagegenOpenaiKey"], "io");
    // A cleared key is left out of the answer altogether; it does not come back as an empty
    // string.
    EXPECT_FALSE(got.contains("imagegenHfKey"));
}

TEST(SaveConfig, OlderFileSecretsMoveOutAndAFileThatCannotBeReadIsKept) {
    TempHome home;
    MemoryCredentials creds;
    // Both secrets sit in the file in plain text and the record saved next mentions neither. They
    // must reach the store before the file is replaced, or the save would lose them.
    write_file(config_file(home), R"({"imagegenXaiKey":"x-old","apiKey":"sk-old","aiName":"A"})");
    ASSERT_TRUE(save_config(record_of({{"aiName", "B"}})));
    auto saved = file_value(home);
    EXPECT_FALSE(saved.contains("imagegenXaiKey"));
    EXPECT_FALSE(saved.contains("apiKey"));
    EXPECT_EQ(creds.entry("imagegen_xai_key"), "x-old");
    EXPECT_EQ(creds.entry("api_key"), "sk-old");

    // The byte 0xff cannot occur in UTF-8, so this text is unreadable as a whole even though its
    // braces and quotes match.
    write_file(config_file(home), "{\"aiName\":\"\xff\"}");
    auto r = save_config(record_of({{"aiName", "C"}}));
    ASSERT_FALSE(r);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the
    // remainder of the message holds the temporary path.
    EXPECT_EQ(
        r.error().rfind("Failed to write config file: Config safety: refusing to replace ", 0), 0u)
        << r.error();
    EXPECT_EQ(read_file(config_file(home)), "{\"aiName\":\"\xff\"}");
}

TEST(SaveConfig, TextThatIsNotJsonIsKeptAndTheFaultNamed) {
    TempHome home;
    MemoryCredentials creds;
    write_file(config_file(home), std::string(300, '#'));
    // The record alone is over 100 bytes: the size guard would let it through.
    auto r = save_config(record_of(json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write config file: Config safety: refusing to replace " +
                             config_file(home).string() +
                             ", which does not parse as JSON (expected value at line 1 column 1)");
    EXPECT_EQ(read_file(config_file(home)), std::string(300, '#'));
    // The refusal has to come before the backup step, so the old text is not copied either.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.json.bak"));
}

// The steps share one home and run in order: no file, an empty file, a wrong type, then a file
// whose secret moves to the store.
TEST(GetConfig, FailuresAndSecretMoves) {
    TempHome home;
    MemoryCredentials creds;
    auto missing = get_config();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read config file: No such file or directory");

    write_file(config_file(home), "");
    EXPECT_EQ(get_config().error(),
              "Failed to parse config: EOF while parsing a value at line 1 column 0");
    // The column points at the last character of the value: in {"aiName":null} the word null
    // covers columns 11 to 14.
    write_file(config_file(home), R"({"aiName":null})");
    EXPECT_EQ(get_config().error(),
              "Failed to parse config: invalid type: null, expected a string at line 1 column 14");

    // The store starts with a different api_key, so the checks below show which copy wins;
    // cdp_api_key_name exists only in the store.
    ASSERT_TRUE(creds.store().write("quorvel", "api_key", "sk-store"));
    ASSERT_TRUE(creds.store().write("quorvel", "cdp_api_key_name", "n-store"));
    write_file(config_file(home), "\xEF\xBB\xBF{\"apiKey\":\"sk-file\",\"aiName\":\"A\"}");
    auto got = get_config();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["apiKey"], "sk-file") << "the file's key wins";
    EXPECT_EQ((*got)["cdpApiKeyName"], "n-store");
    EXPECT_EQ(creds.entry("api_key"), "sk-file");
    // Reading changes the disk: once the store has taken the key, get_config rewrites the file
    // without it.
    EXPECT_EQ(file_value(home), json({{"aiName", "A"}}));

    // Nothing left to move: the file is not rewritten, so the copies keep
    // what they hold.
    auto bak_before = read_file(home.data_dir() / "config.json.bak");
    auto text_before = read_file(config_file(home));
    ASSERT_TRUE(get_config());
    EXPECT_EQ(read_file(config_file(home)), text_before);
    EXPECT_EQ(read_file(home.data_dir() / "config.json.bak"), bak_before);
}

// A secret may leave the file only after the store has accepted it; otherwise its sole copy would
// be gone.
TEST(GetConfig, ASecretTheStoreRefusesStaysInTheFile) {
    TempHome home;
    platform::set_credential_store(std::make_shared<RefusingStore>());
    write_file(config_file(home), R"({"apiKey":"sk-only-here","aiName":"A"})");
    auto got = get_config();
    // Reset before the first ASSERT, because a failing ASSERT returns at once and would leave the
    // refusing store installed for later tests.
    platform::set_credential_store(nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["apiKey"], "sk-only-here");
    EXPECT_EQ(file_value(home)["apiKey"], "sk-only-here");
}

TEST(ImageProviderSettings, Cases) {
    struct Case {
        const char* name;
        // nullopt means that no file is written at all, which differs from an empty file.
        std::optional<std::string> file;
        std::string expect;  // dumped answer, or the error
    };
    // The Google key comes from the store in each successful row, even without a file. Values that
    // are not text (the 5) and members that are not image settings (other) are dropped. Broken
    // JSON and broken UTF-8 give different errors.
    const Case cases[] = {
        {"missing", std::nullopt, R"({"imagegenGoogleKey":"g-store"})"},
        {"marks", "\xEF\xBB\xBF{\"imagegenProvider\":\"openai\",\"imagegenOpenaiKey\":5}",
         R"({"imagegenGoogleKey":"g-store","imagegenProvider":"openai"})"},
        {"model and older key",
         R"({"imagegenOpenaiModel":"m","imagegenXaiKey":"x-file","other":1})",
         R"({"imagegenGoogleKey":"g-store","imagegenOpenaiModel":"m","imagegenXaiKey":"x-file"})"},
        {"cut off", R"({"imagegenProvider":)", "Saved image settings could not be parsed"},
        {"not utf-8", "{\"imagegenProvider\":\"\xff\"}", "Saved image settings could not be read"},
    };
    for (const auto& c : cases) {
        TempHome home;
        MemoryCredentials creds;
        ASSERT_TRUE(creds.store().write("quorvel", "imagegen_google_key", "g-store"));
        if (c.file) write_file(config_file(home), *c.file);
        auto r = get_image_provider_settings();
        EXPECT_EQ(r ? r->dump() : r.error(), c.expect) << c.name;
    }
}

TEST(ImageProviderSettings, OlderFileKeysMoveToTheStore) {
    TempHome home;
    MemoryCredentials creds;
    write_file(config_file(home), R"({"imagegenNvidiaKey":"nv","imagegenProvider":"p"})");
    ASSERT_TRUE(get_image_provider_settings());
    EXPECT_EQ(creds.entry("imagegen_nvidia_key"), "nv");
    EXPECT_EQ(file_value(home), json({{"imagegenProvider", "p"}}));
    // The second call finds the key only in the store and must give the same answer as if it were
    // still in the file.
    EXPECT_EQ(get_image_provider_settings()->dump(),
              R"({"imagegenNvidiaKey":"nv","imagegenProvider":"p"})");
}

TEST(DeleteProviderKey, ListCases) {
    struct Case {
        std::optional<std::string> file;
        std::string expect;  // saved file as compact JSON, or the error
    };
    // Deleting "openai" takes out both matching items and leaves the 5 alone, and the comparison
    // respects case, so "OpenAI" stays. A providerKeys that is not a list becomes an empty one. In
    // the last row column 28 is the closing brace right after the trailing comma.
    const Case cases[] = {
        {R"({"providerKeys":["openai",5,"anthropic","openai"],"k":1})",
         R"({"k":1,"providerKeys":[5,"anthropic"]})"},
        {R"({"providerKeys":"openai"})", R"({"providerKeys":[]})"},
        {R"({"providerKeys":["OpenAI"]})", R"({"providerKeys":["OpenAI"]})"},
        {std::nullopt, R"({"providerKeys":[]})"},
        {"[1]",
         "Config safety: config.json does not hold a JSON object; providerKeys was not changed"},
        {std::string(300, '!'),
         "Config safety: refusing to replace <file>, which does not parse "
         "as JSON (expected value at line 1 column 1)"},
        {"{\"providerKeys\":[\"openai\"],}",
         "Config safety: refusing to replace <file>, which does not parse as JSON (trailing comma "
         "at line 1 column 28)"},
    };
    for (const auto& c : cases) {
        TempHome home;
        MemoryCredentials creds;
        ASSERT_TRUE(creds.store().write("quorvel", "api_key_openai", "sk"));
        if (c.file) write_file(config_file(home), *c.file);
        auto r = delete_provider_key("openai");
        // Holds for the failing rows too: the stored key goes even when the list in the file
        // cannot be updated.
        EXPECT_EQ(creds.entry("api_key_openai"), "<none>");
        if (r) {
            EXPECT_EQ(file_value(home).dump(), c.expect);
        } else {
            // Each row has its own temporary path, so the expected text carries a six-character
            // placeholder that is swapped for the real path here.
            std::string expect = c.expect;
            if (auto at = expect.find("<file>"); at != std::string::npos)
                expect.replace(at, 6, config_file(home).string());
            EXPECT_EQ(r.error(), expect);
            EXPECT_EQ(read_file(config_file(home)), c.file.value_or(""));
        }
    }
}

TEST(OAuthProviderList, AFileThatDoesNotParseIsKept) {
    TempHome home;
    const std::string text = "{\"oauthProviders\": [\"a\"],}";
    write_file(config_file(home), text);
    // Adding and removing must both refuse, although "a" already stands in the list and adding it
    // would change nothing.
    for (bool add : {true, false}) {
        auto r = update_oauth_provider_list("a", add);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Config safety: refusing to replace " + config_file(home).string() +
                                 ", which does not parse as JSON (trailing comma at line 1 column "
                                 "26)");
        EXPECT_EQ(read_file(config_file(home)), text);
    }
}

}  // namespace
}  // namespace qv::settings
