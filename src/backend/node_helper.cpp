/*
 * Runs the bundled script once in a Node.js process and returns its trimmed output, and builds the
 * PATH given to launchers of other Node.js programs. The wallet folder in that PATH comes from a
 * callback set at run time, which a mutex guards because setting and reading may happen on
 * different threads.
 */
#include "backend/node_helper.hpp"

#include <mutex>

#include "backend/child_env.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/env.hpp"
#include "util/json_utf8.hpp"
#include "util/text.hpp"

namespace qv::backend {
namespace {

std::mutex g_wallet_mu;
WalletToolFolderFn g_wallet_folder;

std::string trimmed_text(std::string_view bytes) {
    return std::string(text::trim(json::to_valid_utf8(bytes)));
}

}  // namespace

Result<std::string> run_node_helper(const std::vector<std::string>& args,
                                    std::optional<platform::Deadline> deadline) {
    QV_TRY_ASSIGN(NodePaths paths, bundled_node_paths());
    platform::SpawnOptions options;
    options.program = paths.program;
    // Node.js takes its own options only before the script; placed after it, the heap cap of 256
    // MB would be passed to the script as an argument.
    options.args.push_back("--max-old-space-size=256");
    options.args.push_back(paths.script);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = platform::current_environment();
    defer_extra_ca(options.env);
    options.std_in = platform::Stdio::null_device();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();

    auto child = platform::spawn(options);
    if (!child) return err("Failed to run node helper: " + child.error());
    child->set_kill_on_drop(true);
    auto collected = child->collect(deadline);
    if (!collected) return err("Failed to run node helper: " + collected.error());
    // No exit status means the deadline passed first, so the whole process group is ended,
    // including children the helper started in it.
    if (!collected->status) {
        (void)child->kill_group();
        return err("Failed to run node helper: timed out");
    }
    std::string out = trimmed_text(collected->out);
    if (collected->status->success()) {
        if (out.empty()) return err("Node helper produced no output");
        return out;
    }
    // A failed helper that printed a JSON object still counts as an answer, so the caller must
    // look inside the object for an error.
    if (!out.empty() && out.front() == '{') return out;
    return err("Node helper failed: " + trimmed_text(collected->err));
}

void set_wallet_tool_folder(WalletToolFolderFn fn) {
    std::lock_guard lock(g_wallet_mu);
    g_wallet_folder = std::move(fn);
}

// Wallet "/w", program "/opt/n/bin/node" and PATH "/usr/bin" give "/w:/opt/n/bin:/usr/bin". The
// bare name "node" has no folder to add.
std::string join_path_with_node(const std::optional<std::string>& wallet_folder,
                                const std::string& node_program,
                                const std::optional<std::string>& path) {
    std::string node_dir;
    if (node_program != "node") node_dir = std::filesystem::path(node_program).parent_path().string();
    std::string current = path.value_or("");
    std::vector<std::string> parts;
    if (wallet_folder) parts.push_back(*wallet_folder);
    // A plain substring test: a folder inside a longer name counts as present.
    if (!node_dir.empty() && current.find(node_dir) == std::string::npos) parts.push_back(node_dir);
    parts.push_back(current);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ':';
        joined += parts[i];
    }
    return joined;
}

std::string path_with_node() {
    std::optional<std::string> wallet;
    {
        // The callback is copied under the lock and called after it is released, so a slow
        // callback blocks nobody and one that sets a new callback cannot deadlock.
        WalletToolFolderFn fn;
        {
            std::lock_guard lock(g_wallet_mu);
            fn = g_wallet_folder;
        }
        if (fn)
            if (auto dir = fn()) wallet = dir->string();
    }
    auto path = platform::get_env("PATH");
    // A PATH that is not valid UTF-8 is treated as if it were unset.
    if (path && !text::is_valid_utf8(*path)) path.reset();
    return join_path_with_node(wallet, find_system_node(), path);
}

}  // namespace qv::backend
