/*
 * Moves backend arguments into private files and hands back references to them. The plain and the
 * dispatch helpers share one size-or-prefix test and one exclusive write, and differ in file name,
 * counter and threshold. Where a helper returns a bare argument, a failed write falls back to the
 * original text; `add_always` and `write_dispatch_file` report the error instead.
 * `StagedArguments` collects the paths and deletes the files at its end, so it has to outlive the
 * backend call that reads them.
 */
#include "backend/staging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "backend/runner.hpp"
#include "platform/env.hpp"
#include "platform/private_files.hpp"
#include "platform/process_info.hpp"
#include "util/json_utf8.hpp"

namespace qv::backend {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_counter{0};
std::atomic<std::uint64_t> g_dispatch_counter{0};

Result<void> write_exclusive(const fs::path& file, std::string_view text) {
    return platform::create_private_file(file, text);
}

// A clock set before 1970 gives 0 here, where a plain cast would wrap to a huge number.
std::uint64_t unix_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<fs::path> stage(std::string_view text) {
    QV_TRY_ASSIGN(fs::path dir, staging_dir());
    // The counter keeps two calls in the same millisecond apart. `fetch_add` returns the old
    // value, so the first name in a process ends in _1, while dispatch names start at _0.
    std::string name = "qvmsg_" + std::to_string(unix_millis()) + "_" +
                       std::to_string(platform::current_pid()) + "_" +
                       std::to_string(g_counter.fetch_add(1) + 1) + ".txt";
    fs::path file = dir / name;
    QV_TRY(write_exclusive(file, text));
    return file;
}

std::uint64_t unix_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool needs_staging(std::string_view text, std::size_t limit) {
    // With a limit of 2000, a text of 2000 bytes stays inline and one of 2001 is staged. `substr`
    // clamps, so a text shorter than the prefix, even an empty one, simply compares unequal.
    return text.size() > limit || text.substr(0, kStagedPrefix.size()) == kStagedPrefix;
}

}  // namespace

Result<fs::path> write_dispatch_file(std::string_view text, std::string_view purpose) {
    const std::uint64_t nanos = unix_nanos();
    const std::uint64_t n = g_dispatch_counter.fetch_add(1);
    QV_TRY_ASSIGN(fs::path dir, staging_dir());
    fs::path file = dir / ("qv_" + std::string(purpose) + "_" + std::to_string(platform::current_pid()) +
                           "_" + std::to_string(nanos) + "_" + std::to_string(n) + ".tmp");
    QV_TRY(write_exclusive(file, text));
    return file;
}

StagedArgument stage_long_dispatch_text(std::string_view text, std::string_view purpose) {
    if (!needs_staging(text, kDispatchStageAbove)) return {std::string(text), std::nullopt};
    auto file = write_dispatch_file(text, purpose);
    if (!file) return {std::string(text), std::nullopt};
    // The argument carries the path made valid UTF-8, while the second member keeps the path as it
    // is on disk for the later deletion.
    return {std::string(kStagedPrefix) + json::to_valid_utf8(file->string()), *file};
}

Result<fs::path> staging_dir() { return platform::private_dir("staging"); }

StagedArgument spill_long_argument(std::string_view text) { return spill_argument(text, kStageAbove); }

StagedArgument spill_argument(std::string_view text, std::size_t stage_above) {
    if (!needs_staging(text, stage_above)) return {std::string(text), std::nullopt};
    auto file = stage(text);
    if (!file) return {std::string(text), std::nullopt};
    return {std::string(kStagedPrefix) + json::to_valid_utf8(file->string()), *file};
}

void remove_staging_file(const StagedArgument& staged) {
    if (!staged.staging_file) return;
    std::error_code ec;
    fs::remove(*staged.staging_file, ec);
}

StagedArguments::~StagedArguments() { remove_all(); }

void StagedArguments::remove_all() {
    for (const auto& f : files_) {
        // The `error_code` form does not throw on a failed removal, which matters because the
        // destructor runs this loop.
        std::error_code ec;
        fs::remove(f, ec);
    }
    files_.clear();
}

Result<std::string> StagedArguments::add_always(std::string_view text) {
    QV_TRY_ASSIGN(fs::path file, stage(text));
    files_.push_back(file);
    return std::string(kStagedPrefix) + json::to_valid_utf8(file.string());
}

std::string StagedArguments::add(std::string_view text, std::size_t stage_above) {
    StagedArgument staged = spill_argument(text, stage_above);
    if (staged.staging_file) files_.push_back(*staged.staging_file);
    return std::move(staged.argument);
}

Result<std::string> run_node_api_staged(const std::string& operation,
                                        const std::vector<std::string>& args) {
    StagedArguments staged;
    std::vector<std::string> call{operation};
    call.reserve(args.size() + 1);
    for (const auto& a : args) call.push_back(staged.add(a));
    // `staged` is destroyed after the result has been built, so the files exist for the whole
    // call.
    return run_node_api(call);
}

}  // namespace qv::backend
