#pragma once
// The embedded terminal: the user's shell on a pseudo-terminal, fed one line
// per text from the page, its output sent back as `terminal-output` events.
// The terminal carries output and errors alike, so the two are not told apart.
#include <cstdint>
#include <filesystem>
#include <string>

#include "terminal/terminal_state.hpp"
#include "util/result.hpp"

namespace qv::terminal {

inline constexpr std::uint16_t kStartColumns = 120;
inline constexpr std::uint16_t kStartRows = 32;

// $SHELL when it is an absolute path to an executable file, else /bin/sh.
std::filesystem::path shell_program();

// Ends the shell recorded before, then starts a new one; "Terminal spawned".
Result<std::string> spawn_terminal(TerminalState& state);
Result<void> send_terminal_input(TerminalState& state, const std::string& input);
// "C" sends Ctrl+C (0x03), "D" Ctrl+D (0x04).
Result<void> send_terminal_control(TerminalState& state, const std::string& control);
// Ends the shell (not what it left running on its own) and forgets it.
void kill_terminal(TerminalState& state);

}  // namespace qv::terminal
