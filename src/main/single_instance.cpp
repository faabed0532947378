/*
 * Decides whether this start keeps the profile or hands over to the program that holds it, and
 * lets the holder answer such requests. The decision has three outcomes: an instance to hold, an
 * exit code to end with, or neither, in which case the start goes on without holding the profile.
 */
#include "main/single_instance.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/lifecycle_log.hpp"
#include "platform/app_shell.hpp"
#include "platform/env.hpp"
#include "platform/profile_instance.hpp"
#include "platform/user_dirs.hpp"

namespace qv::startup {
namespace {

// Long enough for a program that has only just taken the profile to listen.
constexpr std::chrono::seconds kHandOverWait{10};

// The desktop's id of this launch: X11 start-up notification, else the
// Wayland activation token.
std::string launch_startup_id() {
    // The first variable that is set and not empty wins; an empty one counts as unset.
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (auto id = platform::get_env(name); id && !id->empty()) return *id;
    return {};
}

}  // namespace

InstanceDecision take_profile_or_hand_over(std::ostream& err) {
    InstanceDecision out;
    auto data = platform::data_dir();
    if (!data) return out;
    auto claim = platform::claim_profile(*data);
    if (claim.instance) {
        out.instance = std::move(claim.instance);
        return out;
    }
    // The check itself failed, which does not prove that another program runs, so no exit code is
    // set.
    if (!claim.held_elsewhere) {
        err << "[instance] Could not check for a running Quorvel: " << claim.error << '\n'
            << std::flush;
        return out;
    }
    auto running = platform::present_running_program(*data, launch_startup_id(), kHandOverWait);
    if (!running) {
        err << "[instance] Quorvel is already running for this profile but did not answer: "
            << running.error() << '\n'
            << std::flush;
        // The profile is taken but its holder gave no answer, so this start ends as a failure
        // instead of running beside it.
        out.exit_code = 101;
        return out;
    }
    lifecycle::append_lifecycle_event("app-handed-over", {{"runningPid", *running}});
    out.exit_code = 0;
    return out;
}

PresentOnRequest::PresentOnRequest(platform::ProfileInstance* instance, platform::Shell& shell)
    : instance_(instance) {
    if (!instance_) return;
    // The callback keeps a reference to the shell, which must therefore outlive this object. The
    // start-up id is copied into the posted task, because the request is only borrowed for the
    // call.
    instance_->on_present([&shell](const platform::PresentRequest& request) {
        spdlog::info("[instance] A later start (pid {}) handed over; bringing the window forward",
                     request.pid);
        shell.post_main(
            [&shell, id = request.startup_id] { (void)shell.present_window("main", id); });
    });
}

PresentOnRequest::~PresentOnRequest() {
    // Clears the callback, so a later request does not reach a shell that may be gone.
    if (instance_) instance_->on_present(nullptr);
}

}  // namespace qv::startup
