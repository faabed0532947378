#pragma once
// Where this build's sources and programs are, for the tests. Every test
// source gets this header first (a forced include), and the paths come from
// one small source compiled with them, so test sources compile to the same
// bytes in every checkout and the compiler cache serves a second clone.
// They are values, not literals: write std::string(QV_SOURCE_DIR) + "/x".
namespace qv::testing {
enum class BuildPath {
    source_dir, binary_dir, executable, invoke, window_probe, lsan_suppressions,
    invoke_by_hand, settings_writer, fake_nvml
};
const char* build_path(BuildPath which);
}  // namespace qv::testing

#define QV_SOURCE_DIR (::qv::testing::build_path(::qv::testing::BuildPath::source_dir))
#define QV_BINARY_DIR (::qv::testing::build_path(::qv::testing::BuildPath::binary_dir))
#define QV_EXECUTABLE (::qv::testing::build_path(::qv::testing::BuildPath::executable))
#define QV_INVOKE (::qv::testing::build_path(::qv::testing::BuildPath::invoke))
#define QV_WINDOW_PROBE (::qv::testing::build_path(::qv::testing::BuildPath::window_probe))
#define QV_LSAN_SUPPRESSIONS (::qv::testing::build_path(::qv::testing::BuildPath::lsan_suppressions))
#define QV_INVOKE_BY_HAND (::qv::testing::build_path(::qv::testing::BuildPath::invoke_by_hand))
#define QV_SETTINGS_WRITER (::qv::testing::build_path(::qv::testing::BuildPath::settings_writer))
#define QV_FAKE_NVML (::qv::testing::build_path(::qv::testing::BuildPath::fake_nvml))
