/*
 * Keeps one small JSON record naming the bridge process and the program run that started it, so a
 * later run can tell a leftover bridge from one still in use. Processes are matched by pid
 * together with start time, since the system reuses pids. Recording writes the file, forgetting
 * removes it for a matching pid, and ending an orphan checks the record against the live processes
 * before it kills.
 */
#include "backend/bridge_record.hpp"

#include <chrono>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/bounded_read.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_info.hpp"
#include "platform/tree_files.hpp"
#include "platform/user_dirs.hpp"
#include "util/owner_only.hpp"

namespace qv::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kRecordCap = 4096;
// A killed process ends at once; this is room for a loaded machine.
constexpr auto kEndConfirm = std::chrono::seconds(3);

// This program's own start time, so the record names this run, not its pid.
std::uint64_t own_start_time() {
    // Looked up once. A failed lookup is kept as 0, and end_orphaned_bridge leaves a record with
    // owner start time 0 alone.
    static const std::uint64_t t = [] {
        auto self = platform::own_process(platform::current_pid());
        return self ? self->start_time : 0;
    }();
    return t;
}

template <class T>
bool read_number(const Json& j, const char* key, T& out) {
    // Accepts only non-negative integers that fit T: a pid of 4294967296 is refused rather than
    // cut down to 0 by the cast.
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace

fs::path bridge_record_path() {
    if (auto data = platform::data_dir()) return *data / "bridge-process.json";
    return "bridge-process.json";
}

std::optional<BridgeRecord> read_bridge_record() {
    auto read = platform::read_file_capped(bridge_record_path(), kRecordCap);
    if (!read || read->too_large) return std::nullopt;
    // With exceptions off, broken JSON comes back as a discarded value, which the object test
    // turns away.
    const Json j = Json::parse(read->bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    BridgeRecord r;
    if (!read_number(j, "pid", r.pid) || !read_number(j, "startTime", r.start_time) ||
        !read_number(j, "ownerPid", r.owner_pid) ||
        !read_number(j, "ownerStartTime", r.owner_start_time) || r.pid == 0)
        return std::nullopt;
    return r;
}

void record_bridge_process(std::uint32_t pid) {
    auto proc = platform::own_process(pid);
    if (!proc) return;  // ended already: nothing to replace later
    const Json j = {{"pid", pid},
                    {"startTime", proc->start_time},
                    {"ownerPid", platform::current_pid()},
                    {"ownerStartTime", own_start_time()}};
    const fs::path path = bridge_record_path();
    // Stops at the first step that fails; the file is closed before its access is narrowed to the
    // owner.
    auto write = [&]() -> Result<void> {
        QV_TRY_ASSIGN(auto file, platform::WriteFile::open(path));
        QV_TRY(file.write(j.dump()));
        QV_TRY(file.close());
        return util::make_owner_only(path);
    };
    if (auto r = write(); !r)
        std::cerr << "[Bridge] Could not record the bridge process: " << r.error() << "\n";
}

void forget_bridge_process(std::uint32_t pid) {
    auto r = read_bridge_record();
    // A call for pid 100 leaves a record of pid 200 in place, so a late call for an old bridge
    // does not drop its successor's.
    if (!r || r->pid != pid) return;
    std::error_code ec;
    fs::remove(bridge_record_path(), ec);
}

std::optional<std::uint32_t> end_orphaned_bridge(const std::string& script) {
    const auto rec = read_bridge_record();
    if (!rec) return std::nullopt;
    const auto proc = platform::own_process(rec->pid);
    // A different start time means the pid now belongs to another process.
    if (!proc || proc->start_time != rec->start_time) return std::nullopt;
    // A record that could not name its program's run tells nothing of it.
    if (rec->owner_start_time == 0) return std::nullopt;
    // Its program still runs (this one, or another run sharing the data
    // directory): that bridge is owned, not left behind.
    if (auto owner = platform::own_process(rec->owner_pid);
        owner && owner->start_time == rec->owner_start_time)
        return std::nullopt;
    // The expected order is runtime, script, `bridge-server`. Only the script's file name is
    // compared, so the same script in another directory still matches.
    const auto& argv = proc->command_line;
    if (argv.size() < 3 || argv[2] != "bridge-server" ||
        fs::path(argv[1]).filename() != fs::path(script).filename())
        return std::nullopt;
    // On failure the record stays, so a later call can try again.
    if (auto ended = platform::end_process(rec->pid, rec->start_time, kEndConfirm); !ended) {
        std::cerr << "[Bridge] Could not end the bridge an earlier run left: " << ended.error()
                  << "\n";
        return std::nullopt;
    }
    std::cerr << "[Bridge] Ended the bridge an earlier run left behind (pid " << rec->pid << ")\n";
    std::error_code ec;
    fs::remove(bridge_record_path(), ec);
    return rec->pid;
}

}  // namespace qv::bridge
