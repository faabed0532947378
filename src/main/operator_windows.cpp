/*
 * Keeps an on-screen indicator in step with the operator status a local HTTP endpoint reports. The
 * windows are built hidden, then a detached thread polls: it fetches the status, parses it
 * strictly, and shows, moves or hides the windows. That thread does its window work through tasks
 * posted to the main thread, and waits where it needs an answer. A poll is skipped while nothing
 * is shown and the bridge's state file is unchanged. The loop ends at shutdown or once a poll
 * finds a window missing.
 */
#include "main/operator_windows.hpp"

#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/shutdown.hpp"
#include "backend/bridge.hpp"
#include "main/crash_log.hpp"
#include "platform/folder_watch.hpp"
#include "platform/thread.hpp"
#include "platform/user_dirs.hpp"
#include "settings/bridge_token.hpp"
#include "util/json_utf8.hpp"

namespace qv::operator_windows {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Clamps instead of wrapping, so sums made in 64 bits come back as usable coordinates: 2147483647
// + 18 stays 2147483647.
std::int32_t sat(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

bool read_i32(const json& o, const char* key, std::int32_t& out) {
    auto it = o.find(key);
    // A number written with a fraction, such as 12.0, is not an integer here and is refused. `out`
    // is written only on success.
    if (it == o.end() || !it->is_number_integer()) return false;
    const auto v = it->get<std::int64_t>();
    // A value above the signed 64-bit range would wrap in the conversion above:
    // 18446744073709551615 becomes -1 and would pass the range check below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT32_MAX) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// GET of the operator status, bounded by 650 ms in all. None on any failure.
std::optional<std::string> fetch_status_body(std::uint16_t port, const std::string& token) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const std::string request = "GET /admin/windows-operator/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nX-Dravik-Admin-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
    std::string response;
    // Becomes true only when the server closes the connection; a timeout or another error leaves
    // it false and the partial response is dropped.
    bool done = false;
    std::array<char, 4096> buffer{};
    // A std::function so that the handler can start the next read through it. The handlers hold
    // references to these locals, which works because they run only inside run_for below.
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](std::error_code ec, std::size_t n) {
            // Bytes can arrive together with an error, so they are kept before `ec` is looked at.
            response.append(buffer.data(), n);
            if (ec) {
                done = ec == asio::error::eof;
                return;
            }
            read_more();
        });
    };
    socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, [&](std::error_code ec) {
        if (ec) return;
        asio::async_write(socket, asio::buffer(request), [&](std::error_code wec, std::size_t) {
            if (!wec) read_more();
        });
    });
    // Returns early when no operation is left, so a refused connection does not use up the whole
    // time.
    io.run_for(std::chrono::milliseconds(650));
    if (!done) return std::nullopt;
    const auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos || response.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    const auto sp = response.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so the number is read from position 9.
    const int status = std::atoi(response.c_str() + sp + 1);
    if (status >= 400 && status <= 599) return std::nullopt;
    std::string head = response.substr(0, head_end);
    // Header names and values may come in any case; only the head is lowered, and the body keeps
    // its own.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = response.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        std::string plain;
        std::size_t at = 0;
        while (true) {
            const auto eol = body.find("\r\n", at);
            if (eol == std::string::npos) return std::nullopt;
            // For "5\r\nhello\r\n0\r\n\r\n" the size is 5, the data starts at 3 and the next size
            // line at 10, where 0 ends the body. The number is hexadecimal, and reading stops at
            // the first character that is not a hex digit.
            const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0) break;
            if (eol + 2 + size > body.size()) return std::nullopt;
            plain += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        body = std::move(plain);
    }
    return body;
}

void hide_all(platform::Shell& shell) {
    (void)shell.hide_window(kIndicator);
    (void)shell.hide_window(kCursor);
    (void)shell.hide_window(kScreenGlow);
}

// Runs a query on the main thread and waits for its answer.
template <class T>
std::optional<T> ask_main(std::function<std::optional<T>(platform::Shell&)> query) {
    // Shared because a std::function must be copyable and a promise is not.
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto answer = promise->get_future();
    if (!app::post_to_main([query, promise](app::App& app) { promise->set_value(query(app.shell())); }))
        return std::nullopt;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

// Asks the main thread for the monitors and then the indicator's size, works out the place on the
// calling thread, and posts one last task that applies it. Without monitors or a size the
// indicator is still updated and shown, just not moved.
void place_operator_indicator(const std::optional<SelectedWindow>& selected) {
    auto monitors = ask_main<std::vector<platform::MonitorRect>>(
        [](platform::Shell& s) -> std::optional<std::vector<platform::MonitorRect>> {
            auto m = s.monitors();
            if (!m) return std::nullopt;
            return *m;
        });
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    if (monitors && !monitors->empty()) {
        auto size = ask_main<std::pair<int, int>>(
            [](platform::Shell& s) -> std::optional<std::pair<int, int>> {
                auto r = s.outer_size(kIndicator);
                if (!r) return std::nullopt;
                return *r;
            });
        if (size) position = indicator_position(*monitors, selected, size->first);
    }
    const std::string script =
        indicator_script(selected, bridge::current_bridge_port(), settings::process_bridge_admin_token());
    (void)app::post_to_main([position, script](app::App& app) {
        auto& shell = app.shell();
        if (position) (void)shell.move_window(kIndicator, position->first, position->second);
        (void)shell.eval_script(kIndicator, script);
        (void)shell.show_window(kIndicator);
    });
}

bool all_windows_exist() {
    auto exist = ask_main<bool>([](platform::Shell& s) -> std::optional<bool> {
        return s.has_window(kIndicator) && s.has_window(kCursor) && s.has_window(kScreenGlow);
    });
    // No answer counts as missing windows, which ends the status loop.
    return exist.value_or(false);
}

// What the bridge keeps in the data folder about itself. It writes the file
// anew whenever what it serves on the status endpoint may have changed (its
// start, its end, its operator's state), so while the text stands and
// nothing is shown there is nothing to ask it. The folder's change notices
// say when the text is worth reading again.
class BridgeStamp {
  public:
    BridgeStamp() {
        if (auto dir = platform::data_dir()) {
            file_ = *dir / bridge::kBridgeStateFile;
            watch_ = std::make_unique<platform::FolderWatch>(*dir);
        }
    }
    const std::string& current() {
        // Without a data directory there is no watch either, so this return also keeps the next
        // line from using a null pointer.
        if (file_.empty()) return text_;
        auto token = watch_->token();
        // A watch that gives no token never matches, and the file is then read on every call.
        if (token && token == token_) return text_;
        // The token is taken before the file is read: a change during the read brings a new token
        // next time, and the text is read again.
        token_ = std::move(token);
        std::ifstream in(file_, std::ios::binary);
        // A file that cannot be opened reads as empty text, so its removal also counts as a
        // change.
        text_ = in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                   : std::string();
        return text_;
    }

  private:
    std::filesystem::path file_;
    std::unique_ptr<platform::FolderWatch> watch_;
    std::optional<std::string> token_;
    std::string text_;
};

void operator_status_loop() {
    const auto start = Clock::now();
    // Set back one full period so that the first pass polls at once.
    auto last_poll = start - std::chrono::milliseconds(500);
    auto last_active = start;
    bool shown = false;
    std::optional<std::string> asked_at;  // the stamp of the last poll
    BridgeStamp stamp_of_bridge;
    while (!exit_cleanup::shutting_down()) {
        const auto now = Clock::now();
        if (now - last_poll >= std::chrono::milliseconds(500)) {
            const std::string& stamp = stamp_of_bridge.current();
            // Hidden and the bridge unchanged: a poll would hide what is
            // hidden already, or leave it so.
            if (shown || stamp != asked_at) {
                if (!all_windows_exist()) return;
                last_poll = now;
                // Noted before the request goes out, so a change of the file while the request
                // runs leads to another poll.
                asked_at = stamp;
                std::optional<OperatorStatus> status;
                if (auto body =
                        fetch_status_body(bridge::current_bridge_port(), settings::process_bridge_admin_token()))
                    status = parse_operator_status(*body);
                if (status && is_active(*status)) {
                    last_active = Clock::now();
                    place_operator_indicator(status->job->selected_window);
                    (void)app::post_to_main([](app::App& app) {
                        (void)app.shell().hide_window(kCursor);
                        (void)app.shell().hide_window(kScreenGlow);
                    });
                    shown = true;
                } else if (status || (shown && Clock::now() - last_active > std::chrono::seconds(30))) {
                    (void)app::post_to_main([](app::App& app) { hide_all(app.shell()); });
                    shown = false;
                }
            }
        }
        // Shown, the indicator follows the operator closely; hidden, the
        // stamp is looked at once per poll period.
        std::this_thread::sleep_for(std::chrono::milliseconds(shown ? 100 : 500));
    }
}

}  // namespace

std::vector<platform::WindowSpec> operator_window_specs() {
    // What the three have in common: hidden at first, borderless, transparent, on top, and not
    // focusable, so that they do not take the keyboard from the application being worked on.
    auto base = [](const char* label, const char* page, const char* title, int w, int h) {
        platform::WindowSpec s;
        s.label = label;
        s.page = page;
        s.title = title;
        s.width = w;
        s.height = h;
        s.visible = false;
        s.resizable = false;
        s.decorations = false;
        s.transparent = true;
        s.shadow = false;
        s.always_on_top = true;
        s.focusable = false;
        s.skip_taskbar = true;
        return s;
    };
    auto indicator = base(kIndicator, "windows-operator-overlay.html", "Quorvel Windows Operator", 480, 96);
    indicator.min_width = 480;
    indicator.min_height = 96;
    auto cursor = base(kCursor, "windows-operator-cursor.html", "Quorvel Computer Control Cursor", 96, 96);
    cursor.min_width = 96;
    cursor.min_height = 96;
    // Cursor and glow let clicks through to what lies beneath; the indicator does not set this.
    cursor.click_through = true;
    auto glow = base(kScreenGlow, "windows-operator-screen-glow.html",
                     "Quorvel Computer Control Screen Glow", 800, 600);
    glow.click_through = true;
    return {indicator, cursor, glow};
}

Result<void> create_operator_windows(app::App& app) {
    // The windows come before the thread, since the loop returns for good when its first poll
    // finds one missing.
    for (const auto& spec : operator_window_specs()) QV_TRY(app.shell().create_window(spec));
    if (!platform::start_detached_thread(operator_status_loop)) crash::fatal("failed to spawn thread");
    return {};
}

std::optional<OperatorStatus> parse_operator_status(std::string_view body) {
    if (!::qv::json::is_valid_utf8(body)) return std::nullopt;
    // A member given twice refuses the whole status.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == json::parse_event_t::key && !keys.empty() &&
            !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    // The last argument turns exceptions off; malformed text gives a discarded value, tested on
    // the next line.
    json v = json::parse(body.begin(), body.end(), check, false);
    if (duplicate || v.is_discarded() || !v.is_object()) return std::nullopt;
    OperatorStatus s;
    auto running = v.find("running");
    if (running == v.end() || !running->is_boolean()) return std::nullopt;
    s.running = running->get<bool>();
    // "stopped" may be absent and then stays false, but a value of another type refuses the
    // status, as it does for the other members read here. A null "job" or "selectedWindow" counts
    // as absent.
    if (auto st = v.find("stopped"); st != v.end()) {
        if (!st->is_boolean()) return std::nullopt;
        s.stopped = st->get<bool>();
    }
    if (auto j = v.find("job"); j != v.end() && !j->is_null()) {
        if (!j->is_object()) return std::nullopt;
        OperatorJob job;
        auto state = j->find("state");
        if (state == j->end() || !state->is_string()) return std::nullopt;
        job.state = state->get<std::string>();
        if (auto w = j->find("selectedWindow"); w != j->end() && !w->is_null()) {
            if (!w->is_object()) return std::nullopt;
            SelectedWindow win;
            auto title = w->find("title");
            if (title == w->end() || !title->is_string()) return std::nullopt;
            win.title = title->get<std::string>();
            if (!read_i32(*w, "x", win.x) || !read_i32(*w, "y", win.y) || !read_i32(*w, "width", win.width) ||
                !read_i32(*w, "height", win.height))
                return std::nullopt;
            job.selected_window = std::move(win);
        }
        s.job = std::move(job);
    }
    return s;
}

bool is_active(const OperatorStatus& s) {
    // This check of `job` is what lets the status loop use status->job without testing it again.
    if (!s.running || s.stopped || !s.job) return false;
    const auto& st = s.job->state;
    return st == "running" || st == "awaiting_approval" || st == "awaiting_ceo";
}

std::optional<std::pair<std::int32_t, std::int32_t>> indicator_position(
    const std::vector<platform::MonitorRect>& monitors, const std::optional<SelectedWindow>& selected,
    std::int32_t outer_width) {
    if (monitors.empty()) return std::nullopt;
    // Stays the first monitor when nothing is selected or the centre lies on none of them, as with
    // a window moved off screen.
    const platform::MonitorRect* chosen = &monitors.front();
    if (selected) {
        const std::int32_t cx = sat(std::int64_t{selected->x} + selected->width / 2);
        const std::int32_t cy = sat(std::int64_t{selected->y} + selected->height / 2);
        for (const auto& m : monitors) {
            // The right and bottom edges are excluded, so a centre on the border of two adjoining
            // monitors belongs to one of them.
            if (m.x <= cx && cx < sat(std::int64_t{m.x} + m.width) && m.y <= cy &&
                cy < sat(std::int64_t{m.y} + m.height)) {
                chosen = &m;
                break;
            }
        }
    }
    // With a monitor at x 1920, 1280 wide, and an indicator 480 wide, this is 1920 + 800 / 2 =
    // 2320. On a monitor narrower than the indicator the difference is negative and it overhangs
    // both sides equally.
    const std::int32_t x = sat(std::int64_t{chosen->x} + sat(std::int64_t{chosen->width} - outer_width) / 2);
    const std::int32_t y = sat(std::int64_t{chosen->y} + 18);
    return std::pair(x, y);
}

std::string indicator_script(const std::optional<SelectedWindow>& selected, std::uint16_t port,
                             const std::string& token) {
    json config = {{"target", selected ? selected->title : "selecting an application"},
                   {"port", port},
                   {"token", token}};
    // The first half of the && skips the call while the page has not yet defined the function.
    // Dumping as JSON escapes quotes and backslashes in the title, so it remains one string
    // literal; invalid UTF-8 is replaced instead of making dump throw.
    return "window.configureWindowsOperatorIndicator && window.configureWindowsOperatorIndicator(" +
           config.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
}

}  // namespace qv::operator_windows
