// The settings record: keys, defaults, both reading forms from text and from
// parsed values, the reader's messages, and the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::config {
namespace {

using nlohmann::json;

// The order is part of the contract, not just the spelling: position i is the index that
// config_field_index returns, element i of the array form, and the place of the key in the written
// text. For example, toolPermissions is 27, so the array tests below put its value at full[27]. A
// new setting must go in at the same position as in the record itself.
const char* const kKeys[kConfigFieldCount] = {
    "aiName",
    "aiPersonality",
    "llmProvider",
    "llmModel",
    "newsScannerProvider",
    "newsScannerModel",
    "apiKey",
    "voiceEnabled",
    "voiceSpeed",
    "wakeWord",
    "realtimeVoiceEngine",
    "realtimeVoiceModel",
    "realtimeVoiceName",
    "realtimeVoiceStyle",
    "realtimeVoiceInactivityMinutes",
    "audioInputDevice",
    "audioOutputDevice",
    "audioInputVolume",
    "audioOutputVolume",
    "setupCompleted",
    "voiceId",
    "profilePic",
    "uploadedAvatar",
    "aiAvatar",
    "uploadedAiAvatar",
    "cdpApiKeyName",
    "cdpApiKeyPrivateKey",
    "toolPermissions",
    "capabilityPermissions",
    "idleTimeoutMinutes",
    "filesystemRootDir",
    "availableFrom",
    "availableTo",
    "accountEmail",
    "language",
    "modelTiers",
    "structuredModel",
    "imagegenProvider",
    "imagegenPollinationsKey",
    "imagegenOpenaiKey",
    "imagegenOpenaiModel",
    "imagegenGoogleKey",
    "imagegenNvidiaKey",
    "imagegenXaiKey",
    "imagegenHfKey",
};

// What a default record writes, in declaration order. Empty texts are left out except language,
// which is written even when empty, and absent JSON values are left out too. That leaves nine of
// the 45 members.
constexpr const char* kDefaultsJson =
    R"({"voiceEnabled":false,"voiceSpeed":1.0,"realtimeVoiceInactivityMinutes":0,"audioInputVolume":100,)"
    R"("audioOutputVolume":100,"setupCompleted":false,"voiceId":"en-US-ChristopherNeural",)"
    R"("idleTimeoutMinutes":0,"language":""})";

// Returns the reader's message, or "accepted" when there is none, so a text that should have
// failed shows up as a plain mismatch in a table test.
std::string text_error(const std::string& text) {
    auto r = config_from_json_text(text);
    return r.ok() ? "accepted" : r.error();
}

// The text is parsed first and only the resulting value is given to the reader. It must therefore
// be valid JSON, since json::parse throws on anything else.
std::string value_error(const std::string& text) {
    auto r = config_from_json_value(json::parse(text));
    return r.ok() ? "accepted" : r.error();
}

// Every member set to a value other than its default.
Config everything_set() {
    // The round-trip tests rely on this covering all 45 members: 35 texts in the loop and ten
    // others below it. A member forgotten here would hold its default on both sides and hide a
    // reader or writer that drops it.
    Config c;
    int n = 0;
    // The running number makes each text different, from v0 for ai_name to v34 for
    // imagegen_hf_key, so two swapped members can't compare equal. The tail adds what a writer
    // must escape or pass through intact: quotes, a backslash, a line feed, a tab, and UTF-8
    // sequences of two and four bytes.
    for (std::string* s : {&c.ai_name,
                           &c.ai_personality,
                           &c.llm_provider,
                           &c.llm_model,
                           &c.news_scanner_provider,
                           &c.news_scanner_model,
                           &c.api_key,
                           &c.wake_word,
                           &c.realtime_voice_engine,
                           &c.realtime_voice_model,
                           &c.realtime_voice_name,
                           &c.realtime_voice_style,
                           &c.audio_input_device,
                           &c.audio_output_device,
                           &c.voice_id,
                           &c.profile_pic,
                           &c.uploaded_avatar,
                           &c.ai_avatar,
                           &c.uploaded_ai_avatar,
                           &c.cdp_api_key_name,
                           &c.cdp_api_key_private_key,
                           &c.filesystem_root_dir,
                           &c.available_from,
                           &c.available_to,
                           &c.account_email,
                           &c.language,
                           &c.structured_model,
                           &c.imagegen_provider,
                           &c.imagegen_pollinations_key,
                           &c.imagegen_openai_key,
                           &c.imagegen_openai_model,
                           &c.imagegen_google_key,
                           &c.imagegen_nvidia_key,
                           &c.imagegen_xai_key,
                           &c.imagegen_hf_key})
        *s = "v" + std::to_string(n++) + " \"q\" \\ \n\t \xC3\xA9 \xF0\x9F\x98\x80";
    c.voice_enabled = true;
    // 1.1 has no exact binary form, so it shows whether the writer and reader agree on the nearest
    // float.
    c.voice_speed = 1.1f;
    // The numbers sit at the ends of their ranges: 4294967295 is the largest 32-bit value, and 0
    // and 255 are the limits of the 8-bit volumes.
    c.realtime_voice_inactivity_minutes = 4294967295u;
    c.audio_input_volume = 0;
    c.audio_output_volume = 255;
    c.setup_completed = true;
    // Mixes number kinds on purpose. 5.0 must stay a float, and 1 and -3 must stay integers, when
    // the value is written and read again.
    c.tool_permissions.assign(json::parse(R"({"b":[1,2.5,-3,"x",null,{}],"a":5.0})"));
    // An empty array is still a present value, so it must be written and must not be mistaken for
    // an absent one.
    c.capability_permissions.assign(json::array());
    c.idle_timeout_minutes = 7;
    c.model_tiers.assign(json("fast"));
    return c;
}

// The lookup returns the exact position, or kConfigFieldCount for a name that it does not know, so
// callers must test for that value before using the result as an index. Case, underscores, extra
// spaces and cut or lengthened names all make a key unknown.
TEST(ConfigFields, IndexIsExactAndCaseSensitive) {
    for (std::size_t i = 0; i < kConfigFieldCount; ++i)
        EXPECT_EQ(config_field_index(kKeys[i]), i) << kKeys[i];
    for (const char* other : {"", "VoiceSpeed", "voicespeed", "voice_speed", "voiceSpeed ",
                              " aiName", "aiNam", "aiNameX", "pinHash"})
        EXPECT_EQ(config_field_index(other), kConfigFieldCount) << other;
    EXPECT_EQ(default_voice_id(), "en-US-ChristopherNeural");
    EXPECT_EQ(default_voice_id().size(), 23u);
}

// No member is required. An object and an array with nothing in them both give a default record,
// and whitespace around the record is allowed.
TEST(ConfigRead, EmptyObjectAndEmptyArrayGiveTheDefaults) {
    for (const char* text : {"{}", "[]", " \t\r\n{ } \n"}) {
        auto c = config_from_json_text(text);
        // The assertion has to stop the test here, because the next line dereferences the result,
        // which holds a record only on success.
        ASSERT_TRUE(c.ok()) << text << ": " << c.error();
        EXPECT_EQ(*c, Config{}) << text;
    }
    auto v = config_from_json_value(json::object());
    ASSERT_TRUE(v.ok());
    const Config& c = *v;
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(c.ai_name, "");
    EXPECT_FALSE(c.voice_enabled);
    EXPECT_FALSE(c.setup_completed);
    EXPECT_EQ(c.voice_speed, 1.0f);
    EXPECT_EQ(c.audio_input_volume, 100);
    EXPECT_EQ(c.audio_output_volume, 100);
    EXPECT_EQ(c.voice_id, "en-US-ChristopherNeural");
    EXPECT_EQ(c.realtime_voice_inactivity_minutes, 0u);
    EXPECT_EQ(c.idle_timeout_minutes, 0u);
    EXPECT_FALSE(c.tool_permissions.has_value());
    EXPECT_FALSE(c.capability_permissions.has_value());
    EXPECT_FALSE(c.model_tiers.has_value());
    EXPECT_EQ(*config_from_json_array(json::array()), Config{});
}

// Unknown keys are skipped whatever their value, and even when repeated, as pinHash is; only known
// keys are checked for duplicates and kinds. VoiceSpeed with a text and ainame with a number are
// therefore harmless, since they differ from the real keys by case.
TEST(ConfigRead, MembersAndTheirKinds) {
    auto c =
        config_from_json_text(R"({"aiName":"Ann","voiceId":"","voiceSpeed":2,"audioInputVolume":255,
        "idleTimeoutMinutes":4294967295,"toolPermissions":null,"capabilityPermissions":{},
        "modelTiers":[1,{"b":2,"a":1}],"VoiceSpeed":"skipped","ainame":5,"pinHash":"x","pinHash":"y",
        "x":{"deep":[[[{}]]]},"y":null})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ai_name, "Ann");
    EXPECT_EQ(c->voice_id, "");  // present, so no default
    EXPECT_EQ(c->voice_speed, 2.0f);
    EXPECT_EQ(c->audio_input_volume, 255);
    EXPECT_EQ(c->idle_timeout_minutes, 4294967295u);
    // null means absent for the members that hold free JSON, while an empty object counts as
    // present. The two must stay apart, because only the present one is written back.
    EXPECT_FALSE(c->tool_permissions.has_value());
    ASSERT_TRUE(c->capability_permissions.has_value());
    EXPECT_EQ(*c->capability_permissions, json::object());
    // The compact writer sorts object keys, so the stored b, a order comes out as a, b.
    EXPECT_EQ(qv::json::write_compact(*c->model_tiers), R"([1,{"a":1,"b":2}])");
    auto skipped_case = config_from_json_text(R"({"VoiceSpeed":3})");
    EXPECT_EQ(skipped_case->voice_speed, 1.0f);
    EXPECT_EQ(config_from_json_text(R"({"voiceSpeed":1.1})")->voice_speed, 1.1f);
    EXPECT_EQ(config_from_json_text(R"({"voiceSpeed":-3})")->voice_speed, -3.0f);
    // This is the largest finite float. Speeds beyond it are refused, as the 1e39 case in the
    // message table shows.
    EXPECT_EQ(config_from_json_text(R"({"voiceSpeed":3.4028235e38})")->voice_speed, 3.4028235e38f);
}

struct ErrorCase {
    std::string text;
    std::string message;
};

// Fixes the exact wording and position of each refusal. The table goes from input that is no
// record, through duplicates, wrong kinds and ranges, to syntax errors, text after the record and
// the array form.
TEST(ConfigRead, TextMessagesWithPositions) {
    // The nesting limit counts the record's own brace: 126 brackets inside it are accepted and a
    // 127th is refused. The prefix up to the colon takes 19 bytes, so that bracket stands at
    // column 19 + 127 = 146.
    std::string deep_ok =
        R"({"toolPermissions":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deep_bad =
        R"({"toolPermissions":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The limit does not apply to values under unknown keys, which are skipped rather than stored.
    // 5000 levels must pass, and the member after them must still be read.
    std::string any_depth =
        R"({"other":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"aiName":"a"})";
    ASSERT_TRUE(config_from_json_text(deep_ok).ok());
    ASSERT_TRUE(config_from_json_text(any_depth).ok());
    EXPECT_EQ(config_from_json_text(any_depth)->ai_name, "a");

    // A column counts the bytes of its line read up to the fault, starting at 1. In
    // {"aiName":null} the prefix takes 10 bytes and null ends at byte 14, so that is the column
    // reported. Empty input has column 0. Numbers are reported by value, not by spelling, so 1e2
    // appears as 100.0. Values under unknown keys are skipped, but their syntax is still checked,
    // as the "other" case shows.
    const ErrorCase cases[] = {
        // empty input and values that are no record
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n\t ", "EOF while parsing a value at line 2 column 2"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {"\"cfg\"", "invalid type: string \"cfg\", expected struct Config at line 1 column 5"},
        {"12", "invalid type: integer `12`, expected struct Config at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
        {"\f{}", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // duplicates, even with equal values; the position is the key's end
        {R"({"aiName":"a","aiName":"a"})", "duplicate field `aiName` at line 1 column 22"},
        {R"({"voiceId":"x","toolPermissions":null,"toolPermissions":{}})",
         "duplicate field `toolPermissions` at line 1 column 55"},
        // wrong kinds and ranges
        {R"({"aiName":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"aiName":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"voiceEnabled":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 22"},
        {R"({"voiceEnabled":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {R"({"voiceSpeed":"1.5"})",
         "invalid type: string \"1.5\", expected f32 at line 1 column 19"},
        {R"({"voiceSpeed":null})", "invalid type: null, expected f32 at line 1 column 18"},
        {R"({"audioInputVolume":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 23"},
        {R"({"audioInputVolume":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 22"},
        {R"({"audioInputVolume":50.5})",
         "invalid type: floating point `50.5`, expected u8 at line 1 column 24"},
        {R"({"audioInputVolume":50.0})",
         "invalid type: floating point `50.0`, expected u8 at line 1 column 24"},
        {R"({"audioOutputVolume":1e2})",
         "invalid type: floating point `100.0`, expected u8 at line 1 column 24"},
        {R"({"idleTimeoutMinutes":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
        {R"({"realtimeVoiceInactivityMinutes":[]})",
         "invalid type: sequence, expected u32 at line 1 column 34"},
        // beyond the f32 range: refused, it could not be written back
        {R"({"voiceSpeed":1e39})",
         "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 18"},
        {R"({"voiceSpeed":-3.5e38})",
         "invalid value: floating point `-3.5e38`, expected a finite f32 at line 1 column 21"},
        // syntax inside the record
        {R"({"aiName":"a",})", "trailing comma at line 1 column 15"},
        {R"({"aiName" "a"})", "expected `:` at line 1 column 11"},
        {R"({"aiName":"a" "b":1})", "expected `,` or `}` at line 1 column 15"},
        {R"({aiName:"a"})", "key must be a string at line 1 column 2"},
        {R"({"aiName":"a")", "EOF while parsing an object at line 1 column 13"},
        {R"({"aiName":"a",)", "EOF while parsing a value at line 1 column 14"},
        {R"({"aiName":"abc)", "EOF while parsing a string at line 1 column 14"},
        {R"({"voiceEnabled":tru})", "expected ident at line 1 column 20"},
        {R"({"aiName":"\q"})", "invalid escape at line 1 column 13"},
        {R"({"voiceSpeed":1.})", "invalid number at line 1 column 17"},
        {R"({"voiceSpeed":1e999})", "number out of range at line 1 column 19"},
        {std::string("{\"aiName\":\"a\x01\"}"),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"other":[1,2,}, "aiName":"a"})", "expected value at line 1 column 15"},
        {deep_bad, "recursion limit exceeded at line 1 column 146"},
        // after the record
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}\f", "trailing characters at line 1 column 3"},
        {"[] x", "trailing characters at line 1 column 4"},
        // the array form
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"(["a","b","c","d","e","f","g",2])",
         "invalid type: integer `2`, expected a boolean at line 1 column 30"},
        // multi-line positions count line feeds and bytes since the last one
        {"{\n  \"aiName\": 5\n}",
         "invalid type: integer `5`, expected a string at line 2 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

// The array form gives members by position, in the order of kKeys. It may stop early, and the
// members left over keep their defaults.
TEST(ConfigRead, ArrayFormInDeclarationOrder) {
    auto one = config_from_json_text(R"(["Ann"])");
    ASSERT_TRUE(one.ok()) << one.error();
    Config expected;
    expected.ai_name = "Ann";
    EXPECT_EQ(*one, expected);

    // 45 elements, each of its member's kind.
    json full = json::array();
    Config c = everything_set();
    // The object form is the source of the elements, but its keys are sorted, so the loop looks
    // them up through kKeys to get them back into declaration order. everything_set leaves no
    // member absent, so the null fallback is not reached with this record.
    json as_value = config_to_json_value(c);
    for (const char* key : kKeys)
        full.push_back(as_value.contains(key) ? as_value[key] : json(nullptr));
    std::string text = qv::json::write_compact(full);
    auto read = config_from_json_text(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c);
    auto from_value = config_from_json_array(full);
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, c);

    // 45 followed by ",]" or a 46th element.
    std::string trailing_comma = text.substr(0, text.size() - 1) + ",]";
    EXPECT_EQ(text_error(trailing_comma),
              "trailing comma at line 1 column " + std::to_string(trailing_comma.size()));
    // A 46th element counts as trailing characters, reported at its first byte. The text ends in
    // 1], so that is one column before the end.
    std::string forty_six = text.substr(0, text.size() - 1) + ",1]";
    EXPECT_EQ(text_error(forty_six),
              "trailing characters at line 1 column " + std::to_string(forty_six.size() - 1));
    // The same message appears when the text ends right after the surplus comma, now at the comma
    // itself, not as an end-of-input error.
    std::string forty_six_eof = text.substr(0, text.size() - 1) + ",";
    EXPECT_EQ(text_error(forty_six_eof),
              "trailing characters at line 1 column " + std::to_string(forty_six_eof.size()));

    // A parsed array has a known length, so a surplus is reported by count instead of by position.
    // Both entry points for parsed values must give the same message.
    json too_long = full;
    too_long.push_back(1);
    EXPECT_EQ(config_from_json_array(too_long).error(),
              "invalid length 46, expected fewer elements in array");
    EXPECT_EQ(config_from_json_value(too_long).error(),
              "invalid length 46, expected fewer elements in array");
    // Element 20 is voiceId. Leaving it out would give the default voice, but a null in its place
    // is a wrong kind and is refused.
    json bad20 = json::array();
    for (int i = 0; i < 20; ++i) bad20.push_back(full[i]);
    bad20.push_back(nullptr);
    EXPECT_EQ(config_from_json_array(bad20).error(), "invalid type: null, expected a string");
    // Element 27 is toolPermissions, one of the members where null is allowed and means absent.
    json null27 = full;
    null27[27] = nullptr;
    EXPECT_FALSE(config_from_json_array(null27)->tool_permissions.has_value());
    // A wrong element is reported before the surplus.
    json bad_and_long = too_long;
    bad_and_long[17] = 256;
    EXPECT_EQ(config_from_json_array(bad_and_long).error(),
              "invalid value: integer `256`, expected u8");
}

// A parsed value no longer knows where its text stood, so the messages match the text form without
// the "at line" part. Duplicate keys have no case here, because json::parse has already merged
// them.
TEST(ConfigRead, ParsedValueMessagesCarryNoPosition) {
    const ErrorCase cases[] = {
        {"null", "invalid type: null, expected struct Config"},
        {"\"x\"", "invalid type: string \"x\", expected struct Config"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Config"},
        {R"({"aiName":null})", "invalid type: null, expected a string"},
        {R"({"setupCompleted":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"audioInputVolume":256})", "invalid value: integer `256`, expected u8"},
        {R"({"audioInputVolume":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"audioInputVolume":50.0})", "invalid type: floating point `50.0`, expected u8"},
        {R"({"idleTimeoutMinutes":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"voiceSpeed":"2"})", "invalid type: string \"2\", expected f32"},
        {R"({"voiceSpeed":1e300})", "invalid value: floating point `1e300`, expected a finite f32"},
        // members are visited in key order: the first bad key in byte order wins
        {R"({"voiceEnabled":1,"aiName":5})", "invalid type: integer `5`, expected a string"},
        {R"({"wakeWord":1,"Zed":{},"apiKey":false})",
         "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;
    // Called with something other than an array, the array reader gives the general message for a
    // value that is no record.
    EXPECT_EQ(config_from_json_array(json("x")).error(),
              "invalid type: string \"x\", expected struct Config");
    auto ok = config_from_json_value(
        json::parse(R"({"voiceSpeed":2,"unknown":[1,{"a":null}],"language":""})"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->voice_speed, 2.0f);
}

// Shows the contract for a caller that reads the record as part of a larger text: the caller
// consumes the opening brace, and the function stops in front of the closing one and leaves it to
// the caller. Reading on past it would swallow text that belongs to the caller.
TEST(ConfigRead, ReadConfigObjectStopsAtTheClosingBrace) {
    qv::json::TextReader r(R"({"aiName":"x"} tail)");
    ASSERT_EQ(r.peek_ws(), '{');
    r.eat();
    auto c = read_config_object(r);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ai_name, "x");
    EXPECT_EQ(r.peek(), '}');
    qv::json::TextReader dup(R"({"aiName":"x","aiName":"y"})");
    dup.eat();
    auto d = read_config_object(dup);
    ASSERT_FALSE(d.ok());
    // No position is attached at this level. The same fault read through config_from_json_text
    // carries its line and column.
    EXPECT_EQ(d.error(), "duplicate field `aiName`");
}

// A record built in code and one read from an empty object must write the same text, which ties
// the constructor's defaults to the reader's.
TEST(ConfigWrite, DefaultsGiveExactlyNineMembers) {
    EXPECT_EQ(write_config_json(Config{}), kDefaultsJson);
    EXPECT_EQ(write_config_json(*config_from_json_text("{}")), kDefaultsJson);
}

// An empty text is written by leaving its key out. For voice_id that means an empty value comes
// back as the default voice, because an absent key takes the default. language is the exception
// and appears even when empty.
TEST(ConfigWrite, LeavesOutEmptyTextsAndAbsentValues) {
    Config c;
    c.voice_id = "";
    c.ai_name = "";
    c.language = "";
    std::string text = write_config_json(c);
    EXPECT_EQ(text.find("voiceId"), std::string::npos);
    EXPECT_EQ(text.find("aiName"), std::string::npos);
    EXPECT_NE(text.find(R"("language":"")"), std::string::npos);
    EXPECT_EQ(config_from_json_text(text)->voice_id, "en-US-ChristopherNeural");

    c.tool_permissions.assign(json::object());
    c.voice_speed = 1.1f;
    c.ai_name = "A\"\n";
    text = write_config_json(c);
    // The first 18 bytes are the brace, the nine bytes of the key and colon, the seven of the
    // escaped text and the comma. Checking them as a prefix also shows that aiName comes first.
    EXPECT_EQ(text.substr(0, 18), R"({"aiName":"A\"\n",)");
    // The text writer prints the shortest digits that read back as the same float, so 1.1f appears
    // as 1.1 and not in its longer double form.
    EXPECT_NE(text.find(R"("voiceSpeed":1.1,)"), std::string::npos);
    EXPECT_NE(text.find(R"("toolPermissions":{},)"), std::string::npos);

    // An unknown key read is not written back.
    auto read = config_from_json_text(R"({"mystery":{"a":1},"aiName":"b"})");
    EXPECT_EQ(write_config_json(*read).find("mystery"), std::string::npos);
}

// Checks that no member is lost or changed by writing and reading, along both routes: directly as
// text, and through a generic JSON value. Writing the record that was read must also give the same
// bytes again.
TEST(ConfigWrite, RoundTripKeepsEveryValue) {
    Config c = everything_set();
    std::string text = write_config_json(c);
    auto back = config_from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, c);
    // Numbers inside the JSON values keep their kind: 5.0 stays a float.
    EXPECT_TRUE((*back->tool_permissions)["a"].is_number_float());
    EXPECT_TRUE((*back->tool_permissions)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*back->tool_permissions)["b"][2].is_number_integer());
    EXPECT_EQ(write_config_json(*back), text);
    // Declaration order, every member present.
    std::size_t last = 0;
    for (const char* key : kKeys) {
        // The quote before the key and the colon after it keep the search from stopping at a
        // longer key or at the escaped quotes inside the values.
        std::size_t at = text.find("\"" + std::string(key) + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        // Each key must start after the one before it. The opening brace puts the first key at
        // position 1, so it passes against the starting value 0.
        EXPECT_GT(at, last == 0 ? 0 : last) << key;
        last = at;
    }
    // Through the generic value and the parsed-value reader.
    json v = config_to_json_value(c);
    auto from_value = config_from_json_value(v);
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, c);
}

// A generic value holds numbers as doubles, so 1.1f shows the digits of its exact float value,
// 1.100000023841858, where write_config_json would print 1.1. The keys come out sorted, not in
// declaration order.
TEST(ConfigWrite, GenericValueWidensTheSpeed) {
    Config c;
    c.voice_speed = 1.1f;
    c.voice_id = "";
    json v = config_to_json_value(c);
    EXPECT_FALSE(v.contains("voiceId"));
    EXPECT_FALSE(v.contains("aiName"));
    EXPECT_TRUE(v.contains("language"));
    // The nine members of a default record, less voiceId, which is left out because it is empty
    // here.
    EXPECT_EQ(v.size(), 8u);
    EXPECT_EQ(
        qv::json::write_compact(v),
        R"({"audioInputVolume":100,"audioOutputVolume":100,"idleTimeoutMinutes":0,"language":"",)"
        R"("realtimeVoiceInactivityMinutes":0,"setupCompleted":false,"voiceEnabled":false,)"
        R"("voiceSpeed":1.100000023841858})");
    // A speed that cannot be represented is written as null, never as a number.
    c.voice_speed = std::numeric_limits<float>::infinity();
    EXPECT_NE(write_config_json(c).find(R"("voiceSpeed":null)"), std::string::npos);
    EXPECT_TRUE(config_to_json_value(c)["voiceSpeed"].is_null());
}

// Bytes that are not UTF-8 do not make the settings reader fail; they are replaced while reading,
// so what is stored is valid text that can be written and read again.
TEST(ConfigRead, InvalidUtf8InTheArrayFormSurvivesAValueRoundTrip) {
    // Found by the fuzzer: bytes that are not UTF-8 inside texts.
    const std::string text =
        "[\"A\x92n\",\"p\",\"openai\",\"m\",\"\",\"\",\"\",false,1.5,\"hey\",\"\",\"\",\"toolPermission\xffs\",\"\",0,"
        "\"\",\"\",100,100,true,\"\"]";
    auto c = config_from_json_text(text);
    ASSERT_TRUE(c.ok()) << c.error();
    // The single byte 0x92 becomes the three bytes of U+FFFD, the replacement character, and the
    // letters on both sides stay.
    EXPECT_EQ(c->ai_name, "A\xEF\xBF\xBDn");
    auto back = config_from_json_value(config_to_json_value(*c));
    ASSERT_TRUE(back.ok()) << back.error();
    // The empty voiceId (element 20) is left out, so it reads back as the default.
    EXPECT_EQ(back->voice_id, default_voice_id());
    // Gives the first record the same default voice before comparing; otherwise its text would
    // lack voiceId while the other one has it. With that evened out, every other member must have
    // survived.
    c->voice_id = default_voice_id();
    EXPECT_EQ(write_config_json(*back), write_config_json(*c));
}

}  // namespace
}  // namespace qv::config
