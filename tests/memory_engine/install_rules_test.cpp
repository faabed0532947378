// What the engine installation lets out of a downloaded archive, and how a
// failed write is reported.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_engine/install_rules.hpp"

namespace qv::memory_engine {
namespace {

// A `..` is refused only as a whole path part, so `a..b/..c` passes while `lib/..` does not.
// Backslashes count as separators too, which makes `a\..\b` a climb, and a colon is refused
// wherever the table has one. The link flag overrides a good name: `ollama` passes as a file and
// fails as a link.
TEST(ArchiveEntryRule, RefusesNamesThatLeaveTheStagingFolderAndAllLinks) {
    struct Case {
        std::string name;
        bool link;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"ollama", false, true},     {"./ollama", false, true},
        {"lib//x.so", false, true},  {"lib/ollama/", false, true},
        {"a..b/..c", false, true},   {"", false, false},
        {"../x", false, false},      {"/abs", false, false},
        {"\\x", false, false},       {"a/../../b", false, false},
        {"a\\..\\b", false, false},  {"lib/..", false, false},
        {"C:x", false, false},       {"lib/file:stream", false, false},
        {"lib/ollama", true, false}, {"ollama", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.link ? " (link)" : ""));
        EXPECT_EQ(archive_entry_is_safe(c.name, c.link), c.safe);
    }
}

// For a full disk or quota, the code and message passed in are ignored and the shared disk_full
// sentence is returned. ENOSPC comes in the generic category and EDQUOT in the system category, so
// both must be recognised.
TEST(InstallWriteFailure, AFullDiskOrQuotaHasItsOwnTextOthersKeepTheStepsText) {
    const std::string full =
        "[memory:install:disk_full] There is not enough disk space for local memory setup. Free "
        "space on your user/model drive and retry; existing models are preserved.";
    const std::string own = "[memory:install:extract_failed] Cannot extract memory engine.";
    EXPECT_EQ(install_write_failure(std::error_code(ENOSPC, std::generic_category()),
                                    "extract_failed", "Cannot extract memory engine."),
              full);
    EXPECT_EQ(install_write_failure(std::error_code(EDQUOT, std::system_category()),
                                    "extract_failed", "Cannot extract memory engine."),
              full);
    // Other write errors keep the caller's step: its code goes into the prefix and its message
    // follows unchanged.
    for (int e : {EACCES, EIO, EROFS}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(install_write_failure(std::error_code(e, std::generic_category()),
                                        "extract_failed", "Cannot extract memory engine."),
                  own);
    }
}

}  // namespace
}  // namespace qv::memory_engine
