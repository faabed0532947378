// The credential server against a raw socket client, and its query reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "settings/credential_server.hpp"
#include "settings/skill_credentials.hpp"
#include "settings/settings_support.hpp"

namespace qv::settings {
namespace {

// Gives the caller a connected socket that the caller must close, or -1. When socket() itself
// fails, fd is -1, so connect fails on it too and the same branch returns -1. The descriptor
// exhaustion test counts on that to end its loop.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Ten seconds and zero microseconds. A recv that waits longer returns -1, so a server that
    // never answers makes a test fail instead of hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends `request` and reads the answer until the server closes.
std::string exchange(const std::string& request) {
    auto info = credential_server_info();
    EXPECT_TRUE(info);
    int fd = connect_to(info->port);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The next line
    // does the early return, and its marker text cannot equal any expected answer.
    EXPECT_GE(fd, 0);
    if (fd < 0) return "<no connection>";
    size_t sent = 0;
    // send may take only part of a large request, so the loop goes on from the first unsent byte.
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server may refuse a request and close before taking all of it. Stopping here still
        // lets the answer be read below.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed, -1 means a timeout or a reset. Both end the answer, and
        // the caller compares whatever had arrived by then.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string host() { return "Host: 127.0.0.1:" + std::to_string(credential_server_info()->port) + "\r\n"; }
std::string token_header() { return "x-dravik-credential-token: " + credential_server_info()->token + "\r\n"; }

// Builds the exact bytes a test compares with, so header order, spelling and the closing header
// all count. Content-Length is the body size in bytes: for {"error":"forbidden"} it is 21.
std::string response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kForbidden = R"({"error":"forbidden"})";
const std::string kInvalid = R"({"error":"invalid request"})";

class CredentialServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_file(testing::config_file(home_), R"({"skillCredKeys":["MY_TOOL_KEY"]})");
        // The entry name is "skill_cred_" plus the key, so a request for key=MY_TOOL_KEY finds
        // "tool secret".
        ASSERT_TRUE(credentials_.store().write("quorvel", "skill_cred_MY_TOOL_KEY", "tool secret"));
        // For a business the id goes between prefix and key: key=DISCORD_X with businessId=b1
        // leads to skill_cred_business_b1_DISCORD_X.
        ASSERT_TRUE(credentials_.store().write("quorvel", "skill_cred_business_b1_DISCORD_X", "d-1"));
        // The check answers from the ids alone, so no sign-in is involved. It allows each id it is
        // given, and an empty list is an error, which the table below expects to come back as a
        // 403.
        set_business_access_check([](const std::vector<std::string>& ids) -> Result<std::string> {
            if (ids.size() > 100) return err(std::string("400: Invalid business access request"));
            if (ids.empty()) return err(std::string("Sign in to a verified Team account"));
            // Builds the JSON by hand, with a comma before each item but the first. For b1 and b2
            // this gives
            // {"businesses":[{"allowed":true,"businessId":"b1"},{"allowed":true,"businessId":"b2"}]}.
            std::string out = R"({"businesses":[)";
            for (size_t i = 0; i < ids.size(); ++i)
                out += (i ? "," : "") + std::string(R"({"allowed":true,"businessId":")") + ids[i] + "\"}";
            return out + "]}";
        });
    }
    // The check is set through a free function and not held by the fixture, so it has to be taken
    // out here or it would stay in place for later tests.
    void TearDown() override { set_business_access_check(nullptr); }

    testing::TempHome home_;
    testing::MemoryCredentials credentials_;
};

TEST_F(CredentialServerTest, AnswersByteForByte) {
    // The request is sent as it stands and the expected text is the complete answer, status line
    // and headers included.
    struct Case {
        std::string request;
        std::string expected;
    };
    // Stops after the token header without the blank line that ends a head, so each case can add
    // its own length headers, doubled, missing or malformed.
    std::string post_head = "POST /business-access HTTP/1.1\r\n" + host() + token_header();
    std::string ids = R"({"businessIds":["b1"]})";
    // States the true body length. Cases about a wrong length skip this helper and write the
    // header themselves.
    auto post = [&](const std::string& body) {
        return post_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The pairs sit on both sides of a rule. The array of two ids is 13 bytes, so a length of 12
    // cuts off its last bracket and gives 400, while 13 gives 200. A body padded to 16384 bytes
    // passes, and a stated length of 16385 gives 413 with no body sent at all. An unknown path
    // gets 404 even without Host and token, so that answer does not depend on them. With two key
    // parameters the first one counts.
    const std::vector<Case> cases = {
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})")},
        {"GET /skill-cred?key=DISCORD_X&businessId=b1 HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("200 OK", R"({"key":"DISCORD_X","value":"d-1"})")},
        {"GET /skill-cred?key=ELEVENLABS_API_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("200 OK", R"({"key":"ELEVENLABS_API_KEY","value":""})")},
        {"GET /skill-cred?key=%4DY_TOOL_KEY&key=X HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})")},
        {"GET /skill-cred?key=OPENAI_API_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("403 Forbidden", R"({"error":"unsupported key"})")},
        {"GET /skill-cred?businessId=b1 HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("403 Forbidden", R"({"error":"unsupported key"})")},
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + "\r\n", response("403 Forbidden", kForbidden)},
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + "x-dravik-credential-token: nope\r\n\r\n",
         response("403 Forbidden", kForbidden)},
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + "X-DRAVIK-CREDENTIAL-TOKEN:  " +
             credential_server_info()->token + "  \r\n\r\n",
         response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})")},
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + "x-dravik-credential-token : " +
             credential_server_info()->token + "\r\n\r\n",
         response("403 Forbidden", kForbidden)},
        // Another Host: a browser page made the request, not one of our children.
        {"GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\nHost: evil.example:80\r\n" + token_header() + "\r\n",
         response("403 Forbidden", kForbidden)},
        {"GET /skill-cred HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("404 Not Found", R"({"error":"not found"})")},
        {"get /skill-cred?key=A HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("404 Not Found", R"({"error":"not found"})")},
        {"GET /nothing HTTP/1.1\r\n\r\n", response("404 Not Found", R"({"error":"not found"})")},
        {"GET /skill-cred?key=\xff HTTP/1.1\r\n" + host() + token_header() + "\r\n",
         response("400 Bad Request", kInvalid)},
        {post_head + "Content-Length: " + std::to_string(ids.size()) + "\r\n\r\n" + ids,
         response("200 OK", R"({"businesses":[{"allowed":true,"businessId":"b1"}]})")},
        {post_head + "Content-Length: 12\r\n\r\n[[\"b1\",\"b2\"]]",
         response("400 Bad Request", kInvalid)},
        {post_head + "Content-Length: 13\r\n\r\n[[\"b1\",\"b2\"]]",
         response("200 OK",
                  R"({"businesses":[{"allowed":true,"businessId":"b1"},{"allowed":true,"businessId":"b2"}]})")},
        {post("[]"), response("400 Bad Request", kInvalid)},
        {post(ids + " \t\r\n"), response("200 OK", R"({"businesses":[{"allowed":true,"businessId":"b1"}]})")},
        {post(ids + " x"), response("400 Bad Request", kInvalid)},
        {post(ids + std::string(16384 - ids.size(), ' ')),
         response("200 OK", R"({"businesses":[{"allowed":true,"businessId":"b1"}]})")},
        {post(std::string(R"({"businessIds":[)") + std::string(16384, ' ') + "]}"),
         response("413 Payload Too Large", R"({"error":"request too large"})")},
        {post(R"({"businessIds":[]})"), response("403 Forbidden", kForbidden)},
        {post_head + "Content-Length: 22\r\nContent-Length: 22\r\n\r\n" + ids, response("400 Bad Request", kInvalid)},
        {post_head + "\r\n" + ids, response("400 Bad Request", kInvalid)},
        {post_head + "Content-Length: 2x\r\n\r\n" + ids, response("400 Bad Request", kInvalid)},
        {post_head + "Content-Length: 22\r\nTransfer-Encoding: identity\r\n\r\n" + ids,
         response("400 Bad Request", kInvalid)},
        {post_head + "Content-Length: 16385\r\n\r\n", response("413 Payload Too Large", R"({"error":"request too large"})")},
        {post_head + "Content-Length: 22\r\n\r\n" + ids + "extra", response("400 Bad Request", kInvalid)},
        {post(R"({"businessIds":["b1"],"businessIds":[]})"),
         response("400 Bad Request", kInvalid)},
        {post(R"({"businessIds":["b1"],"x":1})"), response("400 Bad Request", kInvalid)},
        {"GET /skill-cred?key=A HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n",
         response("413 Payload Too Large", R"({"error":"request too large"})")},
    };
    // The request is cut to 200 bytes in the failure message, since some cases run to more than 16
    // KB.
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.expected) << c.request.substr(0, 200);
}

TEST_F(CredentialServerTest, KeepsBankLinkTokensOnePerItem) {
    // Builds a request for one item. Only PUT gets a Content-Length, so the other methods go out
    // without one, and with_token=false leaves out just the token header while Host stays correct.
    auto req = [&](const std::string& method, const std::string& item, const std::string& body = "",
                   bool with_token = true) {
        std::string r = method + " /bank-link-token?itemId=" + item + " HTTP/1.1\r\n" + host() +
                        (with_token ? token_header() : "");
        if (method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    };
    const std::string ok = response("200 OK", R"({"ok":true})");
    // An item with nothing stored is a 200 with an empty value, not a 404.
    EXPECT_EQ(exchange(req("GET", "item-1")), response("200 OK", R"({"itemId":"item-1","value":""})"));
    EXPECT_EQ(exchange(req("PUT", "item-1", R"({"value":"access-1"})")), ok);
    // Looks into the store directly: the entry is "bank_link_" plus the item id, so item-1 becomes
    // bank_link_item-1.
    EXPECT_EQ(credentials_.entry("bank_link_item-1"), "access-1");
    EXPECT_EQ(exchange(req("GET", "item-1")), response("200 OK", R"({"itemId":"item-1","value":"access-1"})"));
    EXPECT_EQ(exchange(req("GET", "item-2")), response("200 OK", R"({"itemId":"item-2","value":""})"));
    // Without the token nothing is read or written.
    EXPECT_EQ(exchange(req("GET", "item-1", "", false)), response("403 Forbidden", kForbidden));
    // The body is a valid one, so the missing token is the only reason left for a refusal. The
    // next line shows that the stored value did not change.
    EXPECT_EQ(exchange(req("PUT", "item-1", R"({"value":"x"})", false)), response("403 Forbidden", kForbidden));
    EXPECT_EQ(credentials_.entry("bank_link_item-1"), "access-1");
    // Ids that could name another entry, and bodies that are not one text.
    for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", "a%2Fb", "a.b", "item%201", "a%00", std::string(129, 'a')})
        EXPECT_EQ(exchange(req("GET", bad)), response("400 Bad Request", kInvalid)) << bad;
    // 128 characters is the longest id accepted. The list above holds the 129 character one that
    // is refused.
    EXPECT_EQ(exchange(req("GET", std::string(128, 'a'))),
              response("200 OK", R"({"itemId":")" + std::string(128, 'a') + R"(","value":""})"));
    // In turn: no body, no value, an empty value, a number, an extra member, and an array in place
    // of an object. A PUT must carry one object with just a non-empty text.
    for (const std::string& body : std::vector<std::string>{"", "{}", R"({"value":""})", R"({"value":1})", R"({"value":"a","x":1})", "[\"a\"]"})
        EXPECT_EQ(exchange(req("PUT", "item-1", body)), response("400 Bad Request", kInvalid)) << body;
    // The path exists but POST is not one of its methods, and the answer is the same 404 as for an
    // unknown path.
    EXPECT_EQ(exchange(req("POST", "item-1")), response("404 Not Found", R"({"error":"not found"})"));
    EXPECT_EQ(exchange(req("DELETE", "item-1")), ok);
    EXPECT_EQ(credentials_.entry("bank_link_item-1"), "<none>");
    // Deleting an item that is already gone is still ok, so a caller can repeat a DELETE.
    EXPECT_EQ(exchange(req("DELETE", "item-1")), ok);
}

TEST_F(CredentialServerTest, HeadLimitIsExactlyEightKilobytes) {
    // Ends inside an open header, X, whose value the two cases below fill up to the wanted size.
    std::string start = "GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + token_header() + "X: ";
    // The 4 stands for the closing "\r\n\r\n". If start were 150 bytes, 8038 letters would follow,
    // and 150 + 8038 + 4 = 8192. Working from start.size() keeps the total exact whatever the
    // length of port and token.
    std::string fits = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 8192u);
    EXPECT_EQ(exchange(fits), response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})"));
    // One letter more makes the head 8193 bytes, and the answer changes from 200 to 413.
    std::string over = start + std::string(8193 - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(exchange(over), response("413 Payload Too Large", R"({"error":"request too large"})"));
}

TEST_F(CredentialServerTest, SilentClientIsClosedWithoutAnswerAndDoesNotHoldOthers) {
    auto info = credential_server_info();
    ASSERT_TRUE(info);
    // This client sends nothing at all, so the only thing that can end its connection is the
    // server's own deadline.
    int silent = connect_to(info->port);
    ASSERT_GE(silent, 0);
    auto started = std::chrono::steady_clock::now();
    // A client that trickles one byte at a time is cut off by the connection deadline.
    std::thread trickle([&] {
        int fd = connect_to(info->port);
        // Twenty bytes half a second apart take about 10 seconds if nobody cuts the client off.
        // Once the server has closed, a send fails and the loop ends early.
        for (int i = 0; i < 20 && fd >= 0; ++i) {
            if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (fd >= 0) ::close(fd);
    });
    char c;
    // recv gives 0 only when the peer closed in an orderly way. The client's own 10 second limit
    // would give -1, so the server has to close before that, and without sending an error answer.
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0);  // closed, nothing written
    ::close(silent);
    EXPECT_EQ(exchange("GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n"),
              response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})"));
    // The thread uses info by reference, so it must end before this test's locals go away.
    trickle.join();
    // Covers the silent wait, the good request and the trickling client together. They overlap, so
    // their times must not simply add up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(CredentialServerTest, SurvivesBurstsAndAcceptErrors) {
    const std::string req = "GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n";
    const std::string ok = response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})");
    // Sixteen threads raise this counter at once, so it has to be atomic.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000 / 16 + 1; ++i)
                if (exchange(req) == ok) ++good;
        });
    for (auto& t : threads) t.join();
    // 1000 / 16 is 62 in whole numbers, plus 1 is 63, so 16 threads make 1008 requests and each
    // must get the full expected answer.
    EXPECT_EQ(good.load(), 16 * (1000 / 16 + 1));

    // Exhaust our descriptors so the server's accept fails with EMFILE, then
    // give them back: it must still answer.
    rlimit old{};
    // The old limit is kept because the change below holds for the whole process, including later
    // tests.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> held;
    rlimit low = old;
    // Lowers only the soft limit. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Takes connections until connect_to gives -1. The sockets are kept open in held, since
    // closing them would free the very descriptors that have to run out.
    for (;;) {
        int fd = connect_to(credential_server_info()->port);
        if (fd < 0) break;
        held.push_back(fd);
    }
    // Leaves the server time to run into the shortage while the descriptors are still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The descriptors go back before the last exchange, which needs one for its own socket.
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(exchange(req), ok);
}

TEST_F(CredentialServerTest, IdleAndSlowClientsDoNotHoldUpAGoodRequest) {
    auto info = credential_server_info();
    ASSERT_TRUE(info);
    // 500 connections that never send a byte stay open until the end of the test.
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        int fd = connect_to(info->port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    // Ten more clients send one byte about once a second. The request line is 42 bytes, so it
    // would take some 42 seconds, and without the blank line the head is never complete.
    for (int i = 0; i < 10; ++i)
        slow.emplace_back([&] {
            int fd = connect_to(info->port);
            const std::string head = "GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n";
            for (std::size_t k = 0; fd >= 0 && k < head.size() && !stop; ++k) {
                if (::send(fd, &head[k], 1, MSG_NOSIGNAL) != 1) break;
                // One second is split into ten waits of 100 ms with a look at stop between them,
                // so the joins at the end do not have to sit out a full second.
                for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd >= 0) ::close(fd);
        });
    // Lets the slow clients connect and start sending before the good request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The client's own receive limit (10 s) is far below what serving the
    // others one after another would take.
    const std::string req = "GET /skill-cred?key=MY_TOOL_KEY HTTP/1.1\r\n" + host() + token_header() + "\r\n";
    EXPECT_EQ(exchange(req), response("200 OK", R"({"key":"MY_TOOL_KEY","value":"tool secret"})"));
    // And a request body that arrives in pieces is still read whole.
    const std::string body = R"({"businessIds":["b1"]})";
    EXPECT_EQ(exchange("POST /business-access HTTP/1.1\r\n" + host() + token_header() +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              response("200 OK", R"({"businesses":[{"allowed":true,"businessId":"b1"}]})"));
    // Must come before the joins, or they would wait until each slow client had sent its whole
    // line or been cut off.
    stop = true;
    for (auto& t : slow) t.join();
    for (int fd : idle) ::close(fd);
}

TEST_F(CredentialServerTest, ABodyThatTricklesInIsAnsweredOnceComplete) {
    auto info = credential_server_info();
    ASSERT_TRUE(info);
    const std::string body = R"({"businessIds":["b1","b2"]})";
    const std::string req = "POST /business-access HTTP/1.1\r\n" + host() + token_header() +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connect_to(info->port);
    ASSERT_GE(fd, 0);
    // The head, then the body in three pieces.
    const std::size_t head = req.size() - body.size();
    // Each pair is a range without its end. The body has 27 bytes, so the pieces are 5, 7 and 15
    // bytes long, and the first two both end inside the name "businessIds".
    for (auto [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, head}, {head, head + 5}, {head + 5, head + 12}, {head + 12, req.size()}}) {
        ASSERT_EQ(::send(fd, req.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
        // The pause makes it likely that the server sees each piece in a read of its own instead
        // of all of them joined together.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The two raw strings are one literal to the language, so no break appears in the expected
    // body.
    EXPECT_EQ(answer, response("200 OK", R"({"businesses":[{"allowed":true,"businessId":"b1"},)"
                                         R"({"allowed":true,"businessId":"b2"}]})"));
}

TEST(QueryParam, DecodesTheFirstPieceOfTheName) {
    struct Case {
        std::string target, name;
        std::optional<std::string> expected;
    };
    // The name is compared as written: %6bey and KEY do not match key. The value is
    // percent-decoded, so %4a%4A gives JJ, while "+", "#" and broken escapes such as %zz stay as
    // they are. A name without "=" gives an empty text, and a missing name gives nullopt. So does
    // a first match that is not valid UTF-8: %ff is not passed over for the later key=ok.
    const std::vector<Case> cases = {
        {"/skill-cred?key=a%20b&businessId=b1", "key", "a b"},
        {"/skill-cred?key=a%20b&businessId=b1", "businessId", "b1"},
        {"/x?key=1&key=2", "key", "1"},
        {"/x?key", "key", ""},
        {"/x?a=1&&key=z", "key", "z"},
        {"/x", "key", std::nullopt},
        {"/x?key=a+b", "key", "a+b"},
        {"/x?key=%zz%4", "key", "%zz%4"},
        {"/x?key=%ff&key=ok", "key", std::nullopt},
        {"/x?KEY=1", "key", std::nullopt},
        {"/x?%6bey=1", "key", std::nullopt},
        {"/x?key=a#b", "key", "a#b"},
        {"/x?key=%4a%4A", "key", "JJ"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.expected) << c.target;
}

TEST(AllowedCredentialKey, FollowsTheCharacterRuleAndTheLists) {
    testing::TempHome home;
    // "bad-key" is listed on purpose next to a good name: being listed does not help a key that
    // breaks the character rule.
    testing::write_file(testing::config_file(home), R"({"skillCredKeys":["LISTED_KEY","bad-key"]})");
    struct Case {
        std::string key;
        bool allowed;
    };
    // "GA4_" and 124 letters make 128 characters, the longest length allowed here, and 129 is
    // refused. OPENAI_API_KEY is well formed but still refused, so the right characters alone are
    // not enough. LISTED_KEY passes through the config file, while Listed_KEY fails.
    const std::vector<Case> cases = {
        {"", false}, {std::string(129, 'A'), false}, {"GA4_" + std::string(124, 'X'), true},
        {"Listed_KEY", false}, {"bad-key", false}, {"\xc3\x84", false}, {"OPENAI_API_KEY", false},
        {"GA4_", true}, {"TWITTER_TOKEN", true}, {"ELEVENLABS_API_KEY", true},
        {"AZURE_SPEECH_REGION", true}, {"LISTED_KEY", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_credential_key(c.key), c.allowed) << c.key;
}

}  // namespace
}  // namespace qv::settings
