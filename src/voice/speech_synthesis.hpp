#pragma once
// Speech synthesis: one text into an MP3 file. Ordinary voices run the
// `edge_tts` module under the Python found once per process (the private
// Python first); where no Python has it, espeak-ng speaks them offline and
// sox encodes its WAV as MP3. "eleven:" and "azure:" voices go to our own
// running bridge's /api/tts-preview, with an ordinary voice in the fallback
// voice when that fails.
//
// Nothing is installed at run time: which synthesiser speaks is said once
// per process on the console (kSynthesiserLine, or kEdgeTtsMissingText when
// there is none). Every child gets an argument vector, never a shell, and
// runs under a time limit.
//
// Speech files live in the private folder speech_dir(), created exclusively
// with names unique by time (and process id and counter where the name allows).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::voice {

inline constexpr std::string_view kDefaultVoice = "en-US-ChristopherNeural";
inline constexpr std::string_view kOrdinaryRate = "+15%";
inline constexpr std::string_view kFallbackRate = "+5%";
inline constexpr std::string_view kEdgeTtsMissingText =
    "The speech module edge_tts is missing from the private Python (bundled-python) and from "
    "python3 and python on PATH, and the offline voice needs espeak-ng and sox on PATH; speech "
    "will not work until edge_tts or those two are installed.";
// The start of the one console line that names the synthesiser.
inline constexpr std::string_view kSynthesiserLine = "🔊 Speech synthesiser: ";

// A Python probe ("-c import edge_tts") may take this long; a synthesis run
// this long.
inline constexpr std::chrono::seconds kProbeLimit{15};
inline constexpr std::chrono::seconds kSynthesisLimit{120};
// The whole premium request.
inline constexpr std::chrono::seconds kPremiumLimit{30};

enum class VoiceKind { ordinary, elevenlabs, azure };
struct VoiceChoice {
    VoiceKind kind = VoiceKind::ordinary;
    std::string name;  // the voice name (the id itself for ordinary voices)
};
// Exact, case-sensitive prefixes; every leading copy of the prefix goes.
VoiceChoice classify_voice(std::string_view voice_id);

// The private interpreter (see backend::bundled_python_path), or none.
std::optional<std::string> find_private_python();
// The one-time search behind speech_python_command.
std::string check_edge_tts();
// Computed once per process; callers during the first computation wait.
const std::string& speech_python_command();
// Whether `python -c "import edge_tts"` exits with 0 within kProbeLimit.
bool python_has_edge_tts(const std::string& python);

// What speaks ordinary voices, chosen once per process with
// speech_python_command: edge_tts whenever a Python imports it.
enum class Synthesiser { edge_tts, espeak_ng, none };
Synthesiser ordinary_synthesiser();

// espeak-ng's voice for an ordinary voice id: its locale, lower case
// ("en-US-AriaNeural" is "en-us"); empty when the id names none.
std::string espeak_voice(std::string_view voice_id);
// espeak-ng's words per minute for an edge_tts rate ("+15%"), 175 at "+0%".
int espeak_speed(std::string_view rate);

// One child run to its end or its time limit, its output captured.
struct PythonRun {
    bool started = false;
    std::string start_error;                    // when it could not start
    std::optional<int> exit_code;               // none: killed at the time limit
    std::string error_output;                   // UTF-8, invalid bytes replaced
    bool succeeded() const { return exit_code && *exit_code == 0; }
};
PythonRun run_python(const std::string& python, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit);
// The same for any program.
inline PythonRun run_child(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
    return run_python(program, args, limit);
}

// The edge_tts command line after the program.
std::vector<std::string> edge_tts_args(std::string_view voice, std::string_view rate,
                                       std::string_view text, const std::filesystem::path& audio);

// Writes the audio; true when the file holds audio afterwards.
bool synthesize_speech(const std::string& text, const std::string& voice_id,
                       const std::filesystem::path& audio);

// The private folder of speech files, created and checked on every call.
Result<std::filesystem::path> speech_dir();
// Creates `name` in speech_dir() exclusively (empty, mode 0600) and answers its path.
Result<std::filesystem::path> reserve_speech_file(const std::string& name);
// A file that exists and holds at least one byte: an empty one was reserved
// but never written.
bool holds_audio(const std::filesystem::path& audio);
// The file's size, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& p);

}  // namespace qv::voice
