#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace qv::platform {

namespace {

Result<void> start_opener(const std::string& argument) {
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {argument};
    options.env = current_environment();
    auto child = spawn(options);
    if (!child) return std::move(child).take_error();
    // Not waited for: dropping the handle leaves it running and reaps it later.
    return {};
}

}  // namespace

Result<void> open_path(const std::filesystem::path& path) { return start_opener(path.string()); }

Result<void> open_address(const std::string& address) { return start_opener(address); }

}  // namespace qv::platform
