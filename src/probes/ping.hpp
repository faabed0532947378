#pragma once
// Whether a TCP endpoint accepts a connection: the first address the system
// resolver gives for host and port is tried once, for at most 3 seconds.
// Nothing is sent; the connection is closed at once.
#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace qv::probes {

inline constexpr std::chrono::seconds kPingTimeout{3};

// "online" or "offline"; "DNS resolution failed: " and the cause when the
// host cannot be resolved.
Result<std::string> ping_node(const std::string& host, std::uint16_t port);

}  // namespace qv::probes
