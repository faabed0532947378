#include "voice/audio_playback.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "settings/store.hpp"
#include "util/json_utf8.hpp"
#include "voice/console.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPlayer = "mpg123";
// mpg123's output scale for full volume.
constexpr long kFullScale = 32768;
// How often a playing thread looks for a stop, and how long a stop waits
// for the players to be gone.
constexpr auto kStopPoll = std::chrono::milliseconds(20);
constexpr auto kStopWait = std::chrono::milliseconds(900);

struct Player {
    std::atomic<bool> stop{false};
};

struct Players {
    // Held by a stop until the page has been told, so a stopped speaker's
    // own "speaking-ended" always comes after the stop's.
    std::mutex stopping;
    std::mutex mu;
    std::condition_variable gone;
    std::vector<std::shared_ptr<Player>> playing;
};
Players& players() {
    static Players p;
    return p;
}

void forget(const std::shared_ptr<Player>& p) {
    auto& all = players();
    {
        std::lock_guard lock(all.mu);
        all.playing.erase(std::remove(all.playing.begin(), all.playing.end(), p), all.playing.end());
    }
    all.gone.notify_all();
}

}  // namespace

int configured_output_volume() {
    auto config = settings::load_config_value();
    if (!config || !config->is_object()) return 100;
    auto it = config->find("audioOutputVolume");
    if (it == config->end()) return 100;
    // Integers only: a number with a fraction or an exponent reads as a float.
    if (it->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<int>(std::min<std::int64_t>(it->get<std::int64_t>(), 100));
    return 100;
}

std::vector<std::string> player_args(const fs::path& audio, std::optional<int> volume) {
    std::vector<std::string> args = {"-q", "-o", "pulse,alsa"};
    if (volume) {
        args.push_back("-f");
        args.push_back(std::to_string(kFullScale * std::clamp(*volume, 0, 100) / 100));
    }
    // The path is never read as an option.
    args.push_back("--");
    args.push_back(json::to_valid_utf8(audio.string()));
    return args;
}

void play_audio_file(const fs::path& audio) { play_audio(audio, configured_output_volume()); }

void play_audio(const fs::path& audio, std::optional<int> volume) {
    platform::SpawnOptions o;
    o.program = kPlayer;
    o.args = player_args(audio, volume);
    o.env = platform::current_environment();
    o.std_err = platform::Stdio::pipe();

    auto entry = std::make_shared<Player>();
    auto child = [&]() -> Result<platform::Child> {
        // Registered before the start, so a stop that comes in between is seen.
        std::lock_guard lock(players().mu);
        players().playing.push_back(entry);
        return platform::spawn(o);
    }();
    if (!child) {
        forget(entry);
        console_line("❌ Failed to play audio: " + child.error());
        return;
    }
    child->set_kill_on_drop(true);
    platform::PipeReader err = child->take_std_err();
    std::string err_text;
    std::optional<platform::ExitStatus> status;
    for (;;) {
        if (entry->stop.load()) {
            (void)child->kill();
            auto st = child->wait();
            if (st) status = *st;
            break;
        }
        // Drain the error output as it comes so the player never blocks on it.
        if (err.is_open()) {
            auto piece = err.read_all(platform::deadline_after(kStopPoll));
            if (piece) {
                err_text += piece->data;
                if (piece->eof) err.close();
            } else {
                err.close();
            }
        }
        auto st = err.is_open() ? child->try_wait() : child->wait_for(kStopPoll);
        if (!st) break;
        if (*st) {
            status = **st;
            break;
        }
    }
    forget(entry);
    if (entry->stop.load()) {
        std::lock_guard wait_for_stop(players().stopping);
    }
    if (!status) {
        console_line("⚠️ Playback error: the player's state could not be read");
    } else if (status->success()) {
        console_line("✅ Finished speaking");
    } else {
        console_line("⚠️ Playback error: " + json::to_valid_utf8(err_text));
    }
}

void stop_speech_playback(const EmitFn& emit) {
    auto& all = players();
    std::lock_guard stopping(all.stopping);
    {
        std::unique_lock lock(all.mu);
        for (auto& p : all.playing) p->stop.store(true);
        all.gone.wait_for(lock, kStopWait, [&] { return all.playing.empty(); });
    }
    IS_SPEAKING.store(false);
    if (emit) {
        emit("speaking-ended", nlohmann::json("stopped"));
        emit("voice-state", nlohmann::json("listening"));
    }
    console_line("🔇 Speech stopped by mute toggle");
}

std::size_t playing_count() {
    std::lock_guard lock(players().mu);
    return players().playing.size();
}

}  // namespace qv::voice
