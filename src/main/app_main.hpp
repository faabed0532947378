#pragma once
// Program entry and start-up.
#include <functional>
#include <string>
#include <vector>

namespace qv::platform {
class Shell;
}
namespace qv::app {
class App;
}

namespace qv::startup {

struct RunOptions {
    // Runs on the main thread right after the setup hook succeeded (test
    // harnesses drive the page from here).
    std::function<void(app::App&)> after_setup;
};

// The program's main: the frontend check on request, else the whole start-up
// and the event loop. Returns the process exit code.
int app_main(const std::vector<std::string>& args);

// Start-up from assembling the application on (the managed states, the
// command handler, the window, run and setup handlers), then the event loop
// of `shell`. Returns when the loop ends.
int run_application(platform::Shell& shell, const RunOptions& options = {});

}  // namespace qv::startup
