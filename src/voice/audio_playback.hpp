#pragma once
// Audio playback through a player child of ours: Debian's mpg123 with its
// output scale as the volume, sent to PulseAudio (ALSA when there is none).
// Every player this program starts is kept by handle while it plays, so a
// stop ends exactly those children and no other process of the user.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::voice {

// Sends an event to the page; failures are the emitter's to ignore.
using EmitFn = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// `audioOutputVolume` of config.json: a non-negative integer capped at 100,
// anything else 100. Read afresh on every call.
int configured_output_volume();

// The player's command line after the program; no volume: the player's own.
std::vector<std::string> player_args(const std::filesystem::path& audio, std::optional<int> volume);

// Plays at the configured volume and returns when playback has ended,
// failed or been stopped.
void play_audio_file(const std::filesystem::path& audio);
// The same at a chosen volume, or the player's own when none.
void play_audio(const std::filesystem::path& audio, std::optional<int> volume);

// Ends every player child this program started, clears IS_SPEAKING and tells
// the page ("speaking-ended" "stopped", "voice-state" "listening").
void stop_speech_playback(const EmitFn& emit);

// Players running now (for tests and diagnostics).
std::size_t playing_count();

}  // namespace qv::voice
