#pragma once
// Microphone capture from the sound server: its input devices, the default
// one with its native rate and channel count, and capture streams that hand
// blocks of interleaved 32-bit float samples to a callback on the stream's
// own capture thread.
//
// A stream owns its capture thread and its hold on the device: destroying it
// stops the thread and releases the device. Never destroy a stream from
// inside its own callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::platform {

struct AudioInputDevice {
    std::string id;    // the server's name for it, unique
    std::string name;  // for people and log lines; may be empty
};

struct AudioInputConfig {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    // "channels: 1, sample rate: 16000 Hz, buffer size: default, sample format: f32"
    std::string description;
};

// Interleaved samples, `channels` per frame; the last frame may be short.
using AudioBlockHandler = std::function<void(std::span<const float> interleaved)>;
// Errors of a running stream; the stream itself stays as it is.
using AudioErrorHandler = std::function<void(const std::string& message)>;

class AudioCaptureStream {
  public:
    virtual ~AudioCaptureStream() = default;
    // Begins delivering blocks.
    virtual Result<void> start() = 0;
};

// One connection to the sound server, for looking at its devices and
// building streams (each stream keeps what it needs of the connection).
class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // Capture devices only: monitors of outputs are not microphones.
    virtual Result<std::vector<AudioInputDevice>> input_devices() = 0;
    // The server's default capture device; none when it has no microphone.
    virtual std::optional<AudioInputDevice> default_input_device() = 0;
    virtual Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) = 0;
    // A stream in `config`'s format delivering 32-bit floats, not yet started.
    virtual Result<std::unique_ptr<AudioCaptureStream>> build_input_stream(
        const AudioInputDevice& device, const AudioInputConfig& config, AudioBlockHandler on_block,
        AudioErrorHandler on_error) = 0;
};

// Connects to the user's sound server; a sentence naming the cause when none
// answers.
Result<std::unique_ptr<AudioHost>> open_audio_host();

}  // namespace qv::platform
