#pragma once
// The settings record `Config`: the typed form of the user's settings in
// config.json, 45 camelCase members with per-member defaults.
//
// - Reading: from JSON text (`config_from_json_text`, object or array form,
//   messages with line and column) and from parsed values
//   (`config_from_json_value`, `config_from_json_array`, messages without).
//   A missing member takes its default, an unknown key is skipped whatever it
//   holds, a key given twice in text fails, the first faulty member fails the
//   whole read. `voiceSpeed` must fit a 32-bit float: a number beyond its
//   range is refused, so every record written can be read back.
// - Writing: `write_config_json`, compact, in declaration order, text members
//   other than `language` only when not empty, the three JSON values only
//   when present; `config_to_json_value` leaves out the same members.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::json {
class TextReader;
template <class R>
class Record;
}  // namespace qv::json

namespace qv::config {

using json::Json;

inline constexpr std::size_t kConfigFieldCount = 45;

// "en-US-ChristopherNeural", the voice of a record that names none.
std::string default_voice_id();

struct Config {
    std::string ai_name;
    std::string ai_personality;
    std::string llm_provider;
    std::string llm_model;
    std::string news_scanner_provider;
    std::string news_scanner_model;
    std::string api_key;
    bool voice_enabled = false;
    float voice_speed = 1.0f;
    std::string wake_word;
    std::string realtime_voice_engine;
    std::string realtime_voice_model;
    std::string realtime_voice_name;
    std::string realtime_voice_style;
    std::uint32_t realtime_voice_inactivity_minutes = 0;
    std::string audio_input_device;
    std::string audio_output_device;
    std::uint8_t audio_input_volume = 100;
    std::uint8_t audio_output_volume = 100;
    bool setup_completed = false;
    std::string voice_id = default_voice_id();
    std::string profile_pic;
    std::string uploaded_avatar;
    std::string ai_avatar;
    std::string uploaded_ai_avatar;
    std::string cdp_api_key_name;
    std::string cdp_api_key_private_key;
    json::OptValue tool_permissions;
    json::OptValue capability_permissions;
    std::uint32_t idle_timeout_minutes = 0;
    std::string filesystem_root_dir;
    std::string available_from;
    std::string available_to;
    std::string account_email;
    std::string language;
    json::OptValue model_tiers;
    std::string structured_model;
    std::string imagegen_provider;
    std::string imagegen_pollinations_key;
    std::string imagegen_openai_key;
    std::string imagegen_openai_model;
    std::string imagegen_google_key;
    std::string imagegen_nvidia_key;
    std::string imagegen_xai_key;
    std::string imagegen_hf_key;

    friend bool operator==(const Config&, const Config&) = default;

    static const json::Record<Config>& json_record();
};

// The member index 0 to 44 of the key, exact and case-sensitive; 45 for any
// other key.
std::size_t config_field_index(std::string_view key);

// The members of an object whose opening brace `reader` has consumed; stops
// at the closing brace without consuming it. On failure the reader holds the
// fault (its position is given by the caller that closes the object).
Result<Config> read_config_object(json::TextReader& reader);

// A whole text: the object or the array form, white space around it.
Result<Config> config_from_json_text(std::string_view text);
// A parsed value: an object by key, an array by position, anything else
// "invalid type: ..., expected struct Config".
Result<Config> config_from_json_value(const Json& value);
// A parsed array of at most 45 elements.
Result<Config> config_from_json_array(const Json& array);

std::string write_config_json(const Config& config);
Json config_to_json_value(const Config& config);

}  // namespace qv::config
