#include "scheduler/calendar.hpp"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/durable_file.hpp"
#include "platform/user_dirs.hpp"
#include "settings/store.hpp"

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
    // The shared state-file writer names its temporary by process, so one
    // left by a killed run is removed at the next start.
    if (auto w = settings::write_file_atomically(data_dir / "calendar-entries.json", text); !w)
        return err("Failed to save calendar entries: " + w.error());
    return {};
}

Result<void> sync_calendar_entries(const nlohmann::json& entries) {
    auto dir = platform::data_dir();
    if (!dir) return err("Could not resolve the user home directory");
    return write_calendar_file(*dir, entries);
}

}  // namespace qv::scheduler
