/*
 * Locates the programs and scripts the backend starts by probing fixed places in order of
 * preference. The overloads without arguments pass current_roots() to those that take roots, so
 * both follow the same search. A Node.js program name always comes back, if need be the bare one,
 * while the script search can fail and then fails bundled_node_paths as a whole. Nothing is kept
 * between calls, so they need no particular order.
 */
#include "backend/runtime_paths.hpp"

#include <system_error>

#include "app/resources.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_utf8.hpp"

namespace qv::backend {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNodeFolder = "bundled-node";
constexpr const char* kNodeProgram = "node";
constexpr const char* kBundleFolder = "bundle";
constexpr const char* kBundleScript = "index.js";
constexpr const char* kPythonFolder = "bundled-python";
// A relocatable Linux Python keeps its interpreter in bin/; a flat folder
// with the interpreter at its top is taken too.
constexpr const char* kPythonPrograms[] = {"bin/python3", "python"};

// A folder of the same name counts: only the metadata query is made.
bool path_exists(const fs::path& p) {
    // The error code keeps a failed query from throwing. Links are followed, so a dangling one
    // counts as missing.
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string path_text(const fs::path& p) {
    return json::to_valid_utf8(p.string());
}

// An unset root is skipped. With exe_dir "/opt/app", the folder "bundle" and the file "index.js",
// the first probe is "/opt/app/bundle/index.js".
std::optional<fs::path> first_existing(const RuntimeRoots& roots, const char* folder,
                                       const char* file) {
    // Both are probed, the executable's folder wins.
    std::optional<fs::path> beside, resources;
    if (roots.exe_dir && path_exists(*roots.exe_dir / folder / file))
        beside = *roots.exe_dir / folder / file;
    if (roots.resource_dir && path_exists(*roots.resource_dir / folder / file))
        resources = *roots.resource_dir / folder / file;
    return beside ? beside : resources;
}

}  // namespace

RuntimeRoots current_roots() {
    RuntimeRoots roots;
    if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path())
        roots.exe_dir = exe->parent_path();
    roots.resource_dir = app::resource_dir();
    return roots;
}

bool developer_mode() {
    auto v = platform::get_env("DRAVIK_DEV");
    return v && *v == "1";
}

// The path is fixed at compile time, so the folder need not exist where the program runs. The
// three steps drop the file name, "backend" and "src"; moving this source to another depth changes
// the result.
fs::path developer_build_folder() {
    // This file is <project>/src/backend/runtime_paths.cpp.
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Never reports failure: when the bare name is returned, a missing Node.js shows only once the
// program is started.
std::string find_system_node() {
    if (auto found = platform::find_in_path(kNodeProgram)) return path_text(*found);
    for (const char* fixed : {"/usr/local/bin/node", "/usr/bin/node"})
        if (path_exists(fixed)) return fixed;
    return kNodeProgram;
}

Result<std::string> find_node_api_script() {
    auto exe = platform::current_executable_path();
    if (!exe) return err("Cannot locate exe: the system does not tell the program's own path");

    std::vector<fs::path> bases;
    if (developer_mode()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (!ec) bases.push_back(cwd);
    }
    bases.push_back(developer_build_folder() / "..");
    fs::path ancestor = *exe;
    bool deep_enough = true;
    // Climbs four levels: "/opt/app/build/bin/prog" ends at "/opt". From "/usr/bin/prog" the root
    // is reached after three steps, and the base is dropped; without the check the root, being its
    // own parent, would be searched instead.
    for (int i = 0; i < 4; ++i) {
        if (!ancestor.has_relative_path()) {
            deep_enough = false;
            break;
        }
        ancestor = ancestor.parent_path();
    }
    if (deep_enough) bases.push_back(ancestor);

    std::string tried;
    for (const auto& base : bases) {
        // The order of the bases comes before the order of the files: "dist/api.js" in an earlier
        // base beats a bundle in a later one.
        for (const fs::path& candidate :
             {base / "dist" / "bundle" / "index.js", base / "dist" / "api.js"}) {
            if (path_exists(candidate)) return path_text(candidate);
            if (!tried.empty()) tried += "\n  ";
            tried += path_text(candidate);
        }
    }
    return err("Node API not found. Expected one of:\n  " + tried +
               "\nRun: npm run bundle:backend");
}

Result<NodePaths> bundled_node_paths(const RuntimeRoots& roots) {
    NodePaths out;
    if (auto p = first_existing(roots, kNodeFolder, kNodeProgram))
        out.program = path_text(*p);
    else
        out.program = find_system_node();
    // The script is searched for independently of the program, so a private runtime may be paired
    // with a script from a developer tree.
    if (auto s = first_existing(roots, kBundleFolder, kBundleScript)) {
        out.script = path_text(*s);
    } else {
        QV_TRY_ASSIGN(out.script, find_node_api_script());
    }
    return out;
}

Result<NodePaths> bundled_node_paths() {
    return bundled_node_paths(current_roots());
}

// Each root is passed alone because first_existing checks both roots for one file name. Given both
// together, "bin/python3" in the resource folder would beat a flat "python" beside the executable.
std::optional<std::string> bundled_python_path(const RuntimeRoots& roots) {
    // The executable's folder wins over the resource folder, whatever the layout.
    for (const RuntimeRoots& one : {RuntimeRoots{roots.exe_dir, std::nullopt},
                                    RuntimeRoots{std::nullopt, roots.resource_dir}})
        for (const char* program : kPythonPrograms)
            if (auto p = first_existing(one, kPythonFolder, program)) return path_text(*p);
    return std::nullopt;
}

std::optional<std::string> bundled_python_path() {
    return bundled_python_path(current_roots());
}

std::optional<std::string> find_cloudflared() {
    if (auto roaming = platform::roaming_app_data_dir()) {
        auto downloaded = *roaming / "Quorvel" / "cloudflared";
        if (path_exists(downloaded)) return path_text(downloaded);
    }
    if (auto found = platform::find_in_path("cloudflared")) return path_text(*found);
    return std::nullopt;
}

// Not probed, so a path is listed even if nothing is there. The system-wide Node.js is left out,
// as its processes need not be ours.
std::vector<fs::path> private_runtime_candidates(const RuntimeRoots& roots) {
    std::vector<fs::path> out;
    if (roots.exe_dir) out.push_back(*roots.exe_dir / kNodeFolder / kNodeProgram);
    if (roots.resource_dir) out.push_back(*roots.resource_dir / kNodeFolder / kNodeProgram);
    return out;
}

}  // namespace qv::backend
