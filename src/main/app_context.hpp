#pragma once
// The application context: the packaged configuration (declared windows,
// where the frontend comes from, the page's content security policy) and the
// packaged asset table.
#include <string>
#include <vector>

#include "main/asset_table.hpp"
#include "platform/app_shell.hpp"
#include "util/result.hpp"

namespace qv::startup {

struct FrontendLocation {
    enum class Kind { Directory, Url } kind = Kind::Directory;
    std::string value;
};

struct AppContext {
    FrontendLocation frontend;
    std::vector<platform::WindowSpec> windows;
    std::string content_security_policy;
    const assets::AssetTable* assets = nullptr;
};

// The main window as the program declares it.
platform::WindowSpec main_window_spec();

// The context of this executable, built on a thread with an 8 MiB stack that
// is joined at once. Fails with "unable to create thread with 8MiB stack".
Result<AppContext> build_packaged_context();

}  // namespace qv::startup
