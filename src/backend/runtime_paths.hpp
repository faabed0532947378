#pragma once
// Where the private runtimes and tools are. Every call probes the file system
// afresh, so a runtime installed or removed while we run is seen next time.
//
// The private Node.js runtime (`bundled-node/node`) and the backend bundle
// (`bundle/index.js`) are looked for beside the executable, then in the
// resource folder; without a private runtime a system-wide Node.js is used,
// without a bundle the developer trees are searched.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::backend {

struct NodePaths {
    std::string program;  // the runtime to start
    std::string script;   // the backend script it runs
};

// The roots the locators look in; `current_roots()` gives the real ones.
struct RuntimeRoots {
    std::optional<std::filesystem::path> exe_dir;
    std::optional<std::filesystem::path> resource_dir;
};
RuntimeRoots current_roots();

Result<NodePaths> bundled_node_paths();
Result<NodePaths> bundled_node_paths(const RuntimeRoots& roots);

// A Node.js on PATH, then the usual install locations, else the bare "node".
std::string find_system_node();
// The developer trees: `dist/bundle/index.js`, then `dist/api.js`, under the
// current folder (developer mode only), the parent of the project folder this
// program was built from, and the executable's fourth ancestor.
Result<std::string> find_node_api_script();

std::optional<std::string> bundled_python_path();
std::optional<std::string> bundled_python_path(const RuntimeRoots& roots);

// The downloaded tunnel program, else one on PATH.
std::optional<std::string> find_cloudflared();

// The private runtime's possible paths, for finding our stray runtime
// processes at exit.
std::vector<std::filesystem::path> private_runtime_candidates(const RuntimeRoots& roots);

// DRAVIK_DEV holds exactly "1".
bool developer_mode();

// The project folder this program was built from.
std::filesystem::path developer_build_folder();

}  // namespace qv::backend
