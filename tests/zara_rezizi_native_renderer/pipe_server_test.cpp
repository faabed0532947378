// The renderer socket against the real server loop on its own thread, with
// a plain socket client: the status line, every failure a client can cause,
// the framing, the close wait, clients served side by side and render jobs
// one at a time.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/local_endpoint.hpp"
#include "tools/support/test_env.hpp"
#include "zara_rezizi_native_renderer/pipe_server.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The answers are compared as whole strings, so the key order, the lack of blanks between tokens
// and the closing line feed all count. read_line keeps the line feed, which is why it is part of
// the constant.
const std::string kStatusLine =
    R"({"ok":true,"result":{"capabilities":{"renderSlides":true},"engine":"WebView2","protocolVersion":1}})"
    "\n";

std::string error_line(const std::string& message) {
    return pipe_error_response(message);
}

// Stops inside the message string, for answers whose ending the tests leave open. The text goes in
// as it stands, without JSON escaping, so a message with quotes or backslashes has to be passed
// already escaped, as several cases below do by writing the whole prefix out.
std::string error_prefix(const std::string& message) {
    return "{\"error\":{\"message\":\"" + message;
}

// Returns a connected descriptor that the caller must close, or -1. The path is cut to fit
// sun_path, and the zeroed struct keeps it terminated, so a very long temp folder would end in a
// connection to a different name rather than in an error about length.
int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // connection the server has closed into an error return instead of a SIGPIPE that would
        // end the test program. Errors are swallowed here, so the caller learns the outcome from
        // the answer it reads next.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything up to and including the first line feed, or what came before
// the end of stream.
std::string read_line(int fd, std::chrono::milliseconds limit = 20s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char c;
    // The poll runs in slices of 100 ms so that the limit is looked at again even when nothing
    // arrives; the call can overrun it by about one slice. A timeout and an end of stream both
    // return what came so far, so an empty result alone does not tell them apart.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // One byte at a time, so nothing after the line feed is taken from the socket and a later
        // recv still sees it.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) break;
        out += c;
        if (c == '\n') break;
    }
    return out;
}

// Runs the real server loop on server_ and collects its log in lines_, which is shared with that
// thread and guarded by mu_. Tests wait for log lines to learn how far the server has got. The
// server works on options_ and stop_ by reference, so stop() must have joined the thread before
// either is changed or destroyed.
class RendererPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::canonical(testing::make_temp_dir("qv-pipe-"));
        fs::permissions(dir_, fs::perms::owner_all);
        start();
    }
    void TearDown() override {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // SetUp already starts a server with the default waits, so a test that needs others calls
    // stop() first: assigning to a std::thread that is still joinable ends the program. It returns
    // once the server has logged that it is waiting, and so clients can connect right after it.
    void start(std::chrono::milliseconds request_wait = 30s, std::chrono::milliseconds close_wait = 2s) {
        socket_ = dir_ / std::string(kRendererSocketName);
        options_.socket_path = socket_;
        options_.request_wait = request_wait;
        options_.close_wait = close_wait;
        options_.stop = &stop_;
        options_.log = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
            cv_.notify_all();
        };
        // lines_ is never cleared between runs. Without this starting index, the waiting line of
        // an earlier server in the same test would satisfy the wait before the new one is up.
        const std::size_t before = line_count();
        server_ = std::thread([this] { serve_native_renderer_pipe(options_); });
        ASSERT_TRUE(wait_for_line("[zara-rezizi native] waiting for client on " + socket_.string(), 20s, before));
    }

    void stop() {
        if (!server_.joinable()) return;
        // The flag goes up before the connection, so a loop that wakes for this client can already
        // see it. In the other order the loop could go back to waiting and the join would hang.
        // The flag is lowered only after the join, which leaves the fixture ready for another
        // start().
        stop_ = true;
        int fd = connect_to(socket_);
        if (fd >= 0) ::close(fd);
        server_.join();
        stop_ = false;
    }

    // Looks for an exact match from index from onwards. The predicate is tested before any
    // waiting, so a line logged before the call counts too, and a limit of 0ms makes this a plain
    // check of what has been logged so far. Pass a line_count() taken earlier to leave out lines
    // of previous exchanges.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i] == line) return true;
            return false;
        });
    }
    std::size_t line_count() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    // Returns a copy, so a test can walk it without holding mu_ while the server goes on logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

    // One exchange: connect, write, read the answer, close.
    std::string exchange(std::string_view request) {
        // The request must carry its own line feed, because the sending side is not shut down
        // here. Without one the server would sit out its 30 s request wait while read_line gives
        // up after 20 s. A failed connection returns a text that no JSON answer can equal, so it
        // shows up in the caller's comparison.
        int fd = connect_to(socket_);
        if (fd < 0) return "(no connection)";
        send_all(fd, request);
        std::string answer = read_line(fd);
        ::close(fd);
        return answer;
    }

    fs::path dir_;
    fs::path socket_;
    ServerOptions options_;
    std::atomic<bool> stop_{false};
    std::thread server_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

TEST_F(RendererPipe, StatusLineByteForByte) {
    EXPECT_EQ(exchange("{\"type\":\"status\",\"protocolVersion\":1}\n"), kStatusLine);
    // This line is logged after the client has closed, at the end of the exchange. Waiting for it
    // first means that the earlier lines are already in the copy taken below.
    EXPECT_TRUE(wait_for_line("[zara-rezizi native] response consumed by client"));
    const auto all = lines();
    // The request is 38 bytes long with its line feed, and the log counts 37: the frame size
    // leaves the line feed out. The response count does include it, being the size of kStatusLine.
    for (const std::string& expected : std::vector<std::string>{std::string("[zara-rezizi native] client connected"),
                                 "[zara-rezizi native] handling connected client",
                                 "[zara-rezizi native] read frame complete: 37 bytes",
                                 "[zara-rezizi native] parsed request type=status protocol=1",
                                 "[zara-rezizi native] status request accepted",
                                 "[zara-rezizi native] writing " + std::to_string(kStatusLine.size()) +
                                     " response bytes",
                                 "[zara-rezizi native] response write completed; awaiting client close"})
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;
    // lstat looks at the entry itself and would not follow a link. The mask drops the file type
    // bits, leaving the permissions, which must be read and write for the owner alone.
    struct stat st{};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RendererPipe, EveryClientFailureGetsItsLine) {
    // The test does not create this folder; the render cases do, through the server. The directory
    // walk at the end throws if it is missing, so at least one case has to get as far as preparing
    // the output folder.
    const std::string out = (dir_ / "out").string();
    const std::string render_ok = R"({"html":"<p>x</p>","outputDir":")" + out + "\"}";
    // The rows also pin the order of checks. Version 0 on a render request without id or input
    // gives the version error, so the version comes before the required fields. Arrays are read by
    // position as type, version, request id and input, and must have exactly four elements. A
    // second line in the same write gets no answer of its own. An id of blanks, U+3000 included,
    // counts as missing, while " a b " passes and fails only at scheduling.
    struct Case {
        std::string request;
        std::string answer;  // a full line, or a prefix ending before the reader's position
        bool prefix = false;
    } cases[] = {
        {"{\"type\":\"status\",\"protocolVersion\":1}\r\n", kStatusLine},
        {"  [\"status\", 1, null, null]  \n", kStatusLine},
        {"{\"type\":\"status\",\"protocolVersion\":1,\"extra\":{\"deep\":[1]}}\n", kStatusLine},
        {"{\"type\":\"status\",\"protocolVersion\":1}\n{\"type\":\"nope\",\"protocolVersion\":1}\n", kStatusLine},
        {"{\"type\":\"status\",\"protocolVersion\":2}\n", error_line("Unsupported native renderer protocol version")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":0}\n",
         error_line("Unsupported native renderer protocol version")},
        {"{\"type\":\"STATUS\",\"protocolVersion\":1}\n", error_line("Unknown native renderer request: STATUS")},
        {"{\"type\":\"say \\\"hi\\\" \\\\\",\"protocolVersion\":1}\n",
         "{\"error\":{\"message\":\"Unknown native renderer request: say \\\"hi\\\" \\\\\"},\"ok\":false}\n"},
        {"\n", error_line("Invalid native renderer request: EOF while parsing a value at line 1 column 0")},
        {"{}\n", error_prefix("Invalid native renderer request: missing field `type`"), true},
        {"{\"protocolVersion\":1}\n", error_prefix("Invalid native renderer request: missing field `type`"), true},
        {"{\"type\":\"status\"}\n", error_prefix("Invalid native renderer request: missing field `protocolVersion`"),
         true},
        {"{\"type\":\"status\",\"protocolVersion\":-1}\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid value: integer `-1`", true},
        {"{\"type\":\"status\",\"protocolVersion\":1.0}\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid type: floating point `1.0`", true},
        {"{\"type\":\"status\",\"protocolVersion\":4294967296}\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid value: integer `4294967296`", true},
        {"{\"type\":\"status\",\"type\":\"status\",\"protocolVersion\":1}\n",
         "{\"error\":{\"message\":\"Invalid native renderer request: duplicate field `type`", true},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"a\",\"input\":{\"html\":\"x\",\"html\":\"y\",\"outputDir\":\"/o\"}}\n",
         "{\"error\":{\"message\":\"Invalid native renderer request: duplicate field `html`", true},
        {"[1,1,null,null]\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid type: integer `1`, expected a string", true},
        {"[\"status\",1,null]\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid length 3, expected struct PipeRequest with 4 elements", true},
        {"[\"status\",1,null,null,null]\n", "{\"error\":{\"message\":\"Invalid native renderer request: trailing characters", true},
        {"\"status\"\n", "{\"error\":{\"message\":\"Invalid native renderer request: invalid type: string \\\"status\\\", expected struct PipeRequest", true},
        {"{\"type\":\"status\",\"protocolVersion\":1} x\n", "{\"error\":{\"message\":\"Invalid native renderer request: trailing characters", true},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"a\",\"input\":7}\n",
         "{\"error\":{\"message\":\"Invalid native renderer request: invalid type: integer `7`, expected struct RenderInput", true},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"a\",\"input\":{\"outputDir\":\"/o\"}}\n",
         "{\"error\":{\"message\":\"Invalid native renderer request: missing field `html`", true},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"input\":" + render_ok + "}\n",
         error_line("render-slides requires requestId and input")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"   \",\"input\":" + render_ok + "}\n",
         error_line("render-slides requires requestId and input")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"\\u3000\",\"input\":" + render_ok + "}\n",
         error_line("render-slides requires requestId and input")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"a\",\"input\":null}\n",
         error_line("render-slides requires requestId and input")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":null,\"input\":null}\n",
         error_line("render-slides requires requestId and input")},
        {"[\"render-slides\",1,\"../x\"," + render_ok + "]\n", error_line("Native renderer output escaped outputDir")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\"a\",\"input\":{\"html\":\"x\",\"outputDir\":\"o\"}}\n",
         error_line("render-slides requires an absolute outputDir")},
        {"{\"type\":\"render-slides\",\"protocolVersion\":1,\"requestId\":\" a b \",\"input\":" + render_ok + "}\n",
         "{\"error\":{\"message\":\"Could not schedule native renderer: ", true},
        {"{\"type\":\"status\",\"protocolVersion\":1}", error_line("Native renderer IPC closed before a request was received")},
        {"", error_line("Native renderer IPC closed before a request was received")},
    };
    // Each case has its own connection, since the server answers one request per client and then
    // waits for the close.
    for (const auto& c : cases) {
        int fd = connect_to(socket_);
        ASSERT_GE(fd, 0);
        send_all(fd, c.request);
        // Without a line feed the request ends only with the client's end.
        if (c.request.find('\n') == std::string::npos) ::shutdown(fd, SHUT_WR);
        const std::string answer = read_line(fd);
        ::close(fd);
        // rfind with position 0 can match only at the start, so this is a test for a prefix. It is
        // used where the parser adds its own ending, such as the position in the text.
        if (c.prefix)
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.request << "-> " << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.request;
        // The only line feed must be the last byte, so the answer was a complete line and not one
        // cut off by the end of stream. An empty answer would slip through, as npos equals size()
        // - 1 for size 0, but it already fails the comparison above.
        EXPECT_EQ(answer.find('\n'), answer.size() - 1) << c.request;
    }
    // The render jobs staged their pages and removed them again.
    for (const auto& e : fs::directory_iterator(out)) ADD_FAILURE() << "left behind: " << e.path();
}

// The request id reaches the job untrimmed: a link placed at the staged
// page's name for " a " is found, and refused rather than followed.
TEST_F(RendererPipe, RequestIdKeepsItsBlanks) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    // The link dangles on purpose: following it while creating the page would bring "elsewhere"
    // into being, which the last check looks for. With a trimmed id the page would be named
    // ".native-render-a.html", the link would not be in the way and the answer would be a
    // different one.
    fs::create_symlink(dir_ / "elsewhere", out / ".native-render- a .html");
    const std::string answer = exchange("[\"render-slides\",1,\" a \",{\"html\":\"x\",\"outputDir\":\"" +
                                        out.string() + "\"}]\n");
    // This is the system's text for ELOOP, which open reports when it is told not to follow links
    // and the last part of the path is one.
    EXPECT_EQ(answer, error_line("Could not stage native render HTML: Too many levels of symbolic links"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(RendererPipe, LineSentInPiecesIsAnsweredOnce) {
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    const std::size_t before = line_count();
    // The cuts fall inside the JSON and, for the last piece, just before the line feed, so the
    // server has to join reads before it can parse. The pauses give it time to pick up the pieces
    // separately.
    for (std::string_view piece : {"{\"type\":", "\"status\",\"proto", "colVersion\":1}", "\n"}) {
        send_all(fd, piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_line(fd), kStatusLine);
    ::close(fd);
    // The count below needs the whole exchange in the log, so it starts only after the exchange
    // has ended.
    ASSERT_TRUE(wait_for_line("[zara-rezizi native] response consumed by client", 20s, before));
    int reads = 0;
    const auto all = lines();
    // The "read frame complete" line starts the same way, and the search for "IPC bytes" keeps it
    // out of the count. At least two reads are asked for rather than four, because a slow server
    // may find several pieces waiting and take them in one read.
    for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].rfind("[zara-rezizi native] read ", 0) == 0 && all[i].find("IPC bytes") != std::string::npos)
            ++reads;
    EXPECT_GE(reads, 2);
}

TEST_F(RendererPipe, RequestJustUnderTheCapIsReadAndJustOverIsRefused) {
    // The head is 37 bytes, so the first request gets 67,108,826 blanks and then the line feed,
    // 67,108,864 bytes in all. Blanks after the value are legal JSON, so the padding changes the
    // size and not the meaning.
    const std::string head = "{\"type\":\"status\",\"protocolVersion\":1}";
    // 67,108,863 bytes and the line feed: the buffer holds exactly the cap.
    std::string under = head + std::string(kMaxRequestBytes - 1 - head.size(), ' ') + "\n";
    ASSERT_EQ(under.size(), kMaxRequestBytes);
    EXPECT_EQ(exchange(under), kStatusLine);
    // One byte more before the line feed crosses the cap first.
    std::string over = head + std::string(kMaxRequestBytes - head.size(), ' ') + "\n";
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    // The server may answer before it has taken in the whole request. Sending on a second thread
    // lets this one read the answer meanwhile; a single thread could be stuck in send with nobody
    // reading.
    std::thread writer([&] { send_all(fd, over); });
    const std::string answer = read_line(fd, 60s);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown before this wakes a send that is still blocked, so the join cannot hang on it.
    // The descriptor is closed only after the join, or the writer could go on using a number that
    // has been given to another file.
    writer.join();
    ::close(fd);
    EXPECT_EQ(answer, error_line("Native renderer IPC request exceeded 64 MB"));
}

TEST_F(RendererPipe, CloseWaitEndsOnTimeOrOnAByte) {
    // The server from SetUp runs with a close wait of 2 s, so it is replaced by one that waits
    // only 300 ms.
    stop();
    start(30s, 300ms);
    // A client that stays open: the server gives up after the wait.
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    std::size_t before = line_count();
    send_all(fd, "[\"status\",1,null,null]\n");
    EXPECT_EQ(read_line(fd), kStatusLine);
    ASSERT_TRUE(wait_for_line("[zara-rezizi native] client-close wait timed out after response write", 5s, before));
    // The closing line is logged after a timeout as well, so it marks the end of an exchange and
    // does not prove that the client has closed.
    ASSERT_TRUE(wait_for_line("[zara-rezizi native] response consumed by client", 5s, before));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server closed its end
    ::close(fd);

    // A client that sends one byte ends the exchange at once.
    stop();
    // With a wait of 20 s, a server that ignored the byte would still be waiting when the limits
    // of 5 s and 10 s below run out. That makes the quick finish attributable to the byte.
    start(30s, 20s);
    fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    before = line_count();
    send_all(fd, "[\"status\",1,null,null]\n");
    EXPECT_EQ(read_line(fd), kStatusLine);
    const auto t0 = std::chrono::steady_clock::now();
    send_all(fd, "x");
    ASSERT_TRUE(wait_for_line("[zara-rezizi native] response consumed by client", 5s, before));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // A limit of 0ms only looks at what is there. The exchange has already been logged as
    // finished, so a timeout line would have been written by now.
    EXPECT_FALSE(wait_for_line("[zara-rezizi native] client-close wait timed out after response write", 0ms, before));
    ::close(fd);
}

TEST_F(RendererPipe, SilentClientIsAnsweredAfterTheWait) {
    stop();
    start(300ms, 2s);
    // The server puts the configured wait into its message, so this text has to change together
    // with the 300ms given to start().
    const std::string timed_out =
        error_line("Could not read native renderer IPC: no request within 300 milliseconds");
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_line(fd), timed_out);
    ::close(fd);

    // The wait bounds the whole line: a byte now and then does not extend it.
    fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    std::atomic<bool> answered{false};
    // A blank is no line feed, so the request never becomes complete. The loop sends for at most
    // 50 times 50 ms, about 2.5 s, and ends early once the answer is in.
    std::thread trickle([&] {
        for (int i = 0; i < 50 && !answered; ++i) {
            send_all(fd, " ");
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(read_line(fd, 5s), timed_out);
    answered = true;
    // The thread is joined before the descriptor is closed, so it cannot write to a number that is
    // already in use for something else.
    trickle.join();
    ::close(fd);
}

// Silent clients neither delay a status request nor lose their own turn;
// past the client limit the longest-waiting silent ones are closed unanswered.
TEST_F(RendererPipe, StatusIsAnsweredBehindSilentClients) {
    // Two rounds against the same server: one with 17 silent clients and one that goes past the
    // client limit whatever its value is. Every client of the first round is closed before the
    // second begins.
    for (const std::size_t silent : {std::size_t{17}, kMaxClients + 8}) {
        std::vector<int> fds;
        for (std::size_t i = 0; i < silent; ++i) {
            fds.push_back(connect_to(socket_));
            ASSERT_GE(fds.back(), 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange("{\"type\":\"status\",\"protocolVersion\":1}\n"), kStatusLine) << silent;
        // Far below the 30 s request wait, so the answer cannot have come from waiting for the
        // silent clients to run out of time.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << silent;

        // The status client takes a place too, hence the + 1. With kMaxClients + 8 silent clients
        // that makes 9 too many, and the first 9 to connect are the ones dropped. The case for
        // fewer clients also keeps the unsigned subtraction from wrapping below zero.
        const std::size_t closed = silent < kMaxClients ? 0 : silent + 1 - kMaxClients;
        for (std::size_t i = 0; i < silent; ++i) {
            if (i < closed) {
                EXPECT_EQ(read_line(fds[i], 5s), "") << i;  // end of stream, no answer
            } else {
                // The clients that kept their place can still send a request and get the full
                // answer, although a later client was served before them.
                send_all(fds[i], "[\"status\",1,null,null]\n");
                EXPECT_EQ(read_line(fds[i]), kStatusLine) << silent << " " << i;
            }
            ::close(fds[i]);
        }
    }
}

TEST_F(RendererPipe, RenderJobsTakeTurnsWhileStatusIsServed) {
    // A line past the large-request size holds the job turn while it is read.
    int large = connect_to(socket_);
    ASSERT_GE(large, 0);
    const std::size_t before = line_count();
    // The html string is left open and no line feed is sent, so the request cannot be finished
    // yet. The relative outputDir makes both jobs in this test end in a validation error, so
    // neither depends on a working renderer.
    send_all(large, "[\"render-slides\",1,\"a\",{\"outputDir\":\"o\",\"html\":\"" +
                        std::string(kLargeRequestBytes + kReadPieceBytes, 'x'));
    std::size_t read_total = 0;
    {
        std::unique_lock lock(mu_);
        // Each wake sums the logged read sizes anew from before, so the total starts at 0 every
        // time; otherwise lines would be counted twice. The predicate runs with mu_ held and reads
        // lines_ directly, as a call to line_count() would lock the same mutex again and hang.
        ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] {
            read_total = 0;
            for (std::size_t i = before; i < lines_.size(); ++i) {
                unsigned long n = 0;
                if (std::sscanf(lines_[i].c_str(), "[zara-rezizi native] read %lu IPC bytes", &n) == 1)
                    read_total += n;
            }
            return read_total > kLargeRequestBytes;
        }));
    }

    // A small render request waits for that turn; a status request does not.
    int render = connect_to(socket_);
    ASSERT_GE(render, 0);
    send_all(render, "[\"render-slides\",1,\"b\",{\"html\":\"x\",\"outputDir\":\"o\"}]\n");
    EXPECT_EQ(exchange("[\"status\",1,null,null]\n"), kStatusLine);
    // Nothing within 500 ms shows that the small job is still waiting. No byte has been taken from
    // the socket, so the later read_line on it gets the whole answer.
    EXPECT_EQ(read_line(render, 500ms), "");

    // This closes the string, the object and the array and ends the line. The large job can then
    // finish and give up its turn, and only after that is the small one due.
    send_all(large, "\"}]\n");
    EXPECT_EQ(read_line(large), error_line("render-slides requires an absolute outputDir"));
    EXPECT_EQ(read_line(render), error_line("render-slides requires an absolute outputDir"));
    ::close(large);
    ::close(render);
}

TEST_F(RendererPipe, LiveSocketIsNotTakenOverAndOtherFilesAreKept) {
    // A second server on the same path stays off; the first serves on.
    std::vector<std::string> second_lines;
    // No stop flag is set, so the call below comes back only because creating the socket fails. It
    // runs on the test's own thread and has returned before second_lines is read, so that vector
    // has no lock.
    ServerOptions other;
    other.socket_path = socket_;
    other.log = [&](const std::string& l) { second_lines.push_back(l); };
    serve_native_renderer_pipe(other);  // returns at once
    ASSERT_EQ(second_lines.size(), 1u);
    EXPECT_EQ(second_lines[0].rfind("[zara-rezizi native] pipe creation failed: ", 0), 0u) << second_lines[0];
    EXPECT_EQ(exchange("[\"status\",1,null,null]\n"), kStatusLine);

    const fs::path plain = dir_ / "plain";
    testing::write_file(plain, "keep");
    // A plain file at the path must make listen fail and keep its content. Only a socket that
    // nobody serves may be replaced, as the next test shows.
    auto r = platform::LocalListener::listen(plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(testing::read_file(plain), "keep");
}

TEST_F(RendererPipe, StaleSocketIsReplacedAndRemovedOnClose) {
    const fs::path path = dir_ / "stale.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // bind creates the socket file, and closing the descriptor does not remove it. What stays
        // behind is an entry that refuses connections.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);  // bound, never listening: a dead server's file
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    {
        // The listener lives until the end of this block, and its destruction removes the file.
        // The connection inside the block shows that the path leads to the new listener and not to
        // the dead entry.
        auto l = platform::LocalListener::listen(path);
        ASSERT_TRUE(l) << l.error();
        int fd = connect_to(path);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    // symlink_status looks at the entry itself, so anything left under that name would be noticed,
    // even a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(RendererPipe, ClientOfAnotherUserGetsNoAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(dir_.c_str(), 0755);
    ::chmod(socket_.c_str(), 0666);
    // The folder and the socket have just been opened to everyone, so file permissions do not stop
    // the child. The refusal has to come from the server's own check of who is connecting.
    const std::size_t before = line_count();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The child leaves through _exit on every path, so it runs neither the fixture's
        // teardown nor the test framework's exit code. Its status tells the cases apart: 3 for the
        // user change, 4 for the connection, 5 for an answer it should not have got.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = connect_to(socket_);
        if (fd < 0) ::_exit(4);
        send_all(fd, "[\"status\",1,null,null]\n");
        const std::string got = read_line(fd, 5s);
        ::_exit(got.empty() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(wait_for_line("[zara-rezizi native] refused client of another user (uid 65534)", 5s, before));
    // The server serves its own user on.
    EXPECT_EQ(exchange("[\"status\",1,null,null]\n"), kStatusLine);
}

TEST(RendererSocketPath, RuntimeFolderElsePrivateTempFolder) {
    testing::TempHome home;
    const fs::path runtime = testing::make_temp_dir("qv-run-");
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto p = renderer_socket_path();
    ASSERT_TRUE(p) << p.error();
    // The name is written out instead of using kRendererSocketName, so the test notices when the
    // path that clients rely on changes.
    EXPECT_EQ(*p, runtime / "dravik-zara-rezizi-native-renderer-v1");

    const fs::path tmp = testing::make_temp_dir("qv-tmp-");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    p = renderer_socket_path();
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(p) << p.error();
    // Without a runtime folder the path goes through a folder of the user's own below TMPDIR,
    // named by uid: for uid 1000 it is "quorvel-1000". This keeps users who share a temp folder
    // apart.
    EXPECT_EQ(*p, tmp / ("quorvel-" + std::to_string(::getuid())) / "dravik-zara-rezizi-native-renderer-v1");
    // renderer_socket_path must have created the folder itself, since nothing in the test does,
    // and with access for the owner alone. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(p->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(runtime);
    fs::remove_all(tmp);
}

}  // namespace
}  // namespace qv::zara_rezizi_native_renderer

namespace qv::zara_rezizi_native_renderer {
namespace {

TEST(RendererSocketPath, ToolsWithoutAWindowSystemStartNoServer) {
    testing::TempHome home;
    const fs::path runtime = testing::make_temp_dir("qv-run-");
    fs::permissions(runtime, fs::perms::owner_all);
    // The child gets its own HOME and runtime folder, so a server started by it would put its
    // socket into runtime, where the last check looks, and not into the real user's folder.
    auto r = testing::run_program({QV_INVOKE, "get_config", "{}"},
                                  {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
    // The server's log lines carry this tag, so any of them on the error output would give a
    // started server away.
    EXPECT_EQ(r.err.find("[zara-rezizi native]"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / std::string(kRendererSocketName))));
    fs::remove_all(runtime);
}

}  // namespace
}  // namespace qv::zara_rezizi_native_renderer

namespace qv::zara_rezizi_native_renderer {
namespace {

TEST(RendererHost, StartsANamedThreadThatServes) {
    const fs::path dir = fs::canonical(testing::make_temp_dir("qv-host-"));
    // Shared with the detached thread, which may outlive this test's frame.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    auto state = std::make_shared<Seen>();
    // Static for the same reason as the shared state: the thread keeps the pointer and may read
    // the flag after the test has returned. The log callback holds its own shared_ptr copy.
    static std::atomic<bool> stop{false};
    ServerOptions options;
    options.socket_path = dir / "s";
    options.stop = &stop;
    options.log = [state](const std::string& l) {
        std::lock_guard lock(state->mu);
        state->lines.push_back(l);
        state->cv.notify_all();
    };
    ASSERT_TRUE(start_native_renderer_host(options));
    {
        std::unique_lock lock(state->mu);
        // The three start-up lines are compared by position, so their order is part of the test.
        // The lock is held through the whole block because seen refers to the live vector.
        ASSERT_TRUE(state->cv.wait_for(lock, 20s, [&] { return state->lines.size() >= 3; }));
        const auto& seen = state->lines;
        EXPECT_EQ(seen[0], "[zara-rezizi native] starting protocol v1 host");
        EXPECT_EQ(seen[1], "[zara-rezizi native] runtime ready");
        EXPECT_EQ(seen[2], "[zara-rezizi native] waiting for client on " + (dir / "s").string());
    }
    bool named = false;
    // Linux lists each thread of the process here. It keeps at most 15 characters of a thread
    // name, which is exactly the length of "zara-rezizi-nat", and the comm file adds a line feed.
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
        if (testing::read_file(t.path() / "comm") == "zara-rezizi-nat\n") named = true;
    EXPECT_TRUE(named);
    // As in the fixture, the flag is set before the connection that wakes the loop. The thread is
    // detached, so there is nothing to join, and the folder is removed with an error code instead
    // of exceptions in case the server is still clearing up.
    stop = true;
    int fd = connect_to(dir / "s");
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qv::zara_rezizi_native_renderer
