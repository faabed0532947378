/*
 * Resolves the host, then runs one connect attempt on an io_context of its own within the calling
 * thread.
 */
#include "probes/ping.hpp"

#include <asio.hpp>

namespace qv::probes {

using asio::ip::tcp;

Result<std::string> ping_node(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return err("DNS resolution failed: " + ec.message());
    if (results.empty()) return std::string("offline");

    // Only the first address, in the resolver's order.
    tcp::socket socket(io);
    bool done = false;
    asio::error_code connect_ec = asio::error::timed_out;
    socket.async_connect(results.begin()->endpoint(), [&](const asio::error_code& e) {
        connect_ec = e;
        done = true;
    });
    io.run_for(kPingTimeout);
    if (!done) {
        // The handler refers to locals of this function, so it must run before they go. It then
        // sets done as well, and the error it stores keeps the answer at offline.
        socket.close(ec);  // the pending attempt ends as aborted
        io.restart();
        io.run();
    }
    const bool online = done && !connect_ec;
    socket.close(ec);
    return std::string(online ? "online" : "offline");
}

}  // namespace qv::probes
