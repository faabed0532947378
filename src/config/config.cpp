/*
 * Maps the settings record to and from JSON through a single table of members. Each table entry
 * ties a key to a struct member and says when that member is written; the text reader, the value
 * decoder and the writers all work from it. The voice speed has its own decoder because its range
 * must be checked on both reading paths. The remaining functions are thin entry points that choose
 * the path and the form of input they accept.
 */
#include "config/config.hpp"

#include <cmath>

#include "util/json_record.hpp"

namespace qv::config {

namespace {

// voiceSpeed: any number, rounded to the nearest f32. A number beyond the f32
// range would be an infinity, which the writer can only put down as null and
// no reader takes back; it is refused here instead.
struct SpeedDecoder {
    // Shared by both paths below, so a speed out of range is worded the same from text and from a
    // parsed value.
    static std::string refusal(const json::Number& n) {
        return json::invalid_value_message(n.describe(), "a finite f32");
    }
    static Result<float> decode(const Json& v) {
        json::Number n;
        if (!json::number_of(v, n)) return err(json::invalid_type(v, "f32"));
        // A number such as 1e39 is valid JSON but exceeds the largest float, about 3.4e38, so it
        // turns infinite here and the next line refuses it.
        float f = json::float_from_number<float>(n);
        if (!std::isfinite(f)) return err(refusal(n));
        return f;
    }
    // The text path reports through the reader, which keeps the fault. On a refusal `out` already
    // holds the infinity, so it may be used only when this returns true.
    static bool read(json::TextReader& r, float& out) {
        json::Number n;
        if (!r.read_number(n, "f32")) return false;
        out = json::float_from_number<float>(n);
        if (!std::isfinite(out)) return r.fail_here(refusal(n));
        return true;
    }
};

using json::Emit;
using json::field;
constexpr auto kDefault = json::Presence::Defaulted;

// An empty text is left out when writing, and a later read then fills in the member's default.
template <auto M>
json::Field<Config> text(std::string_view key) {
    return field<M>(key, kDefault, Emit::UnlessEmpty);
}

// For members whose zero, false or empty value must still appear in the output; `language` is the
// one text among them.
template <auto M>
json::Field<Config> always(std::string_view key) {
    return field<M>(key, kDefault, Emit::Always);
}

// For the optional raw JSON members, which are left out when they hold no value.
template <auto M>
json::Field<Config> value(std::string_view key) {
    return field<M>(key, kDefault, Emit::UnlessAbsent);
}

}  // namespace

std::string default_voice_id() {
    return "en-US-ChristopherNeural";
}

// The table is built on the first call and shared afterwards; the language makes that first build
// thread-safe. Its order is part of the format: it gives the position of each member in the array
// form, the index from config_field_index and the order of writing. Adding a member means
// extending the struct, this list and kConfigFieldCount together, and inserting one in the middle
// shifts the meaning of existing arrays.
const json::Record<Config>& Config::json_record() {
    static const json::Record<Config> record(
        "Config",
        {
            text<&Config::ai_name>("aiName"),
            text<&Config::ai_personality>("aiPersonality"),
            text<&Config::llm_provider>("llmProvider"),
            text<&Config::llm_model>("llmModel"),
            text<&Config::news_scanner_provider>("newsScannerProvider"),
            text<&Config::news_scanner_model>("newsScannerModel"),
            text<&Config::api_key>("apiKey"),
            always<&Config::voice_enabled>("voiceEnabled"),
            field<&Config::voice_speed, SpeedDecoder>("voiceSpeed", kDefault, Emit::Always),
            text<&Config::wake_word>("wakeWord"),
            text<&Config::realtime_voice_engine>("realtimeVoiceEngine"),
            text<&Config::realtime_voice_model>("realtimeVoiceModel"),
            text<&Config::realtime_voice_name>("realtimeVoiceName"),
            text<&Config::realtime_voice_style>("realtimeVoiceStyle"),
            always<&Config::realtime_voice_inactivity_minutes>("realtimeVoiceInactivityMinutes"),
            text<&Config::audio_input_device>("audioInputDevice"),
            text<&Config::audio_output_device>("audioOutputDevice"),
            always<&Config::audio_input_volume>("audioInputVolume"),
            always<&Config::audio_output_volume>("audioOutputVolume"),
            always<&Config::setup_completed>("setupCompleted"),
            text<&Config::voice_id>("voiceId"),
            text<&Config::profile_pic>("profilePic"),
            text<&Config::uploaded_avatar>("uploadedAvatar"),
            text<&Config::ai_avatar>("aiAvatar"),
            text<&Config::uploaded_ai_avatar>("uploadedAiAvatar"),
            text<&Config::cdp_api_key_name>("cdpApiKeyName"),
            text<&Config::cdp_api_key_private_key>("cdpApiKeyPrivateKey"),
            value<&Config::tool_permissions>("toolPermissions"),
            value<&Config::capability_permissions>("capabilityPermissions"),
            always<&Config::idle_timeout_minutes>("idleTimeoutMinutes"),
            text<&Config::filesystem_root_dir>("filesystemRootDir"),
            text<&Config::available_from>("availableFrom"),
            text<&Config::available_to>("availableTo"),
            text<&Config::account_email>("accountEmail"),
            always<&Config::language>("language"),
            value<&Config::model_tiers>("modelTiers"),
            text<&Config::structured_model>("structuredModel"),
            text<&Config::imagegen_provider>("imagegenProvider"),
            text<&Config::imagegen_pollinations_key>("imagegenPollinationsKey"),
            text<&Config::imagegen_openai_key>("imagegenOpenaiKey"),
            text<&Config::imagegen_openai_model>("imagegenOpenaiModel"),
            text<&Config::imagegen_google_key>("imagegenGoogleKey"),
            text<&Config::imagegen_nvidia_key>("imagegenNvidiaKey"),
            text<&Config::imagegen_xai_key>("imagegenXaiKey"),
            text<&Config::imagegen_hf_key>("imagegenHfKey"),
        });
    return record;
}

// Translates the table's own "not found" into kConfigFieldCount, one past the last index: "aiName"
// gives 0, "voiceSpeed" 8, "imagegenHfKey" 44 and an unknown key 45.
std::size_t config_field_index(std::string_view key) {
    std::size_t i = Config::json_record().index_of(key);
    return i == json::Record<Config>::npos ? kConfigFieldCount : i;
}

// Starts from the struct's defaults and overwrites what the object names. On a fault the partly
// filled record is dropped and only the reader's reason is returned.
Result<Config> read_config_object(json::TextReader& reader) {
    Config c;
    if (!Config::json_record().read_members(reader, c)) return err(reader.reason());
    return c;
}

Result<Config> config_from_json_text(std::string_view text) {
    return json::from_json_text<Config>(text);
}

Result<Config> config_from_json_value(const Json& value) {
    return json::decode<Config>(value);
}

// The decoder would also accept an object, so anything but an array is turned away first, with the
// record's own wording of what was expected.
Result<Config> config_from_json_array(const Json& array) {
    if (!array.is_array()) return err(json::invalid_type(array, Config::json_record().expecting()));
    return json::decode<Config>(array);
}

// The speed is not checked on the way out: a caller that sets voice_speed in code must keep it
// finite, or the text cannot be read back.
std::string write_config_json(const Config& config) {
    return json::to_json_text(config);
}

Json config_to_json_value(const Config& config) {
    return json::to_json_value(config);
}

}  // namespace qv::config
