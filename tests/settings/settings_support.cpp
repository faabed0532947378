#include "settings/settings_support.hpp"

#include <sstream>

namespace qv::testing {

RunResult invoke_in_session(const TempHome& home, const std::vector<std::string>& calls) {
    std::vector<std::string> command = {QV_INVOKE};
    command.insert(command.end(), calls.begin(), calls.end());
    return run_in_session(home, command);
}

std::vector<nlohmann::json> replies(const RunResult& r) {
    std::vector<nlohmann::json> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::filesystem::path config_file(const TempHome& home) {
    return home.data_dir() / "config.json";
}

}  // namespace qv::testing

// libsecret loses a few bytes each time it loads an item from the service;
// the loss is inside the library, not in our code. Full stacks (glib has no
// frame pointers) let the suppression see the library's frames.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:secret_item_new_for_dbus_path\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
