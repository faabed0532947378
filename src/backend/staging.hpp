#pragma once
// Long backend arguments travel in a file rather than on the command line:
// the argument becomes "@qvmsg:" + the file's path, and the backend reads the
// file in its place. The files live in a private folder that the backend
// trusts as the only source of such references:
//   $XDG_RUNTIME_DIR/quorvel/staging, or <temp>/quorvel-<uid>/staging,
// each level a folder of ours with mode 0700; a file is created exclusively
// (never through a link) with mode 0600 and a name unique by time, process
// and counter.
//
// A text that already begins with "@qvmsg:" is staged whatever its length,
// so no caller can hand the backend a file reference of its own making.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::backend {

inline constexpr std::string_view kStagedPrefix = "@qvmsg:";
inline constexpr std::size_t kStageAbove = 2000;  // bytes

struct StagedArgument {
    std::string argument;                               // what to pass to the backend
    std::optional<std::filesystem::path> staging_file;  // delete after the call
};

// Linux refuses a single command-line argument of this many bytes or more
// (its terminating zero included in the kernel's limit), so even arguments
// that are otherwise passed inline go to a file from this size on.
inline constexpr std::size_t kArgvStageFrom = 128 * 1024;  // bytes

// Never fails: when the file cannot be written the text is passed as it is.
StagedArgument spill_long_argument(std::string_view text);
// The same with another bound: staged when longer than `stage_above` bytes.
StagedArgument spill_argument(std::string_view text, std::size_t stage_above);

// Deletes the staging file, if any; a file already gone is no error.
void remove_staging_file(const StagedArgument& staged);

// Stages several arguments and deletes their files when it goes out of scope.
class StagedArguments {
  public:
    StagedArguments() = default;
    StagedArguments(const StagedArguments&) = delete;
    StagedArguments& operator=(const StagedArguments&) = delete;
    ~StagedArguments();

    // The argument to pass in place of `text`, staged when longer than
    // `stage_above` bytes.
    std::string add(std::string_view text, std::size_t stage_above = kStageAbove);
    // The reference to a file holding `text`, whatever its length; the
    // error when the file cannot be written.
    Result<std::string> add_always(std::string_view text);
    // Deletes the files now, before the object ends.
    void remove_all();

  private:
    std::vector<std::filesystem::path> files_;
};

// Runs the operation with each of `args` staged as StagedArguments::add does;
// the files are gone when it returns.
Result<std::string> run_node_api_staged(const std::string& operation,
                                        const std::vector<std::string>& args);

// The private staging folder, created and checked (mode 0700, a real folder,
// ours) on every call.
Result<std::filesystem::path> staging_dir();

// Agent dispatch texts (tasks, avatar pictures, reference files) can be far
// longer: above 8000 bytes, or when they look like a reference, they go to
// "qv_<purpose>_<pid>_<ns>_<counter>.tmp" in the same private folder, the
// only one the backend reads references from. Never fails: when the file
// cannot be written the text is passed as it is. The caller deletes the file
// after the backend call (remove_staging_file).
inline constexpr std::size_t kDispatchStageAbove = 8000;  // bytes
StagedArgument stage_long_dispatch_text(std::string_view text, std::string_view purpose);
// The same file whatever the text's length; the error is the system's text.
Result<std::filesystem::path> write_dispatch_file(std::string_view text, std::string_view purpose);

}  // namespace qv::backend
