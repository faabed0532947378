#pragma once
// Who answers on a local TCP port.
#include <cstdint>

namespace qv::platform {

// Whether the process itself holds a socket listening on TCP `port` of the
// loopback or the wildcard address: how a caller knows the server answering
// on a port is the child it started, not a stranger that took the port.
bool process_listens_on(std::uint32_t pid, std::uint16_t port);

}  // namespace qv::platform
