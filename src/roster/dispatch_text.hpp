#pragma once
// Texts for the agent operations that may run far past a command line: a
// task, an avatar data URL, a reference file's content. Up to 8000 bytes a
// text travels as it is; a longer one (or one that already looks like a file
// reference) is written to the core's private staging folder and replaced by
// "@qvmsg:" + the file's path, which the backend reads in its place.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/staging.hpp"
#include "util/result.hpp"

namespace qv::roster {

// A text that must travel as a file whatever its length: written to a new
// private staging file named "qv_" + `label` + "_" + time, process and
// counter + ".tmp", removed when this goes. The error is the system's text.
class StashFile {
  public:
    static Result<std::unique_ptr<StashFile>> write(std::string_view text, std::string_view label);
    StashFile(const StashFile&) = delete;
    StashFile& operator=(const StashFile&) = delete;
    ~StashFile();
    const std::filesystem::path& path() const { return path_; }
    std::string argument() const;  // "@qvmsg:" + path

  private:
    explicit StashFile(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// A dispatch text staged as the backend's staging rules say (above 8000
// bytes, or when it looks like a reference). Owns its staging file and
// removes it when it goes out of scope, so every path out of a command,
// failures included, leaves nothing behind.
class DispatchText {
  public:
    // `label` names the purpose in the file name ("agent_dispatch_task").
    DispatchText(std::string_view text, std::string_view label);
    DispatchText(const DispatchText&) = delete;
    DispatchText& operator=(const DispatchText&) = delete;
    ~DispatchText();

    // What to hand to the backend.
    const std::string& argument() const { return staged_.argument; }
    bool staged() const { return staged_.staging_file.has_value(); }

  private:
    backend::StagedArgument staged_;
};

}  // namespace qv::roster
