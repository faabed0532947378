#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace qv::platform {

Result<void> open_path(const std::filesystem::path& path) {
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {path.string()};
    options.env = current_environment();
    auto child = spawn(options);
    if (!child) return std::move(child).take_error();
    // Not waited for: dropping the handle leaves it running and reaps it later.
    return {};
}

}  // namespace qv::platform
