#include "app/resources.hpp"

#include <mutex>

namespace qv::app {
namespace {
std::once_flag g_resource_once;
std::optional<std::filesystem::path> g_resource_dir;
}  // namespace

void publish_resource_dir(const std::optional<std::string>& dir) {
    if (!dir) return;
    std::call_once(g_resource_once, [&] { g_resource_dir = std::filesystem::path(*dir); });
}

std::optional<std::filesystem::path> resource_dir() {
    // Written once on the main thread before any reader thread exists.
    return g_resource_dir;
}

}  // namespace qv::app
