// invoke_api hands any operation to the backend and answers its raw reply;
// ping_node tells a listening loopback port from a closed one.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "probes/ping.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::probes {
// Declared by hand so that the fixture below can pass it on; the definition must be linked in.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;
using asio::ip::tcp;

// Hands the probes' registration function to the shared fixture, whose call(), reply_with() and
// requests() the tests use.
class ProbesTest : public testing::FakeReplyTest {
  protected:
    ProbesTest() : FakeReplyTest(probes::register_commands) {}
};

TEST_F(ProbesTest, InvokeApiAnswersTheReplyTextUnread) {
    // The trailing newline is part of the check: parsing and writing the reply again would lose
    // it.
    reply_with("{\"success\":true,\"data\":[1]}\n");
    Answer a = call("invoke_api", {{"args", {"tasks-export", "x"}}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, "{\"success\":true,\"data\":[1]}\n") << "a JSON text, not a parsed value";
    EXPECT_EQ(requests().back().args, Json({"tasks-export", "x"}));
    reply_with("anything at all");
    EXPECT_EQ(call("invoke_api", {{"args", {"tasks-export"}}}).value, "anything at all");

    // This operation takes the lane, and its reply comes back with sorted keys, "data" before
    // "success", unlike the one above.
    reply_with(R"({"success":true,"data":[]})");
    EXPECT_EQ(call("invoke_api", {{"args", {"audit-read", "5"}}}).value,
              R"({"data":[],"success":true})");
    EXPECT_EQ(requests().back().mode, "lane") << "the runner picks the lane by operation";

    // Text that begins like a file reference has to arrive as that same text, not as the contents
    // of the file it names.
    const std::string reference = "@qvmsg:/etc/passwd";
    call("invoke_api", {{"args", {"op", reference}}});
    EXPECT_EQ(requests().back().resolved[1]["text"], reference)
        << "a page text never reaches the backend as a file reference";

    // Missing args, a bare string and a list holding a number are all refused: args must be a list
    // of strings.
    for (const Json& bad : {Json::object(), Json{{"args", "op"}}, Json{{"args", {"op", 1}}}}) {
        EXPECT_FALSE(call("invoke_api", bad).ok) << bad;
    }
}

TEST_F(ProbesTest, PingTellsOpenFromClosedPorts) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor stays open to the end of the test, so
    // the port keeps listening.
    tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto open_port = open.local_endpoint().port();
    std::uint16_t closed_port = 0;
    {
        // Binding and closing at once yields a port number that was free a moment ago and has no
        // listener.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = probe.local_endpoint().port();
    }
    EXPECT_EQ(call("ping_node", {{"host", "127.0.0.1"}, {"port", open_port}}).value, "online");
    EXPECT_EQ(call("ping_node", {{"host", "127.0.0.1"}, {"port", closed_port}}).value, "offline");

    // The .invalid domain is reserved and does not resolve, so the call fails with an error and
    // not with "offline".
    Answer unknown = call("ping_node", {{"host", "no-such-host.invalid"}, {"port", 80}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value.get<std::string>().rfind("DNS resolution failed: ", 0), 0u)
        << unknown.value;

    // Just below and just above the 16-bit range, a fraction, and digits given as text. The error
    // has to mention the port.
    for (const Json& port : {Json(-1), Json(65536), Json(1.5), Json("80")}) {
        Answer a = call("ping_node", {{"host", "127.0.0.1"}, {"port", port}});
        EXPECT_FALSE(a.ok) << port;
        EXPECT_NE(a.value.get<std::string>().find("port"), std::string::npos) << a.value;
    }
    EXPECT_FALSE(call("ping_node", {{"port", 80}}).ok);
}

}  // namespace
}  // namespace qv
