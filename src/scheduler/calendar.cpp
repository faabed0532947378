#include "scheduler/calendar.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/durable_file.hpp"
#include "platform/user_dirs.hpp"

namespace qv::scheduler {
namespace fs = std::filesystem;

Result<void> write_calendar_file(const fs::path& data_dir, const nlohmann::json& entries) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return err("Failed to create calendar data directory: " + ec.message());
    std::string text;
    try {
        text = entries.dump(2);
    } catch (const std::exception& e) {
        return err(std::string("Failed to serialize calendar entries: ") + e.what());
    }
    // Two writers at once each get their own temporary name.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path target = data_dir / "calendar-entries.json";
    const fs::path temp = data_dir / ("calendar-entries.json." + std::to_string(stamp) + "." +
                                      std::to_string(counter.fetch_add(1)) + ".tmp");
    if (auto w = platform::write_new_file_synced(temp, text); !w)
        return err("Failed to save calendar entries: " + w.error());
    if (auto r = platform::rename_synced(temp, target); !r) {
        fs::remove(temp, ec);
        return err("Failed to save calendar entries: " + r.error());
    }
    return {};
}

Result<void> sync_calendar_entries(const nlohmann::json& entries) {
    auto dir = platform::data_dir();
    if (!dir) return err("Could not resolve the user home directory");
    return write_calendar_file(*dir, entries);
}

}  // namespace qv::scheduler
