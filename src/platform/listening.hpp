#pragma once
// Who answers on a local TCP port.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::platform {

// Whether the process itself holds a socket listening on TCP `port` of the
// loopback or the wildcard address: how a caller knows the server answering
// on a port is the child it started, not a stranger that took the port.
bool process_listens_on(std::uint32_t pid, std::uint16_t port);

struct ListeningProcess {
    std::uint32_t pid = 0;
    std::uint32_t user_id = 0;  // the owner of the process
    // argv, argv[0] first; empty when the system does not tell.
    std::vector<std::string> command_line;
};

// Every process that holds a socket listening on TCP `port` of the loopback
// or the wildcard address, so a caller can tell who would get what it sends
// there before it sends a secret. Processes that cannot be inspected are
// left out.
std::vector<ListeningProcess> processes_listening_on(std::uint16_t port);

}  // namespace qv::platform
