/*
 * Puts together what the packaged app starts with: page folder, main window, content security
 * policy and assets. The work runs through run_with_stack on a stack of a chosen size, and a
 * failure to run it is returned as an error.
 */
#include "main/app_context.hpp"

#include "platform/thread.hpp"

namespace qv::startup {

namespace {
// 8388608 bytes; the error text below names this size too, so change both together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
}

platform::WindowSpec main_window_spec() {
    platform::WindowSpec w;
    w.label = "main";
    w.title = "Dravik";
    w.page = "index.html";
    w.width = 1440;
    w.height = 900;
    w.min_width = 1200;
    w.min_height = 750;
    w.ipc = true;
    return w;
}

Result<AppContext> build_packaged_context() {
    AppContext ctx;
    // The lambda fills ctx by reference and ctx is returned right after, so this relies on the
    // work being finished when the call returns.
    bool ran = platform::run_with_stack(kContextStack, [&] {
        ctx.frontend = {FrontendLocation::Kind::Directory, "resources/page"};
        ctx.windows = {main_window_spec()};
        ctx.content_security_policy =
            "default-src 'self' qv:; img-src 'self' qv: data: blob:; media-src 'self' qv: blob:; "
            "style-src 'self' qv: 'unsafe-inline'; script-src 'self' qv:; connect-src 'self' qv:";
        ctx.assets = &assets::packaged_assets();
    });
    if (!ran) return err("unable to create thread with 8MiB stack");
    return ctx;
}

}  // namespace qv::startup
