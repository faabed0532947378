#pragma once
// Helpers for the process suites: /proc reads and patient checks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace qv::test {

// A started child, or the test stops with the reason.
inline platform::Child must_spawn(const platform::SpawnOptions& o) {
    auto r = platform::spawn(o);
    if (!r.ok()) throw std::runtime_error("spawn failed: " + r.error());
    return std::move(r).value();
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ProcStat {
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint32_t pgrp = 0;
    std::uint64_t start_time = 0;
};

inline std::optional<ProcStat> proc_stat(std::uint32_t pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 20) return std::nullopt;
    return ProcStat{f[0][0], static_cast<std::uint32_t>(std::stoul(f[1])),
                    static_cast<std::uint32_t>(std::stoul(f[2])), std::stoull(f[19])};
}

// The process with this pid and start time no longer exists, not even as a
// zombie.
inline bool process_gone(std::uint32_t pid, std::uint64_t start_time) {
    const auto s = proc_stat(pid);
    return !s || s->start_time != start_time;
}

// Polls `check` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A fresh folder under the temp folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("qv-process-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline platform::SpawnOptions sh(const std::string& script) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.env = platform::current_environment();
    return o;
}

}  // namespace qv::test
