#pragma once
// One running program per profile. The program holds a lock on a file in its
// data directory for as long as it lives (the lock goes with the process,
// however it ends, and no child inherits it). A later start on the same
// profile finds the lock held, asks the running program over a local socket
// of the user's private runtime folder to bring its window forward, and ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::platform {

// What a later start asks for: its process id, and the desktop's start-up id
// of that start (empty when it had none), which lets the window manager take
// the raise as the user's own doing.
struct PresentRequest {
    std::uint32_t pid = 0;
    std::string startup_id;
};
using PresentHandler = std::function<void(const PresentRequest&)>;

class ProfileInstance {
  public:
    virtual ~ProfileInstance() = default;
    // Called on a thread of the instance's own for every later start; with
    // none set, requests are answered and dropped. Replacing the handler
    // waits for a call of the old one under way.
    virtual void on_present(PresentHandler handler) = 0;
};

struct InstanceClaim {
    // Set when this process is now the profile's program.
    std::unique_ptr<ProfileInstance> instance;
    // Set when another process holds the profile.
    bool held_elsewhere = false;
    // Why the lock could not be taken or checked, when neither of the above.
    std::string error;
};

// Takes the profile whose data directory is `data_dir` (which must exist).
InstanceClaim claim_profile(const std::filesystem::path& data_dir);

// Asks the program that holds `data_dir` to bring its window forward,
// waiting up to `wait` for it to answer. Answers its process id.
Result<std::uint32_t> present_running_program(const std::filesystem::path& data_dir,
                                              std::string_view startup_id,
                                              std::chrono::milliseconds wait);

}  // namespace qv::platform
