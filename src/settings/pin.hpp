#pragma once
// The PIN that locks the page: only its bcrypt hash is kept, as `pinHash` in
// config.json ("" once cleared).
//
// A PIN whose saved hash cannot be read counts as set and never unlocks, and
// wrong PINs in a row make the next check wait longer and longer.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::settings {

// Wrong PINs in a row, and how long the next check has to wait.
class PinAttempts {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kFreeAttempts = 3;
    static constexpr std::chrono::seconds kMaxWait{300};

    // Zero when a PIN may be checked at `now`, else the time left.
    std::chrono::seconds wait_left(Clock::time_point now);
    void record_failure(Clock::time_point now);
    void reset();

  private:
    std::mutex mu_;
    unsigned failures_ = 0;
    Clock::time_point next_allowed_{};
};

PinAttempts& pin_attempts();

Result<void> set_pin(std::string_view pin);
bool has_pin();
Result<void> clear_pin();
Result<bool> verify_pin(std::string_view pin, PinAttempts& attempts = pin_attempts(),
                        PinAttempts::Clock::time_point now = PinAttempts::Clock::now());

}  // namespace qv::settings
