#pragma once
// The bridge server: the backend bundle's long-running `bridge-server` child
// that companion apps talk to, kept in one process-wide slot. Start, stop and
// status are safe from any thread; a start never leaves a second bridge.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::bridge {

inline constexpr std::uint16_t kDefaultBridgePort = 7842;
// The running bridge's own account of itself, in the data folder.
inline constexpr const char* kBridgeStateFile = "bridge-state.json";

// DRAVIK_BRIDGE_PORT when it is a decimal port other than 0 (a leading plus
// allowed), else 7842. Pure, for tests; the process reads it once.
std::uint16_t bridge_port_from(const std::optional<std::string>& env_value);
// The port of the latest successful start, at first the one from the
// environment.
std::uint16_t current_bridge_port();

// Starts the bridge on `port` (none: the current port) and answers its status.
// A running bridge is left alone and its status answered.
Result<nlohmann::json> start_bridge_process(std::optional<std::uint16_t> port);
// Kills the bridge and waits for it; nothing when none runs.
void stop_bridge_process();
// {running, ...} from the backend's `bridge-status`, else
// {running, port, connectedClients: 0}.
nlohmann::json bridge_process_status();

// The bridge's process id while the slot holds one.
std::optional<std::uint32_t> bridge_pid();

}  // namespace qv::bridge
