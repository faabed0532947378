/*
 * Keeps the PIN's hash in config.json and checks entered PINs against it. A check reads the saved
 * state under the settings file lock, then asks the attempt counter whether it may go ahead, and
 * only then computes the hash. The counter lives in memory alone, so a new process starts without
 * a wait. Setting or clearing the PIN resets the shared counter, but only after the file was
 * updated.
 */
#include "settings/pin.hpp"

#include <nlohmann/json.hpp>

#include "settings/pin_hash.hpp"
#include "settings/store.hpp"

namespace qv::settings {
namespace {

// What config.json says about the PIN.
struct PinState {
    // `unreadable` is kept apart from `none` so that a damaged entry does not count as no PIN.
    enum class Kind { none, hash, unreadable } kind = Kind::none;
    std::string hash;
    std::string why;  // unreadable: the reason, for the page
};

// Errors: the reader's message for text that is not JSON, "Verify error: ..."
// for a file that cannot be read.
Result<PinState> read_pin_state() {
    StoredState stored = StoredState::missing;
    std::string cause;
    auto loaded = load_config_for_update(&stored, &cause);
    if (!loaded) {
        if (stored == StoredState::unreadable)
            return err("Verify error: the saved PIN could not be read");
        if (stored == StoredState::not_json) return err(cause);
        return std::move(loaded).take_error();
    }
    Json value = std::move(loaded).value();
    PinState s;
    if (!value.is_object()) return s;
    auto it = value.find("pinHash");
    if (it == value.end() || it->is_null()) return s;
    if (!it->is_string()) {
        s.kind = PinState::Kind::unreadable;
        s.why = "the saved PIN hash is not a text";
        return s;
    }
    s.hash = it->get<std::string>();
    // An empty hash leaves the kind at `none`; this is how a PIN cleared by clear_pin is
    // recognised.
    if (!s.hash.empty()) s.kind = PinState::Kind::hash;
    return s;
}

Result<void> put_pin_hash(Json& value, std::string hash) {
    // Only null is turned into an object. Any other non-object is refused, so its content is not
    // replaced.
    if (value.is_null()) value = Json::object();
    if (!value.is_object())
        return err(
            "Config safety: config.json does not hold a JSON object; the PIN was not changed");
    value["pinHash"] = std::move(hash);
    return {};
}

std::string wait_text(std::chrono::seconds left) {
    auto n = left.count();
    return "Too many wrong PINs. Try again in " + std::to_string(n) +
           (n == 1 ? " second." : " seconds.");
}

}  // namespace

std::chrono::seconds PinAttempts::wait_left(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now >= next_allowed_) return std::chrono::seconds(0);
    // Rounded up: with 0.2 s left this gives 1 s. Rounding down would give zero, which verify_pin
    // takes as permission to check.
    auto left = std::chrono::ceil<std::chrono::seconds>(next_allowed_ - now);
    return left;
}

void PinAttempts::record_failure(Clock::time_point now) {
    std::lock_guard lock(mu_);
    ++failures_;
    if (failures_ < kFreeAttempts) return;
    // 1 s after the third wrong PIN, doubling with each further one.
    unsigned doublings = std::min(failures_ - kFreeAttempts, 16u);
    // The third failure waits 1 s, the fourth 2 s and the eleventh 256 s; the twelfth would be 512
    // s and is cut to 300 s. The limit of 16 doublings keeps the shift in range however many
    // failures follow.
    auto wait = std::min(std::chrono::seconds(1LL << doublings), kMaxWait);
    next_allowed_ = now + wait;
}

void PinAttempts::reset() {
    std::lock_guard lock(mu_);
    failures_ = 0;
    next_allowed_ = {};
}

PinAttempts& pin_attempts() {
    static PinAttempts attempts;
    return attempts;
}

Result<void> set_pin(std::string_view pin) {
    // Hash first: a failing hash never touches the file.
    QV_TRY_ASSIGN(auto hash, bcrypt_hash(pin));
    QV_TRY(update_config_value([&](Json& value) { return put_pin_hash(value, std::move(hash)); }));
    pin_attempts().reset();
    return {};
}

bool has_pin() {
    auto path = config_path();
    if (!path) return false;
    SettingsFileLock lock(*path);
    auto state = read_pin_state();
    // A file we cannot read may hold a PIN: keep the page locked.
    if (!state) return true;
    return state->kind != PinState::Kind::none;
}

Result<void> clear_pin() {
    QV_TRY(update_config_value([](Json& value) { return put_pin_hash(value, ""); }));
    pin_attempts().reset();
    return {};
}

Result<bool> verify_pin(std::string_view pin, PinAttempts& attempts,
                        PinAttempts::Clock::time_point now) {
    QV_TRY_ASSIGN(auto path, config_path());
    PinState state;
    {
        // The lock covers only the read; the deliberately slow bcrypt check runs after its
        // release.
        SettingsFileLock lock(path);
        QV_TRY_ASSIGN(state, read_pin_state());
    }
    if (state.kind == PinState::Kind::none) return true;
    if (state.kind == PinState::Kind::unreadable) return err("Verify error: " + state.why);
    // During the wait even the right PIN is refused, and the refused try is not counted as a
    // failure.
    if (auto left = attempts.wait_left(now); left.count() > 0) return err(wait_text(left));
    // An error here, such as a malformed hash, returns before the counter is touched.
    QV_TRY_ASSIGN(bool match, bcrypt_verify(pin, state.hash));
    if (match)
        attempts.reset();
    else
        attempts.record_failure(now);
    return match;
}

}  // namespace qv::settings
