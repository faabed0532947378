#pragma once
// One running program per profile: a normal start takes the profile for its
// life; a start that finds it taken has the running program bring its window
// forward and ends.
#include <memory>
#include <optional>
#include <ostream>

namespace qv::platform {
class ProfileInstance;
class Shell;
}  // namespace qv::platform

namespace qv::startup {

struct InstanceDecision {
    // Held for the program's life when this start goes on.
    std::unique_ptr<platform::ProfileInstance> instance;
    // Set when this start ends here, with its exit code.
    std::optional<int> exit_code;
};

// Runs after the data directory exists and before anything else is written
// there. A start that cannot check the lock (no profile folder, a lock file
// that is not ours) goes on unguarded and says so on `err`.
InstanceDecision take_profile_or_hand_over(std::ostream& err);

// While it lives, later starts bring `shell`'s main window forward. Made
// after the shell and gone before it; a null instance does nothing.
class PresentOnRequest {
  public:
    PresentOnRequest(platform::ProfileInstance* instance, platform::Shell& shell);
    ~PresentOnRequest();
    PresentOnRequest(const PresentOnRequest&) = delete;
    PresentOnRequest& operator=(const PresentOnRequest&) = delete;

  private:
    platform::ProfileInstance* instance_;
};

}  // namespace qv::startup
