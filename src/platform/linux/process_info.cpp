/*
 * Answers questions about processes from signal 0 and /proc: whether a PID is in use, whether it
 * runs a given binary, and who listens on a TCP port. The port queries work in two steps, first
 * collecting the inodes of matching listening sockets, then looking for those inodes among a
 * process's open descriptors. Nothing is cached, so an answer can be out of date as soon as it
 * returns.
 */
#include "platform/process_info.hpp"
#include "platform/process_identity.hpp"
#include "platform/listening.hpp"
#include "platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <limits>

#include <system_error>

namespace qv::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
    // kill() gives zero and negative ids a group meaning, so 0 and values that would turn negative
    // in pid_t must stop here.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 delivers nothing and only runs the checks; a zombie still counts as existing.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // there, but someone else's
}

bool process_is_own_run_of(std::uint32_t pid, const std::filesystem::path& executable) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat proc_st {};
    if (::stat(dir.c_str(), &proc_st) != 0 || proc_st.st_uid != ::getuid()) return false;
    struct stat exe_st {};
    struct stat want_st {};
    if (::stat((dir + "/exe").c_str(), &exe_st) != 0) return false;
    if (::stat(executable.c_str(), &want_st) != 0) return false;
    // Device and inode identify the file itself, so a symlink to the binary matches, while a new
    // file put at the same path does not match a process still running the old one.
    return exe_st.st_dev == want_st.st_dev && exe_st.st_ino == want_st.st_ino;
}

namespace {

// Inodes of listening sockets on `port` in one /proc/net table; the local
// address must be the loopback address or the wildcard.
void listening_inodes(const char* table, std::uint16_t port, bool v6, std::set<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
            continue;
        if (state != "0A") continue;  // TCP_LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is in hex: "0100007F:1F90" gives 0x1F90, which is 8080.
        unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (p != port) continue;
        const std::string addr = local.substr(0, colon);
        bool ok = false;
        if (!v6) {
            ok = addr == "00000000" || addr == "0100007F";
        } else {
            ok = addr == "00000000000000000000000000000000" ||   // ::
                 addr == "00000000000000000000000001000000" ||   // ::1
                 addr == "0000000000000000FFFF00000100007F";     // ::ffff:127.0.0.1
        }
        if (ok) out.insert(inode);
    }
}

}  // namespace

namespace {

std::set<std::string> listening_socket_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, false, inodes);
    // An IPv6 socket can take IPv4 connections too, so both tables count; one that cannot be
    // opened adds nothing.
    listening_inodes("/proc/net/tcp6", port, true, inodes);
    return inodes;
}

// Whether one of the process's open descriptors is one of `inodes`.
bool holds_socket(std::uint32_t pid, const std::set<std::string>& inodes) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // A descriptor folder we may not read ends the loop at once, so that process counts as not
    // holding the socket.
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(it->path(), lec).string();
        if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        // For "socket:[12345]", 14 characters long, this takes 5 from offset 8: "12345".
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

}  // namespace

bool process_listens_on(std::uint32_t pid, std::uint16_t port) {
    const auto inodes = listening_socket_inodes(port);
    return !inodes.empty() && holds_socket(pid, inodes);
}

std::vector<ListeningProcess> processes_listening_on(std::uint16_t port) {
    std::vector<ListeningProcess> out;
    const auto inodes = listening_socket_inodes(port);
    if (inodes.empty()) return out;
    for (auto& entry : process_snapshot()) {
        // Processes sharing an inherited socket are each listed.
        if (!holds_socket(entry.pid, inodes)) continue;
        struct stat st {};
        const std::string dir = "/proc/" + std::to_string(entry.pid);
        // The process may have ended since the snapshot; without an owner it is left out.
        if (::stat(dir.c_str(), &st) != 0) continue;
        out.push_back({entry.pid, static_cast<std::uint32_t>(st.st_uid),
                       std::move(entry.command_line)});
    }
    return out;
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace qv::platform
