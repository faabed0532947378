#pragma once
// Shared by the backend and exit-cleanup suites: a developer tree that makes
// the runner use a chosen backend script, variables set for one test, and a
// look at /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/spare_runtime.hpp"
#include "backend/tracked_children.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

inline std::filesystem::path fake_backend_script() {
    return (std::string(QV_SOURCE_DIR) + "/tests/backend/fake_backend.js");
}
inline std::filesystem::path real_bundle_dir() {
    return (std::string(QV_SOURCE_DIR) + "/bundle");
}
// Whether the real bundle's packages are installed (`npm ci` in bundle/).
inline bool bundle_packages_installed() {
    return std::filesystem::exists(real_bundle_dir() / "node_modules" / "better-sqlite3");
}

// A folder holding dist/bundle/index.js, made the current folder with
// developer mode on: with nothing beside the test program, the runner and
// the lanes take their script from there.
class BackendTree {
  public:
    // `target`: the fake script, or the real bundle's folder.
    explicit BackendTree(const std::filesystem::path& target) : root_(make_temp_dir("qv-tree-")) {
        namespace fs = std::filesystem;
        fs::create_directories(root_ / "dist");
        if (fs::is_directory(target)) {
            fs::create_directory_symlink(target, root_ / "dist" / "bundle");
        } else {
            fs::create_directories(root_ / "dist" / "bundle");
            fs::create_symlink(target, root_ / "dist" / "bundle" / "index.js");
        }
        old_cwd_ = fs::current_path();
        fs::current_path(root_);
        env_.set("DRAVIK_DEV", "1");
    }
    ~BackendTree() {
        std::error_code ec;
        std::filesystem::current_path(old_cwd_, ec);
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path script() const { return root_ / "dist" / "bundle" / "index.js"; }

  private:
    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    ScopedEnv env_;
};

// Whether the process runs (a zombie has ended).
inline bool process_alive(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Waits until the process has ended (bounded; the caller asserts).
inline bool wait_gone(std::uint32_t pid,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The tracked backend children but the spare runtime kept for the next
// one-shot run.
inline std::vector<std::uint32_t> tracked_besides_spare() {
    auto ids = backend::tracked_child_processes();
    for (auto spare : backend::spare_runtime_pids()) std::erase(ids, spare);
    return ids;
}

// The "<role>-<pid>" files the fake backend leaves in FAKE_PID_DIR.
inline std::multimap<std::string, std::uint32_t> started_processes(
    const std::filesystem::path& dir) {
    std::multimap<std::string, std::uint32_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        auto name = e.path().filename().string();
        auto dash = name.rfind('-');
        if (dash == std::string::npos) continue;
        out.emplace(name.substr(0, dash),
                    static_cast<std::uint32_t>(std::stoul(name.substr(dash + 1))));
    }
    return out;
}

// <dir>/bundled-node/node: the system's Node.js, linked or copied in once,
// as an installation's private runtime.
inline std::filesystem::path ensure_private_runtime(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::path target = dir / "bundled-node" / "node";
    if (fs::exists(target)) return target;
    fs::create_directories(target.parent_path());
    auto node = platform::find_in_path("node");
    if (!node) throw std::runtime_error("no node on PATH");
    fs::path tmp =
        target.parent_path() /
        (".node-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code ec;
    fs::create_hard_link(fs::canonical(*node), tmp, ec);
    if (ec) {
        fs::copy_file(fs::canonical(*node), tmp, fs::copy_options::overwrite_existing);
        fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    fs::rename(tmp, target);
    return target;
}

}  // namespace qv::testing
