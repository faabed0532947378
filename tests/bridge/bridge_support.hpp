/*
 * Finds a port for a test server, tells a live process from a dead one through /proc, and polls
 * for conditions that other processes bring about.
 */
#pragma once
// Helpers the bridge and tunnel suites share.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/support/test_env.hpp"

namespace qv::bridge_testing {

inline std::uint16_t free_port() {
    // Port 0 lets the system choose. The acceptor closes on return, so the port is free again but
    // not reserved for the caller.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io,
                              asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Running and not yet a zombie.
inline bool pid_alive(std::uint32_t pid) {
    const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
    // The state letter follows the program name, which stands in parentheses.
    return std::filesystem::exists(stat) &&
           testing::read_file(stat).find(") Z") == std::string::npos;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try, for a condition that came true during the final sleep.
    return f();
}

}  // namespace qv::bridge_testing
