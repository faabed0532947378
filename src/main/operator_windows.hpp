#pragma once
// The three computer-control windows (indicator bar, cursor, screen glow)
// and the status thread that shows the indicator while the backend's
// operator works on the desktop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_shell.hpp"
#include "util/result.hpp"

namespace qv::app {
class App;
}

namespace qv::operator_windows {

inline constexpr const char* kIndicator = "windows-operator-indicator";
inline constexpr const char* kCursor = "windows-operator-cursor";
inline constexpr const char* kScreenGlow = "windows-operator-screen-glow";

struct SelectedWindow {
    std::string title;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct OperatorJob {
    std::string state;
    std::optional<SelectedWindow> selected_window;
};
struct OperatorStatus {
    bool running = false;
    std::optional<OperatorJob> job;
    bool stopped = false;
};

// The three window settings, in the order they are built.
std::vector<platform::WindowSpec> operator_window_specs();

// Main thread: builds the windows hidden and starts the status thread.
Result<void> create_operator_windows(app::App& app);

// One status body; none when it is not a valid status.
std::optional<OperatorStatus> parse_operator_status(std::string_view body);
bool is_active(const OperatorStatus& status);

// Where the indicator goes: centred across the monitor that holds the
// selected window's centre (else the first), 18 pixels below its top.
std::optional<std::pair<std::int32_t, std::int32_t>> indicator_position(
    const std::vector<platform::MonitorRect>& monitors, const std::optional<SelectedWindow>& selected,
    std::int32_t outer_width);

// The script that hands the indicator's page its data.
std::string indicator_script(const std::optional<SelectedWindow>& selected, std::uint16_t port,
                             const std::string& token);

}  // namespace qv::operator_windows
