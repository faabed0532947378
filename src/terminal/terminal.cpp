#include "terminal/terminal.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "backend/tracked_children.hpp"
#include "platform/env.hpp"
#include "platform/pty.hpp"
#include "util/json_utf8.hpp"

namespace qv::terminal {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1024;

// The kill of a shell: SIGKILL to the shell alone, then our end of the
// terminal closes, so what runs on it gets the hang-up of a closed terminal;
// programs that left the terminal run on.
void end_shell(const std::shared_ptr<platform::PtyChild>& child) {
    if (!child) return;
    (void)child->kill();
    child->close_master();
}

// Every chunk as it is read, each decoded on its own; at the end the shell
// is waited for and leaves the tracked set before its id is given back.
void stream_terminal_output(std::shared_ptr<platform::PtyChild> child) {
    char buffer[kChunk] = {};
    for (;;) {
        auto n = child->read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        std::string text = json::to_valid_utf8(std::string_view(buffer, *n));
        app::post_to_main([text = std::move(text)](app::App& app) { app.emit("terminal-output", text); });
    }
    // With the terminal gone the writer's next write fails, so it ends and
    // later sends learn that the shell is gone.
    child->close_master();
    const std::uint32_t pid = child->pid();
    child->wait_exit([pid] { backend::untrack_child_process(pid); });
}

}  // namespace

fs::path shell_program() {
    if (auto shell = platform::get_env("SHELL"); shell && !shell->empty() && shell->front() == '/') {
        if (auto found = platform::find_in_path(*shell)) return *found;
    }
    return "/bin/sh";
}

Result<std::string> spawn_terminal(TerminalState& state) {
    {
        std::lock_guard lock(state.child_mutex);
        end_shell(std::exchange(state.child, nullptr));
    }
    {
        std::lock_guard lock(state.input_mutex);
        state.input_sender.reset();
    }
    auto [tx, rx] = off_thread::TextChannel::make();
    {
        std::lock_guard lock(state.input_mutex);
        state.input_sender.emplace(std::move(tx));
    }
    platform::PtySpawnOptions options;
    options.program = shell_program();
    options.env = platform::current_environment();
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) options.cwd = cwd;
    options.columns = kStartColumns;
    options.rows = kStartRows;
    auto spawned = platform::spawn_pty(options);
    if (!spawned) return err("Failed to spawn shell: " + spawned.error());
    std::shared_ptr<platform::PtyChild> child = std::move(spawned).value();
    // Tracked until the reader has seen it end, so the exit ends it too.
    backend::track_child_process(child->pid());
    off_thread::spawn_detached([rx = std::make_shared<off_thread::TextChannel::Receiver>(std::move(rx)), child] {
        off_thread::write_terminal_input(std::move(*rx),
                                         [&child](std::string_view data) { return child->write_all(data); });
    });
    off_thread::spawn_detached([child] { stream_terminal_output(child); });
    {
        std::lock_guard lock(state.child_mutex);
        state.child = child;
    }
    return std::string("Terminal spawned");
}

Result<void> send_terminal_input(TerminalState& state, const std::string& input) {
    std::lock_guard lock(state.input_mutex);
    if (!state.input_sender) return err("No terminal process");
    if (!state.input_sender->send(input)) return err("Failed to send input: sending on a disconnected channel");
    return {};
}

Result<void> send_terminal_control(TerminalState& state, const std::string& control) {
    std::lock_guard lock(state.input_mutex);
    if (!state.input_sender) return err("No terminal process");
    std::string byte;
    if (control == "C")
        byte = "\x03";
    else if (control == "D")
        byte = "\x04";
    else
        return err("Unknown control: " + control);
    if (!state.input_sender->send(byte)) return err("Failed to send control: sending on a disconnected channel");
    return {};
}

void kill_terminal(TerminalState& state) {
    std::shared_ptr<platform::PtyChild> child;
    {
        std::lock_guard lock(state.child_mutex);
        child = std::exchange(state.child, nullptr);
    }
    end_shell(child);
    std::lock_guard lock(state.input_mutex);
    state.input_sender.reset();
}

}  // namespace qv::terminal
