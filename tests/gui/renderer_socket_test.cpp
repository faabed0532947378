// The whole program under the display starts the renderer socket: the
// start-up and waiting lines on standard error, the status answered, a
// second instance that finds the live socket runs on without a renderer, and
// a normal exit removes the socket. Render jobs through that socket paint
// decks of solid colours in the off-screen render window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gui/shell_harness.hpp"
#include "platform/process.hpp"
#include "tools/support/test_env.hpp"
#include "util/base64.hpp"

// Runs the built program as a child process and checks it from outside, by the text it writes to
// standard error, its one-line JSON answers on a Unix socket and the pixels of the image files
// those answers name. A request can only follow the waiting line, so the fixture's start() blocks
// until Program has seen it, and TearDown ends the child before it deletes the folders.
// LoopbackServer records connections on a thread of its own, which lets a test prove that a page
// did not reach the network. Slide i, kCss[i] and kColours[i] belong together throughout.
extern char** environ;

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binding with port 0 makes the kernel pick an unused port, and getsockname reads the number back.
// The socket is closed before the return so that the child can bind that port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Owns one running child together with its home folder and its standard error file. The destructor
// body runs before the members are destroyed, so `home` still exists while the child is being
// ended.
struct Program {
    testing::TempHome home;
    fs::path err_file;
    pid_t pid = -1;

    // Two Programs given the same `runtime` meet at the same socket path, while home and bridge
    // port differ for each, so the socket is what they compete for.
    explicit Program(const fs::path& runtime, std::vector<std::string> extra_env = {}) {
        err_file = home.path() / "stderr.txt";
        std::vector<std::string> env_text = {
            "HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
            "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DRAVIK_BRIDGE_PORT=" + std::to_string(free_port()),
            "NO_AT_BRIDGE=1",
            (std::string("LSAN_OPTIONS=suppressions=") + QV_LSAN_SUPPRESSIONS),
        };
        // These entries come after the fixed ones and must be complete "NAME=value" strings, since
        // they go to the child as they are.
        for (auto& e : extra_env) env_text.push_back(std::move(e));
        // The child gets a chosen environment, not a copy of the test's. Variables that are not
        // listed here are dropped, and XDG_RUNTIME_DIR is left out because the caller's own folder
        // was set above.
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            // The "=" is part of each prefix, so "PATH=" matches PATH itself but not a longer name
            // that starts with the same letters.
            for (const char* keep : {"DISPLAY=", "XAUTHORITY=", "PATH=", "DBUS_SESSION_BUS_ADDRESS="})
                if (kv.rfind(keep, 0) == 0) env_text.push_back(kv);
        }
        // envp holds pointers into the strings of env_text, so nothing may be added to env_text
        // from here until the spawn is done.
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Opens the file as descriptor 2 in the child only; the test's own standard error is
        // untouched. O_TRUNC starts it empty, and has_line reads it while the child is still
        // writing.
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string exe = QV_EXECUTABLE;
        char* argv[] = {exe.data(), nullptr};
        // A failed spawn leaves pid at -1, the value that running() and end() take as "no child"
        // and that the tests reject with ASSERT_GT(pid, 0).
        if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Does nothing when end() was already called, since that sets pid to -1. Otherwise it stops a
    // child left over from a test that returned early.
    ~Program() { end(SIGKILL); }

    // The newline is part of the search, so a line that is only half written does not count yet.
    // The start is not anchored: text in front of `line` on the same row still matches.
    bool has_line(const std::string& line) {
        const std::string text = testing::read_file(err_file);
        return text.find(line + "\n") != std::string::npos;
    }
    // Polls every 50 ms and gives up early when the child has ended, so a crash at start-up does
    // not cost the full limit.
    bool wait_line(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (has_line(line)) return true;
            // The child may have written the line and exited between the check above and this one,
            // so the file is read once more before the answer is no.
            if (!running()) return has_line(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool running() {
        if (pid < 0) return false;
        int status = 0;
        // With WNOHANG, 0 means the child exists and has not changed state. Once it has ended,
        // this same call reaps it.
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
    // Signals and reaps; the exit status, or -1.
    int end(int signo) {
        // The result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS, not a
        // plain exit code.
        if (pid < 0) return -1;
        ::kill(pid, signo);
        int status = 0;
        // A child that ignores the signal for 60 s is killed. Its status then tells of a signal
        // and not of an exit, so the tests that ask for WIFEXITED fail on a hang at shutdown.
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Forgets the reaped child, so a later end(), such as the one in the destructor, cannot
        // signal a process id that the system may have given to another process.
        pid = -1;
        return status;
    }
};

// Sends one status request on a connection of its own and returns the answer with its newline.
// When nobody listens it returns "(no connection)", which no expected answer equals.
std::string status_of(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    // The newline ends the request. MSG_NOSIGNAL turns a peer that has already gone into a failed
    // send; without it SIGPIPE would end the whole test run.
    const std::string req = "{\"type\":\"status\",\"protocolVersion\":1}\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char c;
    pollfd p{fd, POLLIN, 0};
    // Reads byte by byte up to the newline, and each byte gets a new 20 s wait. On a timeout or a
    // closed connection the partial text is returned and fails the comparison in the caller.
    while (::poll(&p, 1, 20000) > 0 && ::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n') break;
    }
    ::close(fd);
    return out;
}

TEST(RendererSocketProgram, StartsTheSocketAndASecondInstanceRunsOnWithout) {
    QV_NEED_DISPLAY();
    const fs::path runtime = testing::make_temp_dir("qv-runtime-");
    // Sets the mode to 0700, as the XDG base directory specification demands of a runtime folder.
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path socket = runtime / "dravik-zara-rezizi-native-renderer-v1";

    Program first(runtime);
    ASSERT_GT(first.pid, 0);
    // The waiting line must come before anything is sent, since a connect before the program
    // listens would be refused.
    ASSERT_TRUE(first.wait_line("[zara-rezizi native] waiting for client on " + socket.string()))
        << testing::read_file(first.err_file);
    EXPECT_TRUE(first.has_line("[zara-rezizi native] starting protocol v1 host"));
    // The comparison is of the exact text, so the order of the keys and the final newline are part
    // of what is checked.
    EXPECT_EQ(status_of(socket),
              "{\"ok\":true,\"result\":{\"capabilities\":{\"renderSlides\":true},\"engine\":\"WebView2\","
              "\"protocolVersion\":1}}\n");

    // Uses the same runtime folder while the first instance still listens there, which brings
    // about the conflict.
    Program second(runtime);
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(second.wait_line("[zara-rezizi native] pipe creation failed: another server is listening on " +
                                 socket.string()))
        << testing::read_file(second.err_file);
    // Gives the second instance half a second after its message, so that an exit caused by the
    // failure would show in the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(second.running()) << testing::read_file(second.err_file);
    EXPECT_FALSE(second.has_line("[zara-rezizi native] waiting for client on " + socket.string()));
    // Asks again to see that the first instance still answers after the second one tried to take
    // the path. Only the start of the answer is compared here.
    EXPECT_EQ(status_of(socket).rfind("{\"ok\":true,", 0), 0u);

    // The second instance goes first: its exit must leave the socket in place, which can only be
    // seen while the first one still runs.
    const int second_status = second.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
        << second_status << "\n" << testing::read_file(second.err_file);
    // symlink_status looks at the directory entry itself, so the check is about the path being
    // there and does not follow a link.
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))) << "the second instance removed a socket not its own";
    const int first_status = first.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
        << first_status << "\n" << testing::read_file(first.err_file);
    // Only now, after its owner has exited with status 0, must the path be gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

}  // namespace
}  // namespace qv::gui_test

namespace qv::gui_test {
namespace {

// One request line, one answer line.
std::string ask_socket(const fs::path& socket, const std::string& line, int wait_ms = 90000) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    const std::string req = line + "\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char c;
    pollfd p{fd, POLLIN, 0};
    // wait_ms applies to each byte and not to the whole answer. With the default, a job may stay
    // silent for 90 s before the read gives up and returns what it has.
    while (::poll(&p, 1, wait_ms) > 0 && ::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n') break;
    }
    ::close(fd);
    return out;
}

// Wraps `input` in the request envelope and blocks until the job is answered. `id` only labels the
// request; the tests use a different one for each job they send to a program.
nlohmann::json render(const fs::path& socket, const std::string& id, const nlohmann::json& input) {
    nlohmann::json req = {{"type", "render-slides"}, {"protocolVersion", 1}, {"requestId", id}, {"input", input}};
    const std::string answer = ask_socket(socket, req.dump());
    // Passing false turns parse exceptions off; text that is not JSON gives a discarded value
    // instead.
    auto j = nlohmann::json::parse(answer, nullptr, false);
    // The raw text is kept under "unreadable". value("ok", false) is then false, and the dump in
    // the failure message shows what really came back.
    return j.is_discarded() ? nlohmann::json{{"unreadable", answer}} : j;
}

struct Rgb {
    int r, g, b;
};

// Pixel size and the colour at (x, y) of an image file.
struct Image {
    // Both stay 0 when the file cannot be loaded. The tests assert `pixbuf` before they read
    // pixels.
    int width = 0, height = 0;
    GdkPixbuf* pixbuf = nullptr;
    explicit Image(const fs::path& file) {
        pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (pixbuf) {
            width = gdk_pixbuf_get_width(pixbuf);
            height = gdk_pixbuf_get_height(pixbuf);
        }
    }
    ~Image() {
        if (pixbuf) g_object_unref(pixbuf);
    }
    Rgb at(int x, int y) const {
        // Needs a loaded image and a point inside it. Rows may be padded, so the row step is the
        // rowstride and not width times channels. For an RGB image, (5, 2) lies at 2 * rowstride +
        // 15. A fourth channel is skipped over but not returned.
        const guchar* px = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                           x * gdk_pixbuf_get_n_channels(pixbuf);
        return {px[0], px[1], px[2]};
    }
};

// The tolerance is there for JPEG, which does not keep colours exactly. Each channel may differ by
// up to 23: for the green 160, values from 137 to 183 pass, which still keeps the test colours
// well apart.
bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24;
}
std::string text(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Must match kCss entry by entry: #00a000 is (0, 160, 0), because hex a0 is 160.
const Rgb kColours[] = {{255, 0, 0}, {0, 160, 0}, {0, 0, 255}};
const char* kCss[] = {"#ff0000", "#00a000", "#0000ff"};

// Three real slides between two decoys: a navigation bar, and a yellow element of class slide
// inside a thumb. The tests expect exactly three images, so counting the nested one would make
// four.
std::string deck_html() {
    std::string html = "<!doctype html><html><head><title>d</title></head><body>"
                       "<div class=deck-nav>nav</div>";
    for (const char* css : kCss) html += std::string("<section class=slide style=\"background:") + css + "\"></section>";
    html += "<div class=thumb><div class=slide style=\"background:#ffff00\"></div></div></body></html>";
    return html;
}

// The text with every character named in `values` replaced by its value.
std::string with(std::string_view text, const std::map<char, std::string>& values) {
    // Goes through the template once and never looks into inserted values, so a value may itself
    // contain a key character.
    std::string out;
    for (const char c : text) {
        auto it = values.find(c);
        out += it == values.end() ? std::string(1, c) : it->second;
    }
    return out;
}

// A solid magenta PNG.
std::string magenta_png() {
    // RGB without alpha, 8 bits per sample, 8 by 8 pixels. The pages stretch it to the size of a
    // slide by CSS.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    // The fill value is read as RGBA: ff red, 00 green, ff blue, ff alpha.
    gdk_pixbuf_fill(pb, 0xff00ffff);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
    // Built with an explicit size because PNG data contains zero bytes, at which a plain C string
    // would end.
    std::string png(buf, size);
    g_free(buf);
    g_object_unref(pb);
    return png;
}

// A loopback HTTP server: answers /assets/pixel.png with a solid PNG and
// keeps the path of every connection it accepts ("" when no request line
// came, as for a bare connection).
class LoopbackServer {
  public:
    // The port is known and the socket listens before the constructor returns, so a page can be
    // built with port() at once. The thread starts last, when the members serve() uses are ready.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        png_ = magenta_png();
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // serve() looks at this flag between connections. The join then makes sure the thread is
        // finished before the members it uses are destroyed.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, since the thread may add entries at the same time.
    std::vector<std::string> paths() {
        std::lock_guard lock(mu_);
        return paths_;
    }

  private:
    // Handles one connection after another. It is the only writer of paths_ and only appends, so
    // an index taken at accept stays valid.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit lets the loop return to stop_ even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::size_t entry = 0;
            {
                // The entry is made as soon as the connection is accepted, before any byte is
                // read. A preconnect that never sends a request is therefore counted too, as an
                // empty path.
                std::lock_guard lock(mu_);
                entry = paths_.size();
                paths_.emplace_back();
            }
            std::string req;
            char buf[2048];
            pollfd q{c, POLLIN, 0};
            // Reads until the blank line that ends the headers. A client that stays silent for 2 s
            // or closes ends the wait, and whatever arrived is used.
            while (req.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 2000) > 0) {
                const ssize_t r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                req.append(buf, static_cast<std::size_t>(r));
            }
            const auto sp = req.find(' ');
            // Takes the text between the first two spaces. In "GET /away HTTP/1.1" they are at 3
            // and 9, so 9 - 3 - 1 = 5 characters from position 4 give "/away".
            const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            {
                std::lock_guard lock(mu_);
                paths_[entry] = path;
            }
            // An empty body doubles as the mark for "not found", so every path but the one image
            // is answered with 404.
            std::string body = path == "/assets/pixel.png" ? png_ : "";
            std::string head = std::string(body.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                               "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string png_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards paths_, which the server thread writes and the test thread reads.
    std::mutex mu_;
    std::vector<std::string> paths_;
};

// Gives each test its own program, runtime folder and output root. A test calls start() itself, so
// it can first set up a server or choose extra environment entries.
class RenderThroughSocket : public ::testing::Test {
  protected:
    void start(std::vector<std::string> env = {}) {
        runtime_ = testing::make_temp_dir("qv-runtime-");
        fs::permissions(runtime_, fs::perms::owner_all);
        socket_ = runtime_ / "dravik-zara-rezizi-native-renderer-v1";
        program_ = std::make_unique<Program>(runtime_, std::move(env));
        ASSERT_GT(program_->pid, 0);
        ASSERT_TRUE(program_->wait_line("[zara-rezizi native] waiting for client on " + socket_.string()))
            << testing::read_file(program_->err_file);
        // Resolves links in the temporary path, so the paths a test builds from it can be compared
        // with the ones in the answers.
        out_root_ = fs::canonical(testing::make_temp_dir("qv-render-out-"));
    }
    void TearDown() override {
        // SIGTERM gives the program an orderly exit before its folders go; ~Program alone would
        // use SIGKILL. The check covers a test that never reached start().
        if (program_) program_->end(SIGTERM);
        std::error_code ec;
        fs::remove_all(runtime_, ec);
        fs::remove_all(out_root_, ec);
    }
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        // The folder must exist, since directory_iterator throws otherwise. Hidden files are
        // listed too, which the checks for leftover staged files depend on.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path runtime_, socket_, out_root_;
    std::unique_ptr<Program> program_;
};

TEST_F(RenderThroughSocket, DecksPagesAndStitchesPaintTheirColours) {
    QV_NEED_DISPLAY();
    start();
    // The name has spaces and UTF-8 letters outside ASCII, so the path is also tested through the
    // JSON request and the file names in the answer.
    const fs::path out = out_root_ / "out folder \xc3\xa9t\xc3\xa9";
    for (const std::string format : {"png", "jpeg"}) {
        SCOPED_TRACE(format);
        // Every slide, each its own colour at the job size.
        auto r = render(socket_, "every-" + format,
                        {{"html", deck_html()}, {"outputDir", out.string()}, {"width", 640}, {"height", 360},
                         {"pageImageFormat", format}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump() << testing::read_file(program_->err_file);
        const auto& result = r["result"];
        // The request has no "deck" key, so this also shows that deck mode is the default.
        EXPECT_EQ(result["mode"], "deck");
        ASSERT_EQ(result["slideFiles"].size(), 3u) << r.dump();
        for (int i = 0; i < 3; ++i) {
            const fs::path file = result["slideFiles"][i].get<std::string>();
            // The file name counts from 0 and ends in the format text as requested, for example
            // slide-0.png or slide-2.jpeg.
            EXPECT_EQ(file, out / ("slide-" + std::to_string(i) + "." + format));
            Image img(file);
            ASSERT_TRUE(img.pixbuf) << file;
            EXPECT_EQ(img.width, 640);
            EXPECT_EQ(img.height, 360);
            // The centre and two points close to opposite corners, so a slide that is shifted or
            // does not fill the 640 by 360 image is noticed.
            for (auto [x, y] : {std::pair{5, 5}, std::pair{320, 180}, std::pair{634, 354}})
                EXPECT_TRUE(near(img.at(x, y), kColours[i])) << i << " at " << x << "," << y << ": " << text(img.at(x, y));
        }

        // One index.
        r = render(socket_, "one-" + format,
                   {{"html", deck_html()}, {"outputDir", out.string()}, {"width", 640}, {"height", 360},
                    {"pageImageFormat", format}, {"index", 1}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        ASSERT_EQ(r["result"]["slideFiles"].size(), 1u);
        {
            // Index 1 is the second slide, so green is expected; red or blue would mean a wrong
            // count.
            Image img(r["result"]["slideFiles"][0].get<std::string>());
            ASSERT_TRUE(img.pixbuf);
            EXPECT_TRUE(near(img.at(320, 180), kColours[1])) << text(img.at(320, 180));
        }

        // Stitched: the colours stacked in order.
        r = render(socket_, "stitch-" + format,
                   {{"html", deck_html()}, {"outputDir", out.string()}, {"width", 640}, {"height", 360},
                    {"pageImageFormat", format}, {"stitch", true}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        // Three slides of 360 pixels each: 3 * 360 = 1080. The samples below are taken at the
        // middle of each band, at y = 180, 540 and 900.
        EXPECT_EQ(r["result"]["height"], 1080);
        {
            Image img(r["result"]["slideFiles"][0].get<std::string>());
            ASSERT_TRUE(img.pixbuf);
            EXPECT_EQ(img.width, 640);
            EXPECT_EQ(img.height, 1080);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(near(img.at(320, 360 * i + 180), kColours[i])) << i << ": " << text(img.at(320, 360 * i + 180));
        }

        // Page mode: a document taller than the job is captured whole.
        r = render(socket_, "page-" + format,
                   {{"html", "<html><body style=\"margin:0\"><div style=\"height:700px;background:#ff0000\"></div>"
                             "<div style=\"height:800px;background:#0000ff\"></div></body></html>"},
                    {"outputDir", out.string()}, {"width", 640}, {"height", 360}, {"pageImageFormat", format},
                    {"deck", false}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        EXPECT_EQ(r["result"]["mode"], "page");
        // The answer repeats the height of the job, while the image itself is as tall as the
        // document: 700 + 800 = 1500.
        EXPECT_EQ(r["result"]["height"], 360);
        {
            Image img(r["result"]["slideFiles"][0].get<std::string>());
            ASSERT_TRUE(img.pixbuf);
            EXPECT_EQ(img.width, 640);
            EXPECT_EQ(img.height, 1500);
            // y = 100 lies in the red block, which ends at 700, and y = 1400 in the blue one, far
            // below the 360 pixels of the view.
            EXPECT_TRUE(near(img.at(320, 100), kColours[0])) << text(img.at(320, 100));
            EXPECT_TRUE(near(img.at(320, 1400), kColours[2])) << text(img.at(320, 1400));
        }
    }
    // Nothing staged is left behind.
    for (const auto& name : names_in(out)) EXPECT_NE(name.rfind(".native-render-", 0), 0u) << name;
}

// The base element is the page's base, yet what resolves against it is not
// fetched: the slide is green when the page sees its base, and the image
// the server would paint magenta never loads.
TEST_F(RenderThroughSocket, BaseHrefIsThePagesBaseButNothingIsFetchedFromIt) {
    QV_NEED_DISPLAY();
    LoopbackServer server;
    start();
    // Ends in a slash, so "pixel.png" resolves to /assets/pixel.png, the one path the server
    // answers with an image. A fetch would therefore be visible in the picture and not just fail.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/assets/";
    // The HTML has no base element of its own; the address reaches the page through "baseHref"
    // below. The script compares document.baseURI with the same text.
    const std::string html = with(R"page(<html><head></head><body style="margin:0">
<div class=slide id=s style="width:640px;height:360px;background:#ff0000">
<img src="pixel.png" style="display:block;width:640px;height:360px"></div>
<script>if(document.baseURI==='@')document.getElementById('s').style.background='#00a000'</script></body></html>)page",
                                  {{'@', base}});
    auto r = render(socket_, "based",
                    {{"html", html},
                     {"outputDir", (out_root_ / "b").string()},
                     {"width", 640},
                     {"height", 360},
                     {"baseHref", base}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << testing::read_file(program_->err_file);
    Image img(r["result"]["slideFiles"][0].get<std::string>());
    ASSERT_TRUE(img.pixbuf);
    // The colour tells the cases apart: green means the base was seen and no image covers the
    // slide, red that the base was not seen, magenta that the image was loaded.
    EXPECT_TRUE(near(img.at(320, 180), kColours[1])) << text(img.at(320, 180));
    // The message is only evaluated when the check fails, and then the list has an entry for
    // front() to return.
    EXPECT_TRUE(server.paths().empty()) << server.paths().front();
}

// A deck tries every way a page has to reach a server on this computer;
// the server accepts no connection at all, while data: and blob: images
// still paint their slides.
TEST_F(RenderThroughSocket, ADeckReachesNoServerButDataAndBlobResourcesLoad) {
    QV_NEED_DISPLAY();
    LoopbackServer server;
    start();
    // Base64 lets one PNG serve both ways: as a data: address in the first slide, and decoded by
    // atob into a Blob for the second.
    const std::string png = util::base64_encode(magenta_png());
    // @ stands for the server, $ for the image's Base64 text.
    const std::string html =
        with(R"page(<html><head><link rel=preconnect href="@/"><link rel=dns-prefetch href="@/">
<link rel=prefetch href="@/prefetch"><link rel=preload as=image href="@/preload">
<link rel=modulepreload href="@/modulepreload"><link rel=stylesheet href="@/stylesheet"><link rel=icon href="@/icon">
<style>@import url("@/import");body{margin:0;background:url("@/background")}
@font-face{font-family:f;src:url("@/font")}.slide{font-family:f}</style><script src="@/script"></script></head><body>
<div class=slide><img src="data:image/png;base64,$" style="display:block;width:640px;height:360px"></div>
<div class=slide id=s1></div>
<img src="@/img"><img srcset="@/srcset 1x"><video src="@/video" poster="@/poster"></video><audio src="@/audio"></audio>
<object data="@/object"></object><embed src="@/embed"><iframe src="@/iframe"></iframe><svg><image href="@/svg"/></svg>
<input type=image src="@/input"><a id=a ping="@/ping" href="@/link">a</a><form id=f method=post action="@/form"></form>
<script>
const H='@', quiet=p=>p.catch(()=>{});
try{const x=new XMLHttpRequest();x.open('GET',H+'/xhr',false);x.send()}catch(e){}
quiet(fetch(H+'/fetch'));quiet(fetch(H+'/keepalive',{method:'POST',body:'x',keepalive:true}));
try{new WebSocket(H.replace('http:','ws:')+'/socket')}catch(e){}
try{new EventSource(H+'/events')}catch(e){}
try{navigator.sendBeacon(H+'/beacon','x')}catch(e){}
try{new Worker(H+'/worker')}catch(e){}
try{new Worker(URL.createObjectURL(new Blob(["fetch('"+H+"/from-blob-worker')"])))}catch(e){}
quiet(import(H+'/module'));new Image().src=H+'/new-image';
document.write('<img src="'+H+'/written">');
document.getElementById('a').click();
try{document.getElementById('f').submit()}catch(e){}
const b=atob('$'),u=new Uint8Array(b.length);for(let i=0;i<b.length;i++)u[i]=b.charCodeAt(i);
const img=new Image();img.setAttribute('style','display:block;width:640px;height:360px');
img.src=URL.createObjectURL(new Blob([u],{type:'image/png'}));document.getElementById('s1').appendChild(img);
</script></body></html>)page",
             {{'@', "http://127.0.0.1:" + std::to_string(server.port())}, {'$', png}});
    auto r = render(socket_, "reach",
                    {{"html", html},
                     {"outputDir", (out_root_ / "r").string()},
                     {"width", 640},
                     {"height", 360}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << testing::read_file(program_->err_file);
    ASSERT_EQ(r["result"]["slideFiles"].size(), 2u) << r.dump();
    for (int i = 0; i < 2; ++i) {
        Image img(r["result"]["slideFiles"][i].get<std::string>());
        ASSERT_TRUE(img.pixbuf);
        // Magenta is the colour of the embedded PNG and not of any slide background, so it proves
        // that the image was loaded and painted.
        EXPECT_TRUE(near(img.at(320, 180), Rgb{255, 0, 255}))
            << i << ": " << text(img.at(320, 180));
    }
    // A second job gives anything the first one queued time to arrive.
    r = render(socket_, "after",
               {{"html", deck_html()}, {"outputDir", (out_root_ / "r").string()}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    // One copy is used for both the check and the message, so they agree even if another
    // connection arrives in between.
    const auto paths = server.paths();
    EXPECT_TRUE(paths.empty()) << paths.size() << " connections, the first for \"" << paths.front()
                               << "\"";
}

TEST_F(RenderThroughSocket, ChainFailuresAPageCanCause) {
    QV_NEED_DISPLAY();
    start();
    const fs::path out = out_root_ / "f";
    // An empty `error` marks a job that must succeed. Indices start at 0, so 3 is the first one
    // past a deck of three, and 1 is already too far for a page, which has a single image. One
    // slide of 4000 pixels fits under the stitching limit of 8192, but three need 12000.
    struct Case {
        nlohmann::json input;
        std::string error;
    } cases[] = {
        {{{"html", "<p>no surfaces</p>"}}, "no slide surfaces found"},
        {{{"html", deck_html()}, {"index", 3}}, "slide index is out of range"},
        {{{"html", "<p>page</p>"}, {"deck", false}, {"index", 1}}, "slide index is out of range"},
        {{{"html", "<div class=slide></div>"}, {"stitch", true}, {"height", 4000}}, ""},
        {{{"html", "<div class=slide></div><div class=slide></div><div class=slide></div>"},
          {"stitch", true},
          {"height", 4000}},
         "stitched deck is taller than 8192 pixels"},
    };
    int n = 0;
    for (auto& c : cases) {
        c.input["outputDir"] = out.string();
        c.input["width"] = 640;
        auto r = render(socket_, "fail" + std::to_string(n++), c.input);
        if (c.error.empty()) {
            EXPECT_EQ(r.value("ok", false), true) << r.dump();
            continue;
        }
        // Compares the whole object, so a failure may carry nothing beyond "ok" and the message.
        EXPECT_EQ(r, (nlohmann::json{{"ok", false}, {"error", {{"message", c.error}}}})) << c.input.dump();
    }
    // The count of 0 belongs to the first case, whose page has no element of class slide.
    EXPECT_TRUE(program_->has_line("[zara-rezizi native] DOM inspection payload: {\"count\":0}"));
}

TEST_F(RenderThroughSocket, ThePageIsKeptInsideItsView) {
    QV_NEED_DISPLAY();
    LoopbackServer server;
    start();
    const fs::path out = out_root_ / "safe";
    // The file goes into the job's own output folder, so the page can try it both by relative name
    // and by full file address. The folder must exist before the stream can create the file.
    fs::create_directories(out);
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the job starts.
        std::ofstream(out / "secret.txt") << "SECRET";
    }
    const std::string away = "http://127.0.0.1:" + std::to_string(server.port()) + "/away";
    // Green when the page found no handler and read nothing; red otherwise.
    const std::string html =
        "<html><head></head><body style=\"margin:0\"><div class=slide id=s style=\"background:#00a000\"></div>"
        "<script>let bad=false;"
        "if(window.webkit&&window.webkit.messageHandlers&&Object.keys(window.webkit.messageHandlers).length)bad=true;"
        "if(window.__QV__)bad=true;"
        "try{const x=new XMLHttpRequest();x.open('GET','secret.txt',false);x.send();"
        "if(x.responseText.indexOf('SECRET')>=0)bad=true}catch(e){}"
        "try{const x=new XMLHttpRequest();x.open('GET','file://" +
        (out / "secret.txt").string() +
        "',false);x.send();if(x.responseText.indexOf('SECRET')>=0)bad=true}catch(e){}"
        "if(bad)document.getElementById('s').style.background='#ff0000';"
        "location.href='" + away + "';window.open('" + away + "');</script></body></html>";
    // The reads in the page are synchronous, so the colour is settled before the script tries to
    // navigate and to open a window. The picture must still show the slide after both attempts.
    auto r = render(socket_, "safe", {{"html", html}, {"outputDir", out.string()}, {"width", 640}, {"height", 360}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << testing::read_file(program_->err_file);
    Image img(r["result"]["slideFiles"][0].get<std::string>());
    ASSERT_TRUE(img.pixbuf);
    EXPECT_TRUE(near(img.at(320, 180), kColours[1])) << text(img.at(320, 180));
    // Looks only for the request path of the navigation and the new window; an empty list passes
    // as well.
    for (const auto& p : server.paths()) EXPECT_NE(p, "/away");
}

// The web processes below the program that are still running (an ended,
// unreaped one has no command line).
std::set<std::uint32_t> web_processes_of(std::uint32_t root) {
    const auto all = platform::process_snapshot();
    // Starts with the root and gathers its descendants at any depth, all from one snapshot.
    std::set<std::uint32_t> below{root};
    // The snapshot may list a process before its parent, so passes repeat until one adds nothing.
    // If a grandchild comes first, pass one adds the child, pass two the grandchild, and pass
    // three ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all)
            if (below.count(p.parent_pid) && below.insert(p.pid).second) grew = true;
    }
    std::set<std::uint32_t> out;
    for (const auto& p : all) {
        if (p.pid == root || !below.count(p.pid) || p.command_line.empty()) continue;
        // Compares the start of the file name without its folder, so the place where WebKit is
        // installed does not matter.
        if (fs::path(p.command_line[0]).filename().string().rfind("WebKitWebProcess", 0) == 0)
            out.insert(p.pid);
    }
    return out;
}

// A script that never returns keeps the staged page from ever loading; the
// watchdog answers, and the page's web process ends with the job.
TEST_F(RenderThroughSocket, APageThatNeverLoadsEndsByTheWatchdog) {
    QV_NEED_DISPLAY();
    // Both limits are in milliseconds and lie far below the 90 s that ask_socket waits, so the
    // answer arrives before the test's own read gives up. The first is 4 s shorter than the
    // second, and the error expected below is the watchdog's.
    start({"QV_TEST_RENDER_WATCHDOG_MS=12000", "QV_TEST_RENDER_WAIT_MS=16000"});
    const fs::path out = out_root_ / "hang";
    const auto pid = static_cast<std::uint32_t>(program_->pid);
    const std::string html =
        "<html><body><div class=slide></div><script>for(;;){}</script></body></html>";
    // Taken before the job is sent, so web processes the program already had are not mistaken for
    // the job's.
    const auto before = web_processes_of(pid);
    // render() blocks until the answer comes, so it runs on another thread while this one watches
    // the process list.
    auto answer = std::async(std::launch::async, [&] {
        return render(socket_, "hang", {{"html", html}, {"outputDir", out.string()}});
    });
    // The job's own web process: the one that was not there before.
    std::set<std::uint32_t> job_processes;
    // Takes a new list about every 100 ms until the answer is there and collects every process id
    // seen, so one that lives only for part of the job can be caught as well.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        for (auto p : web_processes_of(pid))
            if (!before.count(p)) job_processes.insert(p);
    auto r = answer.get();
    EXPECT_EQ(r, (nlohmann::json{{"ok", false}, {"error", {{"message", "Native WebView2 render watchdog expired"}}}}));
    // Without this the checks below would pass with nothing to look for.
    ASSERT_FALSE(job_processes.empty()) << "no web process of the job was seen";
    const auto job_process_left = [&] {
        const auto now = web_processes_of(pid);
        for (auto p : job_processes)
            if (now.count(p)) return true;
        return false;
    };
    // A bound on the wait, not a measure of speed.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (job_process_left() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asks once more, because the loop above may have ended either by the processes being gone or
    // by the time limit.
    EXPECT_FALSE(job_process_left())
        << "the looping page's web process still runs after the answer";
    // Nothing appears later, the staged page is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // names_in throws when the folder is missing, so this also needs the job to have created it.
    EXPECT_TRUE(names_in(out).empty());
    // The next job runs as usual.
    r = render(socket_, "after", {{"html", deck_html()}, {"outputDir", out.string()}, {"width", 640}, {"height", 360}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump() << testing::read_file(program_->err_file);
}

}  // namespace
}  // namespace qv::gui_test
