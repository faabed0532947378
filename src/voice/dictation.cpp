/*
 * Turns a short recorded clip into text on this computer and guards the result with two looks at
 * the business connection. The remote path decodes the Base64, compares the binding, makes sure
 * the model file exists, runs the recognition on the blocking pool, then compares the binding
 * again before it releases the text. The support path shares the same recognition but hides the
 * reason of a failure. Both go through one process-wide slot that holds the loaded model and its
 * mutex.
 */
#include "voice/dictation.hpp"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "util/text.hpp"
#include "voice/model_download.hpp"
#include "voice/recognizer.hpp"
#include "voice/transcript_filter.hpp"
#include "workspace_pilot/connection.hpp"
#include "util/base64.hpp"

namespace qv::voice {
namespace {

constexpr const char* kBadLength = "Record between 0.1 and 20 seconds of speech";
// Counted in UTF-8 bytes after filtering, not in characters.
constexpr std::size_t kMaxTranscriptBytes = 10000;

// The dictation model: empty until the first clip that passes the level
// check, then kept for the life of the process.
struct DictationContext {
    // Held from the loading of the model to the end of filtering, so the context is never used by
    // two clips at once.
    std::mutex mutex;
    std::optional<SpeechContext> context;
};
DictationContext& dictation_context() {
    static DictationContext slot;
    return slot;
}

// Guards only the hook. It is separate from the slot's mutex, so setting a hook does not wait for
// a recognition.
std::mutex hook_mutex;
std::function<void()> recognized_hook;

void run_recognized_hook() {
    std::function<void()> hook;
    {
        // Copied under the lock and called after it is released: a hook that sets another hook
        // would otherwise deadlock on this mutex.
        std::lock_guard lock(hook_mutex);
        hook = recognized_hook;
    }
    if (hook) hook();
}


// At 16000 samples of two bytes per second, 0.1 s is 3200 bytes and 20 s is 640000. An odd count
// would end in half a sample, so 3201 is refused.
bool valid_length(std::size_t n) { return n >= kDictationMinBytes && n <= kDictationMaxBytes && n % 2 == 0; }

}  // namespace

void set_dictation_recognized_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    recognized_hook = std::move(hook);
}

// The bytes 00 80 give 0x8000, which is -32768 and becomes -1.0; FF 7F gives just under 1.0. An
// odd last byte is dropped by the division.
std::vector<float> pcm16_to_f32(std::string_view pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Without the unsigned casts a byte of 0x80 or more could be sign-extended and overwrite
        // the high half of the sample.
        const auto lo = static_cast<unsigned char>(pcm[2 * i]);
        const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

Result<std::string> transcribe_dictation_pcm(std::string_view pcm, const std::string& model_path) {
    if (!valid_length(pcm.size())) return err(kBadLength);
    const std::vector<float> samples = pcm16_to_f32(pcm);
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    // Root mean square of the clip; 0.001 is about 33 steps of the 16-bit range. The length check
    // above guarantees at least 1600 samples, so the division is never by zero. A clip that is too
    // quiet ends here, before it takes the slot or loads a model.
    if (std::sqrt(sum / static_cast<float>(samples.size())) < 0.001f)
        return err("No clear speech was captured. Check the microphone and try again.");

    DictationContext& slot = dictation_context();
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return err("Dictation is still processing on this device");
    // A failed load leaves the slot empty, so the next clip tries again. Once loaded, the model
    // stays and later values of model_path have no effect.
    if (!slot.context) {
        if (!text::is_valid_utf8(model_path)) return err("Invalid speech model path");
        QV_TRY_ASSIGN(SpeechContext loaded, load_speech_context(model_path));
        slot.context = std::move(loaded);
    }
    QV_TRY_ASSIGN(std::string text, run_speech_recognizer(*slot.context, samples, 16000));
    run_recognized_hook();
    std::string filtered = filter_transcript(text);
    if (filtered.empty() || filtered.size() > kMaxTranscriptBytes)
        return err("No usable speech was recognized. Try again.");
    return filtered;
}

Result<std::string> run_dictation_job(std::string_view pcm, const std::string& model_path) {
    return transcribe_dictation_pcm(pcm, model_path);
}

Result<std::string> run_support_dictation_job(std::string_view pcm, const std::string& model_path) {
    auto r = transcribe_dictation_pcm(pcm, model_path);
    // Drops the detailed error, so a busy slot, a bad length and a failed model load read the same
    // to this caller.
    if (!r) return err("No usable speech was recognized");
    return r;
}

Result<std::string> transcribe_remote_dictation(const std::string& business_id,
                                                const std::string& expected_binding,
                                                const std::string& pcm_base64) {
    // 640000 bytes encode to 4 * 213334 = 853336 characters. Checking the text first avoids
    // decoding an oversized one; since that many characters can hold up to 640002 bytes, the
    // decoded length is checked as well.
    if (pcm_base64.size() > kDictationMaxBase64) return err("Dictation recording is too long");
    auto pcm = decode_base64_strict(pcm_base64);
    if (!pcm) return err("Invalid dictation audio");
    if (!valid_length(pcm->size())) return err(kBadLength);

    // Waits for the pool's answer, so the borrowed id stays valid, and turns an exception from the
    // task into an ordinary error.
    const auto inspect = [&business_id]() -> Result<json::Json> {
        try {
            return runtime::run_blocking([&business_id] {
                       return workspace_pilot::inspect_business_connection(business_id);
                   }).get();
        } catch (...) {
            return err("Cannot inspect business connection");
        }
    };

    auto before = inspect();
    if (!before) return err(before.error());
    // A reply without a binding becomes null, which the string test below refuses.
    const json::Json binding = before->is_object() && before->contains("bindingId")
                                   ? (*before)["bindingId"]
                                   : json::Json(nullptr);
    if (!binding.is_string() || binding.get_ref<const std::string&>() != expected_binding)
        return err("Business connection changed; record your message again");

    // Comes after the binding check, so a stale request does not start a model download.
    auto model = runtime::await_blocking("", [] { return ensure_speech_model(); });
    if (!model)
        return err("The on-device speech model could not be prepared. Check the connection and "
                   "available disk space.");

    Result<std::string> transcript = err("On-device dictation failed");
    try {
        // The clip is borrowed, not copied: get() keeps this frame alive until the job ends.
        transcript = runtime::run_blocking([&pcm, path = model->string()] {
                         return run_dictation_job(*pcm, path);
                     }).get();
    } catch (...) {
        return err("On-device dictation failed");
    }
    if (!transcript) return transcript;

    // Model download and recognition can take a while, and the connection may change meanwhile.
    // The text is handed out only if the binding is still the one seen at the start.
    auto after = inspect();
    if (!after) return err(after.error());
    const json::Json now = after->is_object() && after->contains("bindingId") ? (*after)["bindingId"]
                                                                              : json::Json(nullptr);
    if (now != binding) return err("Business connection changed; the transcript was discarded");
    return transcript;
}

}  // namespace qv::voice
