/*
 * Maps each BuildPath value to a path the build passes in as a macro, so the paths are compiled
 * into this source alone.
 */
#include "tools/support/build_paths.hpp"

namespace qv::testing {

const char* build_path(BuildPath which) {
    switch (which) {
        case BuildPath::source_dir: return QV_BUILD_SOURCE_DIR;
        case BuildPath::binary_dir: return QV_BUILD_BINARY_DIR;
        case BuildPath::executable: return QV_BUILD_EXECUTABLE;
        case BuildPath::invoke: return QV_BUILD_INVOKE;
        case BuildPath::window_probe: return QV_BUILD_WINDOW_PROBE;
        case BuildPath::lsan_suppressions: return QV_BUILD_LSAN_SUPPRESSIONS;
        case BuildPath::invoke_by_hand: return QV_BUILD_INVOKE_BY_HAND;
        case BuildPath::settings_writer: return QV_BUILD_SETTINGS_WRITER;
        case BuildPath::fake_nvml: return QV_BUILD_FAKE_NVML;
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // of a missing case.
    return "";
}

}  // namespace qv::testing
